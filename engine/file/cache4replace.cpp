/*
 * Finds the block to give up when a new one is needed, and moves blocks between the free list, the
 * lists by file type and the hash. The caller takes a victim, writes it back if changed, then has
 * it re-entered for its new file and position. Victims leave from the old end of a list, up to a
 * candidate mark that earlier scans set from tick and clock ages.
 */
#include "file/cache4replace.h"

#include "context/error4.h"

namespace tessaly {
namespace {

int firstListOf(const File4* f) {
  if (f->cacheFileType == cache4data) return listData;
  if (f->cacheFileType == cache4index) return listIndex;
  return listOther;
}

// The bucket is computed from the block's file and position, so this must run before either
// changes. The null file left behind makes a second call do nothing.
void hashRemove(CacheBlocks4* c, CacheBlock* b) {
  if (b->file == nullptr) return;
  CacheBlock** at = &c->hash[blocks4bucket(c, b->file, b->position)];
  while (*at != nullptr && *at != b) at = &(*at)->hashNext;
  assert(*at == b);
  if (*at == b) *at = b->hashNext;
  b->hashNext = nullptr;
  b->file = nullptr;
}

void hashAdd(CacheBlocks4* c, CacheBlock* b, File4* f, std::uint32_t position) {
  b->file = f;
  b->position = position;
  CacheBlock** head = &c->hash[blocks4bucket(c, f, position)];
  b->hashNext = *head;
  *head = b;
}

void resetTicks(CacheBlocks4* c) {
  for (int i = 0; i < c->blockCount; i++) c->records[i].tick = 0;
}

void markCandidates(CacheBlocks4* c, bool withCountdown) {
  for (int i = 0; i < listCount; i++) {
    BlockList* l = &c->lists[visitOrder[i]];
    if (withCountdown) {
      l->countdown = static_cast<char>(l->countdown - 1);
      if (l->countdown > 0) continue;
      l->countdown = static_cast<char>(i);
    }
    int k = l->count;
    // The candidate ends as the newest block of the unbroken run that may go, so one scan can
    // serve several victims. With minCount 10 and 12 blocks, the two oldest need only an old
    // stamp; from the third (k = 10) the tick must be old too.
    for (CacheBlock* b = l->oldest; b != nullptr; b = b->next) {
      const bool oldStamp = c->clock - b->stamp >= static_cast<std::uint32_t>(l->stampAge);
      const bool oldTick = c->tick - b->tick > static_cast<std::uint32_t>(l->tickAge);
      if (!(oldStamp && (oldTick || k > l->minCount))) break;
      l->candidate = b;
      k--;
    }
    if (l->candidate == nullptr) l->countdown = static_cast<char>(l->countdown + 1);
  }
}

BlockList* listWithCandidate(CacheBlocks4* c) {
  for (int i : visitOrder) {
    if (c->lists[i].candidate != nullptr) return &c->lists[i];
  }
  return nullptr;
}

BlockList* chooseList(CacheBlocks4* c) {
  BlockList* l = listWithCandidate(c);
  if (l != nullptr) return l;
  markCandidates(c, true);
  if ((l = listWithCandidate(c)) != nullptr) return l;
  markCandidates(c, false);
  if ((l = listWithCandidate(c)) != nullptr) return l;
  const int a = c->lists[listData].count;
  const int b = c->lists[listOther].count;
  // No block is old enough, so list sizes decide. With 6 data, 3 index and 3 other blocks, m is 4:
  // other is not above it but data is, so data gives one up.
  const int m = (a + c->lists[listIndex].count + b) / 3;
  if (m < 1) return c->lists[listDataKeep].count > 0 ? &c->lists[listDataKeep] : &c->lists[listIndexKeep];
  if (m >= b) return m < a ? &c->lists[listData] : &c->lists[listIndex];
  return &c->lists[listOther];
}

}  // namespace

void blocks4hashBase(CacheBlocks4* c, File4* f, std::uint64_t length) {
  // Each file's buckets start where the previous file's length ended, which spreads their first
  // blocks. With 100 blocks and the counter at 90, a 30-block file moves it to 20.
  f->cacheHashBase = static_cast<int>(c->hashCounter * c->blockSize);
  c->hashCounter = static_cast<std::uint32_t>((length / c->blockSize + c->hashCounter) %
                                              static_cast<std::uint64_t>(c->blockCount));
}

void blocks4resetStamps(CacheBlocks4* c) {
  for (int i = 0; i < c->blockCount; i++) c->records[i].stamp = 0;
}

CacheBlock* blocks4victim(CacheBlocks4* c, BlockList** from) {
  CacheBlock* b = c->freeList.oldest;
  if (b != nullptr) {
    blocks4unlink(&c->freeList, b);
    *from = nullptr;
    return b;
  }
  BlockList* l = chooseList(c);
  b = l->oldest;
  if (b == nullptr) {
    error4raise(nullptr, e4corrupt, ext4::cacheCorrupt);
    return nullptr;
  }
  if (l->candidate == b) l->candidate = nullptr;
  *from = l;
  return b;
}

void blocks4reuse(CacheBlocks4* c, CacheBlock* b, BlockList* from, File4* f, std::uint32_t position) {
  assert(!b->changed);
  if (from != nullptr) {
    blocks4unlink(from, b);
    hashRemove(c, b);
  }
  b->changed = 0;
  b->validBytes = 0;
  b->weight = 0;
  b->list = firstListOf(f);
  hashAdd(c, b, f, position);
  blocks4append(&c->lists[b->list], b);
  b->tick = c->tick;
  if (++c->tick == 0) resetTicks(c);
  blocks4advanceClock(c);
  b->stamp = c->clock;
}

void blocks4free(CacheBlocks4* c, CacheBlock* b) {
  // Unlinking reads the old list number, so it must come before the block is marked free.
  blocks4unlink(blocks4listOf(c, b), b);
  hashRemove(c, b);
  b->changed = 0;
  b->validBytes = 0;
  b->weight = 0;
  b->list = onFreeList;
  blocks4append(&c->freeList, b);
}

void blocks4promote(CacheBlocks4* c, CacheBlock* b) {
  const File4* f = b->file;
  if (f->cacheOwner == nullptr || f->cacheFileType != cache4data || b->position != 0) return;
  blocks4unlink(&c->lists[b->list], b);
  b->list = listDataKeep;
  blocks4append(&c->lists[listDataKeep], b);
}

}  // namespace tessaly
