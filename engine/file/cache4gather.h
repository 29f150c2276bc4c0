// The block cache's write-back of changed blocks. Consecutive changed
// blocks of a data file are gathered in one of two buffers and handed to
// the write-behind worker in one transfer, widened over the cached bytes of
// the records the range cuts so that each record reaches the disk whole;
// changed blocks of other files go one by one, through a spare block when
// the write may be delayed.
//
// Below it: the blocks (file/cache4replace.h) and the workers
// (file/worker4.h). The cache's entry points (file/cache4.h) call in here.
//
// Threads: only the application thread gathers. The write-behind worker
// reads a write buffer or spare block it was handed and gives it back
// through the request's completion (an atomic busy word); spare blocks are
// looked for under the spare critical section.
#pragma once

#include <cstdint>

#include "file/cache4replace.h"
#include "platform/platform.h"

namespace tessaly {

// One of the two buffers consecutive changed blocks of a data file are
// gathered in before they go to the write-behind worker in one transfer.
struct WriteBuffer {
  char* bytes;
  std::uint32_t capacity;  // bufferSize, or more to round out whole records
  File4* file;
  std::uint32_t start;
  std::uint32_t end;
  int blocks;
  int busy;  // handed to the worker, not yet written (atomic)
};

// The write gathering of a running cache; all zero while it is stopped.
struct CacheGather4 {
  std::uint32_t bufferSize;
  WriteBuffer write[2];
  int currentWrite;
  BlockList spareList;  // spare block records, behind the cache's blocks
  char* spareBuffer;
  os::CriticalSection* spareGuard;
};

// Writes one changed block (clearing its mark): gathered for data files,
// through a spare block for the others when `delayed`, else at once. 0, or
// negative after a report.
// REQUIRES: the block is changed.
int gather4writeBlock(CacheGather4* g, CacheBlocks4* blocks, CacheBlock* b, bool delayed);
// Hands the gathered range to the worker; the other buffer is used next.
// 0, or -1 after a report.
int gather4flush(CacheGather4* g, CacheBlocks4* blocks);
// Flushes the gathering buffer when it holds bytes of f in [start, end).
inline int gather4settle(CacheGather4* g, CacheBlocks4* blocks, const File4* f, std::uint32_t start,
                         std::uint32_t end) {
  const WriteBuffer* w = &g->write[g->currentWrite];
  if (w->blocks > 0 && w->file == f && w->start < end && start < w->end) return gather4flush(g, blocks);
  return 0;
}
// Waits until the worker has given back both write buffers and every spare
// block.
void gather4idle(CacheGather4* g);

}  // namespace tessaly
