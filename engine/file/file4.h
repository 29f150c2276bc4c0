// The low-level file record and its operations at 64-bit positions.
//
// Every file the engine touches goes through a File4: open and create under
// the context's share mode, positioned reads and writes, length, flush and
// close. Queued writes of the write-behind worker and buffers filled by the
// read-ahead worker are reconciled here, so a read always returns the bytes
// most recently written through the engine.
#pragma once

#include <cstdint>

#include "context/list4.h"
#include "platform/platform.h"

namespace tessaly {

struct Code4;

struct File4 {
  Link4 cacheLink;
  char ownsName;
  char isTemporary;
  os::FileHandle handle;
  int readOnly;
  char* nameCopy;
  const char* name;
  Code4* context;
  int shareMode;
  char isLarge;
  char onDisk;
  char cacheWriteAllowed;
  int cacheHashBase;
  std::uint64_t cachedLength;  // high half all ones: unset
  char cacheFileType;
  char cacheWritesHeld;
  int cached;
  int cacheReadHint;
  double cacheReadRatio;
  void* cacheOwner;
  // Records of recordWidth bytes from recordStart on (data files; width 0
  // for others). The cache writes such a file back in whole records, so a
  // process ended between two of its transfers leaves no record half new.
  std::uint32_t recordStart;
  std::uint32_t recordWidth;
  os::CriticalSection* guard;  // serialises positioned calls and the lists below
  List4 pendingWrites;         // queued write-behind requests of this file
  int readAheadUsed;
  List4 pendingReads;          // queued read-ahead requests of this file
  // How many requests each list holds, readable without its critical
  // section: only the application thread adds, so a 0 it reads is final.
  int pendingWriteCount;
  int pendingReadCount;
  // The first failure of a write the write-behind worker made, 0 when none:
  // set by the worker (atomically), reported by the application thread.
  int queuedWriteFailure;
  char* readAheadBuffer;
  int readAheadState;          // 1 empty or invalid, 2 being filled, 3 valid
  std::uint32_t readAheadPos;
  std::uint32_t readAheadLen;
};

// 64-bit positions and lengths are passed whole; their halves are what the
// file formats and the lock map speak of.
constexpr std::uint32_t high32(std::uint64_t v) { return static_cast<std::uint32_t>(v >> 32); }
constexpr std::uint32_t low32(std::uint64_t v) { return static_cast<std::uint32_t>(v); }
constexpr std::uint64_t lengthFailed = 0xFFFFFFFF00000000ull;  // a high half of -1
inline bool lengthIsFailed(std::uint64_t v) { return high32(v) == 0xFFFFFFFFu; }

int file4open(File4* f, Code4* c4, const char* name, int copyName);
int file4create(File4* f, Code4* c4, const char* name, int copyName);
int file4createLow(File4* f, Code4* c4, const char* name);
int file4close(File4* f);
std::uint64_t file4len(File4* f);
int file4lenSet(File4* f, std::uint64_t newLength);
std::uint32_t file4read(File4* f, std::uint64_t position, void* buffer, std::uint32_t length);
int file4readAll(File4* f, std::uint64_t position, void* buffer, std::uint32_t length);
std::uint32_t file4readLow(File4* f, std::uint64_t position, void* buffer, std::uint32_t length);
int file4readError(File4* f, std::uint64_t position, std::uint32_t length, const char* location);
int file4write(File4* f, std::uint64_t position, const void* buffer, std::uint32_t length);
int file4flush(File4* f);
int file4lowFlush(File4* f);
int file4refresh(File4* f);

std::uint32_t file4readDirect(File4* f, std::uint64_t position, void* buffer, std::uint32_t length);
int file4writeDirect(File4* f, std::uint64_t position, const void* buffer, std::uint32_t length,
                     int reconcilePending, int flushAfter);
// The write itself, as the write-behind worker makes it: 0, or -120 without
// a report (the worker never touches the context).
int file4writeLow(File4* f, std::uint64_t position, const void* buffer, std::uint32_t length);
// The read itself, under the file's guard, as a thread beside the
// application makes it: the bytes read, or -1 without a report.
std::int64_t file4readQuiet(File4* f, std::uint64_t position, void* buffer, std::uint32_t length);
// Reports a failure of a queued write (-120 with the file name) on the
// calling application thread and returns it; 0 when none failed.
int file4queuedWriteResult(File4* f);
struct WriteBehindRequest;
using WriteCompletion = void (*)(WriteBehindRequest* request);
int file4writeCached(File4* f, std::uint32_t position, const void* buffer, std::uint32_t length, int delay,
                     WriteCompletion completion, void* completionData);

bool file4isOpen(const File4* f);

}  // namespace tessaly
