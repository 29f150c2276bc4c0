// The block cache: fixed-size blocks of files kept in memory so repeated
// reads need no disk access, and writes of files only this process can
// change are held until they must reach the disk.
//
// It is shared by all files of a context and is off until code4optStart.
// This is its entry room: starting, suspending and sizing it, registering
// files, and the cached transfers the file entry points (file/file4.h)
// hand it. Below it: the write-back of changed blocks
// (file/cache4gather.h), the blocks and their replacement
// (file/cache4replace.h), and the direct side of a file
// (file/queued4.h), through which it reads and sets lengths on the disk.
//
// Only the application thread uses it; the write-behind worker reads the
// gathering write buffers and spare blocks it is handed, and gives them back
// through the request completions.
#pragma once

#include <cstdint>

#include "context/list4.h"
#include "file/cache4gather.h"
#include "file/cache4replace.h"

namespace tessaly {

struct Code4;
struct File4;

// The cache's state in a context (Code4::cache), from its start to its
// teardown. The registered files are kept whether it runs or not; the rest
// is made when it starts and let go when it is suspended.
struct Cache4 {
  List4 files;  // every File4 registered with the cache (cacheLink)
  CacheBlocks4 blocks;
  CacheGather4 gather;
  int blocksPerBuffer;
  int bufferCount;  // non-zero while it runs
  char** buffers;
  char* workBuffer;
  int writingBack;  // the cache's own write-back is under way
};

// Makes and frees the context's cache state, for the file layer's own start
// and stop. Create gives -1 without memory; free lets go of the files still
// registered.
// REQUIRES (free): the cache is suspended.
int cache4create(Code4* c4);
void cache4free(Code4* c4);

// Suspends the running cache, tries the allocation again and starts the
// cache again; null when the cache does not run, when it is writing back
// (the allocation may come from inside its own write, whose blocks a
// suspension would free), or when the allocation fails still.
void* cache4allocSuspended(Code4* c4, long size);

int code4optStart(Code4* c4);
int code4optSuspend(Code4* c4);
bool code4cacheRuns(const Code4* c4);

int file4optimize(File4* f, int optFlag, int fileType, long expectedReadSize, void* owner);
int file4optimizeWrite(File4* f, int writeFlag);

// The cache's own transfers, used by the File4 entry points.
// REQUIRES: f->cached, and the transfer lies below 2 GiB.
// Bytes read (fewer at the end of the file); more than `length` on failure.
std::uint32_t cache4read(File4* f, std::uint32_t position, void* buffer, std::uint32_t length);
// Bytes accepted; changed blocks are marked so when `hold` is set.
// REQUIRES: f->cached, and the transfer lies below 2 GiB.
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
