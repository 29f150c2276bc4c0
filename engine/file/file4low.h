// The file record and its handle: the lowest room of the file layer.
//
// A File4 is a plain record owned by whatever embeds it. This room opens,
// creates and closes its operating-system handle and makes the raw
// positioned transfers, size queries and flushes through the platform
// layer. It calls nothing else of the file layer; the rooms above it keep
// their own fields in the record (the cache's, the queues', the read-ahead
// block's) and the entry points (file/file4.h) decide which of them a
// transfer goes through.
//
// Threads: the guard serialises positioned reads, size changes and flushes
// on the handle; a positioned write needs none (the system places and moves
// the bytes in one call).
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
  int cacheReadHint;           // the expected read size given at registration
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
  // Whether the file was written or its length changed since it was opened
  // or last synced (set by whichever thread makes the change), and its
  // length at the last sync (lengthFailed before one).
  char changedSinceSync;
  std::uint64_t syncedLength;
  // Bytes written since the system was last asked to start writing the
  // file back (files that will be synced only).
  std::uint32_t writtenSinceWriteBack;
  // A file opened for writing: the directory that really holds it and its
  // path there, links resolved once at the open (null when they cannot be
  // found). The side files of a change to it are made there.
  os::Directory* directory;
  char* realName;
  // A temporary file that has no name in its directory: nothing to delete
  // at its close.
  char nameless;
};

// 64-bit positions and lengths are passed whole; their halves are what the
// file formats and the lock map speak of.
constexpr std::uint32_t high32(std::uint64_t v) { return static_cast<std::uint32_t>(v >> 32); }
constexpr std::uint32_t low32(std::uint64_t v) { return static_cast<std::uint32_t>(v); }
constexpr std::uint64_t lengthFailed = 0xFFFFFFFF00000000ull;  // a high half of -1
inline bool lengthIsFailed(std::uint64_t v) { return high32(v) == 0xFFFFFFFFu; }

bool file4isOpen(const File4* f);
// Clears the record (handle invalid, cached length unset) for the context.
void file4clear(File4* f, Code4* c4);

// Opens an existing file under the context's share mode (the record is
// cleared first); 0, a negative code after a report, or r4noOpen.
int file4open(File4* f, Code4* c4, const char* name, int copyName);
// Side files beside `target` (a file opened for writing, its directory
// found): `base` in that directory, known as `name` (its path, copied).
// Creating makes a new file exclusively and never through a link, with the
// target's permissions; opening takes only a regular file with one link
// that belongs to the target's owner or to the user running the engine.
// Both use the context's share mode and report a failure with its reason:
// 0, or a negative code after a report.
int file4createIn(File4* f, Code4* c4, const File4* target, const char* base, const char* name);
int file4openIn(File4* f, Code4* c4, const File4* target, const char* base, const char* name);
// A record for a handle made elsewhere (a temporary file): the record is
// cleared, takes the handle and a copy of `name` under the context's share
// mode. 0, or -920 after a report (the handle then closed).
int file4takeHandle(File4* f, Code4* c4, os::FileHandle h, const char* name);
// The operating-system part of a create: 0 or r4noCreate.
int file4createLow(File4* f, Code4* c4, const char* name);
// Creates a named file (the record is cleared first): 0, -1 while the
// context's error code is negative, a negative code after a report, or
// r4noCreate.
int file4createNamed(File4* f, Code4* c4, const char* name, int copyName);
// Closes the handle (deleting a temporary file), frees the name and clears
// the record: the end of every close, once the rooms above have let go of
// the file. -1 when the context's error code is then negative, else 0.
// REQUIRES: nothing of the file is queued any more and its read-ahead
// block is freed.
int file4closeHandle(File4* f);

// The read itself, under the guard: the bytes read, or -1 without a report
// (a thread beside the application makes it too).
std::int64_t file4readQuiet(File4* f, std::uint64_t position, void* buffer, std::uint32_t length);
// The same on the application thread: a failure is reported, 0 returned.
std::uint32_t file4readLow(File4* f, std::uint64_t position, void* buffer, std::uint32_t length);
int file4readError(File4* f, std::uint64_t position, std::uint32_t length, const char* location);
// The write itself, without the guard: 0, or e4write without a report.
int file4writeRaw(File4* f, std::uint64_t position, const void* buffer, std::uint32_t length);
// The disk's length, reported (-30) and lengthFailed when it cannot be had.
std::uint64_t file4sizeLow(File4* f);
// Sets the disk's length under the guard; a failure is reported (-40).
int file4sizeSetLow(File4* f, std::uint64_t newLength);
// Flushes the system's buffers of the file under the guard; a failure is
// reported (-630).
int file4flushHandle(File4* f);
// Syncs the file's data to the disk (fdatasync when its length is that of
// its last sync, else fsync); a failure is reported as a failed write
// (e4write, ext4::file4sync) and the file counts as unsynced.
// REQUIRES: the file is on disk and has no queued writes.
int file4syncHandle(File4* f);

}  // namespace tessaly
