// The block cache's blocks and their replacement: the block records, the
// five lists they are kept on by file type (least recently used first),
// the hash that finds a file's block, and the tick counter and clock that
// decide which block goes when a new one is needed.
//
// The lowest room of the cache: it only keeps records and calls nothing
// else of the file layer. Writing a changed block back before its record is
// reused is the caller's business (file/cache4gather.h); the cache's entry
// points (file/cache4.h) put the two together. The lookups and the touch
// that every cached transfer makes are inline.
#pragma once

#include <cassert>
#include <cstdint>

#include "file/file4low.h"

namespace tessaly {

// File types of a registered file (File4::cacheFileType).
constexpr int cache4data = 1;
constexpr int cache4index = 2;
constexpr int cache4other = 3;

struct CacheBlock {
  CacheBlock* next;      // list link, towards the most recently used
  CacheBlock* prev;
  CacheBlock* hashNext;  // bucket link
  char changed;
  std::uint32_t validBytes;
  char* bytes;
  std::uint32_t tick;
  std::uint32_t stamp;
  double weight;
  int list;
  File4* file;
  std::uint32_t position;
  int spareBusy;         // a spare block handed to the worker (atomic)
};

struct BlockList {
  CacheBlock* oldest;
  CacheBlock* newest;
  int count;
  CacheBlock* candidate;
  char countdown;
  short minCount;
  int tickAge;
  int stampAge;
};

// The lists a block can be on (CacheBlock::list).
constexpr int listOther = 0;
constexpr int listData = 1;
constexpr int listIndex = 2;
constexpr int listDataKeep = 3;
constexpr int listIndexKeep = 4;
constexpr int listCount = 5;
constexpr int onFreeList = -1;
constexpr int onSpareList = -2;  // the write gathering's spare blocks

// Order of visits when a block is needed and when everything is written
// back: other, data, index, data-keep, index-keep.
constexpr int visitOrder[listCount] = {listOther, listData, listIndex, listDataKeep, listIndexKeep};

// The blocks of a running cache; all zero while it is stopped.
struct CacheBlocks4 {
  std::uint32_t blockSize;
  int blockShift;
  int blockCount;
  std::uint32_t hashSize;
  std::uint32_t hashMask;
  std::uint32_t hashCounter;
  std::uint32_t clockStep;
  std::uint32_t tick;
  std::uint32_t clock;
  BlockList lists[listCount];
  BlockList freeList;
  CacheBlock** hash;
  CacheBlock* records;
};

// ---- lists ----

inline void blocks4append(BlockList* l, CacheBlock* b) {
  b->next = nullptr;
  b->prev = l->newest;
  if (l->newest != nullptr) l->newest->next = b; else l->oldest = b;
  l->newest = b;
  l->count++;
}

inline void blocks4unlink(BlockList* l, CacheBlock* b) {
  if (l->candidate == b) l->candidate = b->prev;
  if (b->prev != nullptr) b->prev->next = b->next; else l->oldest = b->next;
  if (b->next != nullptr) b->next->prev = b->prev; else l->newest = b->prev;
  b->next = b->prev = nullptr;
  l->count--;
  assert(l->count >= 0);
}

// The list a block of the cache's own lists is on.
// REQUIRES: the block is not a spare.
inline BlockList* blocks4listOf(CacheBlocks4* c, CacheBlock* b) {
  assert(b->list != onSpareList);
  if (b->list == onFreeList) return &c->freeList;
  assert(b->list >= 0 && b->list < listCount);
  return &c->lists[b->list];
}

// ---- hash ----

inline std::uint32_t blocks4bucket(const CacheBlocks4* c, const File4* f, std::uint32_t position) {
  return ((position + static_cast<std::uint32_t>(f->cacheHashBase)) >> c->blockShift) & c->hashMask;
}

// The block of f at the block-aligned `position`, or null.
inline CacheBlock* blocks4find(const CacheBlocks4* c, const File4* f, std::uint32_t position) {
  for (CacheBlock* b = c->hash[blocks4bucket(c, f, position)]; b != nullptr; b = b->hashNext) {
    if (b->file == f && b->position == position) return b;
  }
  return nullptr;
}

// Gives a file registered while the cache runs its base in the hash.
void blocks4hashBase(CacheBlocks4* c, File4* f, std::uint64_t length);

// ---- counters ----

void blocks4resetStamps(CacheBlocks4* c);

inline void blocks4advanceClock(CacheBlocks4* c) {
  if (++c->clock == 0) blocks4resetStamps(c);
}

// A block read or written: the most recently used of its list.
inline void blocks4touch(CacheBlocks4* c, CacheBlock* b) {
  BlockList* l = blocks4listOf(c, b);
  if (l->newest != b) {
    blocks4unlink(l, b);  // a candidate mark moves to the block before
    blocks4append(l, b);
  }
  if (c->clock - b->stamp > c->clockStep) {
    b->stamp = c->clock;
    blocks4advanceClock(c);
  }
  b->weight += b->file->cacheReadRatio;
}

// ---- taking and letting go ----

// The block to use next: a free one (taken off the free list), else the
// least recently used of the list replacement chooses, still on its list
// and in its bucket (*from is then that list, else null); the caller
// writes a changed one back before blocks4reuse. Null after a report (a
// list without blocks).
CacheBlock* blocks4victim(CacheBlocks4* c, BlockList** from);
// Enters the block taken by blocks4victim for f at `position`, holding
// nothing yet, at the recent end of its file type's first list.
// REQUIRES: a changed block was written back first.
void blocks4reuse(CacheBlocks4* c, CacheBlock* b, BlockList* from, File4* f, std::uint32_t position);
// Returns a block to the free list.
void blocks4free(CacheBlocks4* c, CacheBlock* b);
// Keeps the table header block of an owned data file on the data-keep
// list; index files are registered without an owner.
void blocks4promote(CacheBlocks4* c, CacheBlock* b);

}  // namespace tessaly
