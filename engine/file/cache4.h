// The block cache: fixed-size blocks of files kept in memory so repeated
// reads need no disk access, and writes of files only this process can
// change are held until they must reach the disk.
//
// It is shared by all files of a context and is off until code4optStart.
// Only the application thread uses it; the write-behind worker reads the
// gathering write buffers and spare blocks it is handed, and gives them back
// through the request completions.
#pragma once

#include <cstdint>

#include "context/list4.h"

namespace tessaly {

struct Code4;
struct File4;

// File types of a registered file.
constexpr int cache4data = 1;
constexpr int cache4index = 2;
constexpr int cache4other = 3;

int code4optStart(Code4* c4);
int code4optSuspend(Code4* c4);
bool code4cacheRuns(const Code4* c4);

int file4optimize(File4* f, int optFlag, int fileType, long expectedReadSize, void* owner);
int file4optimizeWrite(File4* f, int writeFlag);

// The cache's own transfers, used by the File4 paths.
// REQUIRES: f->cached, and the transfer lies below 2 GiB.
// Bytes read (fewer at the end of the file); more than `length` on failure.
std::uint32_t cache4read(File4* f, std::uint32_t position, void* buffer, std::uint32_t length);
// Bytes accepted; changed blocks are marked so when `hold` is set.
std::uint32_t cache4write(File4* f, std::uint32_t position, const void* bytes, std::uint32_t length, int hold);
// Writes the file's changed blocks, dropping all its blocks when `drop` is
// set, and brings the disk length into line with cachedLength.
int cache4writeBack(File4* f, int drop);
// Drops blocks wholly beyond `newLength` and cuts the one containing it.
// REQUIRES: the file's gathered writes queued (cache4settleGathered) before
// its queued writes were trimmed to the new length.
void cache4dropBeyond(File4* f, std::uint32_t newLength);
// True when the cache holds the block containing `position`.
bool cache4holds(File4* f, std::uint32_t position);
// Enters clean bytes read elsewhere, one block at `position`.
void cache4enterClean(File4* f, std::uint32_t position, const void* bytes, std::uint32_t length);
// Queues the writes gathered for bytes of [start, end) of the file; 0, or
// negative after a report.
int cache4settleGathered(File4* f, std::uint32_t start, std::uint32_t end);
std::uint32_t cache4blockSize(const Code4* c4);

// The sizes the cache settled on when it started; all 0 while it is stopped.
struct Cache4Sizes {
  std::uint32_t blockSize;
  std::uint32_t bufferSize;
  int bufferCount;
  int blockCount;
  std::uint32_t hashSize;
  std::uint32_t clockStep;
};
Cache4Sizes cache4sizes(const Code4* c4);

}  // namespace tessaly
