#include "file/cache4.h"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "context/atomic4.h"
#include "context/code4.h"
#include "context/copy4.h"
#include "context/error4.h"
#include "file/file4.h"
#include "file/worker4.h"
#include "platform/platform.h"

namespace tessaly {

namespace {

constexpr int listOther = 0;
constexpr int listData = 1;
constexpr int listIndex = 2;
constexpr int listDataKeep = 3;
constexpr int listIndexKeep = 4;
constexpr int listCount = 5;
constexpr int onFreeList = -1;
constexpr int onSpareList = -2;
constexpr std::uint32_t sectorSize = 512;  // what POSIX disks present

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

}  // namespace

struct Cache4 {
  std::uint32_t blockSize;
  int blockShift;
  std::uint32_t bufferSize;
  int blocksPerBuffer;
  int bufferCount;
  int blockCount;
  std::uint32_t hashSize;
  std::uint32_t hashMask;
  std::uint32_t hashCounter;
  std::uint32_t clockStep;
  std::uint32_t tick;
  std::uint32_t clock;
  BlockList lists[listCount];
  BlockList freeList;
  BlockList spareList;
  char** buffers;
  CacheBlock** hash;
  CacheBlock* records;
  char* workBuffer;
  WriteBuffer write[2];
  int currentWrite;
  char* spareBuffer;
  os::CriticalSection* spareGuard;
  int writingBack;  // the cache's own write-back is under way
};

namespace {

// ---- lists ----

void listAppend(BlockList* l, CacheBlock* b) {
  b->next = nullptr;
  b->prev = l->newest;
  if (l->newest != nullptr) l->newest->next = b; else l->oldest = b;
  l->newest = b;
  l->count++;
}

void listRemove(BlockList* l, CacheBlock* b) {
  if (l->candidate == b) l->candidate = b->prev;
  if (b->prev != nullptr) b->prev->next = b->next; else l->oldest = b->next;
  if (b->next != nullptr) b->next->prev = b->prev; else l->newest = b->prev;
  b->next = b->prev = nullptr;
  l->count--;
  assert(l->count >= 0);
}

BlockList* listOf(Cache4* c, CacheBlock* b) {
  if (b->list == onFreeList) return &c->freeList;
  if (b->list == onSpareList) return &c->spareList;
  assert(b->list >= 0 && b->list < listCount);
  return &c->lists[b->list];
}

int firstListOf(const File4* f) {
  if (f->cacheFileType == cache4data) return listData;
  if (f->cacheFileType == cache4index) return listIndex;
  return listOther;
}

// Order of visits: other, data, index, data-keep, index-keep.
constexpr int visitOrder[listCount] = {listOther, listData, listIndex, listDataKeep, listIndexKeep};

// ---- hash ----

std::uint32_t bucketOf(const Cache4* c, const File4* f, std::uint32_t position) {
  return ((position + static_cast<std::uint32_t>(f->cacheHashBase)) >> c->blockShift) & c->hashMask;
}

CacheBlock* find(Cache4* c, File4* f, std::uint32_t position) {
  for (CacheBlock* b = c->hash[bucketOf(c, f, position)]; b != nullptr; b = b->hashNext) {
    if (b->file == f && b->position == position) return b;
  }
  return nullptr;
}

void hashRemove(Cache4* c, CacheBlock* b) {
  if (b->file == nullptr) return;
  CacheBlock** at = &c->hash[bucketOf(c, b->file, b->position)];
  while (*at != nullptr && *at != b) at = &(*at)->hashNext;
  assert(*at == b);
  if (*at == b) *at = b->hashNext;
  b->hashNext = nullptr;
  b->file = nullptr;
}

void hashAdd(Cache4* c, CacheBlock* b, File4* f, std::uint32_t position) {
  b->file = f;
  b->position = position;
  CacheBlock** head = &c->hash[bucketOf(c, f, position)];
  b->hashNext = *head;
  *head = b;
}

void giveHashBase(Cache4* c, File4* f, std::uint64_t length) {
  f->cacheHashBase = static_cast<int>(c->hashCounter * c->blockSize);
  c->hashCounter = static_cast<std::uint32_t>((length / c->blockSize + c->hashCounter) %
                                              static_cast<std::uint64_t>(c->blockCount));
}

// ---- counters ----

void resetTicks(Cache4* c) {
  for (int i = 0; i < c->blockCount; i++) c->records[i].tick = 0;
}

void resetStamps(Cache4* c) {
  for (int i = 0; i < c->blockCount; i++) c->records[i].stamp = 0;
}

void advanceClock(Cache4* c) {
  if (++c->clock == 0) resetStamps(c);
}

void touch(Cache4* c, CacheBlock* b) {
  BlockList* l = listOf(c, b);
  if (l->newest != b) {
    listRemove(l, b);  // a candidate mark moves to the block before
    listAppend(l, b);
  }
  if (c->clock - b->stamp > c->clockStep) {
    b->stamp = c->clock;
    advanceClock(c);
  }
  b->weight += b->file->cacheReadRatio;
}

// ---- write-back ----

bool heldWrites(const File4* f) { return f->cacheWriteAllowed && f->cacheWritesHeld; }

void writeDone(WriteBehindRequest* r) { storeRelease(*static_cast<int*>(r->completionData), 0); }

void waitIdle(const int& busy) {
  waitFor(busy, [](int v) { return v == 0; });
}

// How far before `position` (down to `limit`) the cached blocks of f run
// without a gap.
std::uint32_t cachedFrom(Cache4* c, File4* f, std::uint32_t position, std::uint32_t limit) {
  while (position > limit) {
    const std::uint32_t blockStart = (position - 1) & ~(c->blockSize - 1);
    const CacheBlock* b = find(c, f, blockStart);
    if (b == nullptr || b->validBytes < position - blockStart) break;
    position = std::max(blockStart, limit);
  }
  return position;
}

// How far after `position` (up to `limit`) the cached blocks of f run.
std::uint32_t cachedTo(Cache4* c, File4* f, std::uint32_t position, std::uint32_t limit) {
  while (position < limit) {
    const std::uint32_t blockStart = position & ~(c->blockSize - 1);
    const CacheBlock* b = find(c, f, blockStart);
    if (b == nullptr || b->validBytes <= position - blockStart) break;
    position = std::min(blockStart + b->validBytes, limit);
  }
  return position;
}

void copyCached(Cache4* c, File4* f, std::uint32_t position, char* out, std::uint32_t length) {
  while (length > 0) {
    const std::uint32_t blockStart = position & ~(c->blockSize - 1);
    const std::uint32_t n = std::min(length, blockStart + c->blockSize - position);
    const CacheBlock* b = find(c, f, blockStart);
    assert(b != nullptr && position - blockStart + n <= b->validBytes);
    std::memcpy(out, b->bytes + (position - blockStart), n);
    position += n;
    out += n;
    length -= n;
  }
}

// Widens the gathered range of a file of records over the cached bytes of
// the records it cuts, so that one transfer carries each record whole.
// Parts of those records outside the cache are no newer than the disk: a
// record write touches all of its blocks, so any of them changed since it
// was written back would be cached again.
int wholeRecords(Cache4* c, WriteBuffer* w) {
  File4* f = w->file;
  const std::uint32_t width = f->recordWidth, first = f->recordStart;
  if (width == 0) return 0;
  std::uint32_t start = w->start, end = w->end;
  if (start > first) start = cachedFrom(c, f, start, first + (start - first) / width * width);
  if (end > first) {
    const std::uint64_t rounded = first + (static_cast<std::uint64_t>(end - first) + width - 1) / width * width;
    end = cachedTo(c, f, end, static_cast<std::uint32_t>(std::min<std::uint64_t>(rounded, 0xFFFFFFFFu)));
  }
  // The gathered bytes still cached may have been written again since;
  // the transfer takes them as they are now, like the widening.
  for (std::uint32_t at = w->start & ~(c->blockSize - 1); at < w->end; at += c->blockSize) {
    const CacheBlock* b = find(c, f, at);
    if (b == nullptr) continue;
    const std::uint32_t from = std::max(at, w->start);
    const std::uint32_t to = std::min({at + b->validBytes, w->end});
    if (from < to) std::memcpy(w->bytes + (from - w->start), b->bytes + (from - at), to - from);
  }
  if (start == w->start && end == w->end) return 0;
  const std::uint32_t size = end - start;
  if (size > w->capacity) {
    char* grown = static_cast<char*>(std::realloc(w->bytes, size));
    if (grown == nullptr) return error4raise(f->context, e4memory, ext4::cacheGather);
    w->bytes = grown;
    w->capacity = size;
  }
  const std::uint32_t front = w->start - start;
  std::memmove(w->bytes + front, w->bytes, w->end - w->start);
  copyCached(c, f, start, w->bytes, front);
  copyCached(c, f, w->end, w->bytes + front + (w->end - w->start), end - w->end);
  w->start = start;
  w->end = end;
  return 0;
}

// Hands the gathered range to the worker; the other buffer is used next.
int flushGather(Cache4* c) {
  WriteBuffer* w = &c->write[c->currentWrite];
  if (w->blocks == 0) return 0;
  // Without memory to widen it, the range still goes as it is.
  const int widened = wholeRecords(c, w);
  storeRelease(w->busy, 1);
  const int rc = file4writeDelay(w->file, w->start, w->bytes, w->end - w->start, writeDone, &w->busy);
  if (rc < 0) storeRelease(w->busy, 0);  // refused before it was queued
  w->blocks = 0;
  w->file = nullptr;
  c->currentWrite ^= 1;
  waitIdle(c->write[c->currentWrite].busy);
  return rc < 0 || widened < 0 ? -1 : 0;
}

// Flushes the gathering buffer when it holds bytes of f in [start, end).
int settleGather(Cache4* c, File4* f, std::uint32_t start, std::uint32_t end) {
  const WriteBuffer* w = &c->write[c->currentWrite];
  if (w->blocks > 0 && w->file == f && w->start < end && start < w->end) return flushGather(c);
  return 0;
}

void spareDone(WriteBehindRequest* r) {
  auto* b = static_cast<CacheBlock*>(r->completionData);
  storeRelease(b->spareBusy, 0);
}

// Takes a spare block whose write is done, waiting for one when all are busy.
CacheBlock* takeSpare(Cache4* c) {
  for (;;) {
    os::criticalEnter(c->spareGuard);
    for (CacheBlock* s = c->spareList.oldest; s != nullptr; s = s->next) {
      if (loadAcquire(s->spareBusy) == 0) {
        os::criticalLeave(c->spareGuard);
        return s;
      }
    }
    os::criticalLeave(c->spareGuard);
    // All are with the worker, which writes them in turn: sleep until the
    // first is back.
    os::wordWait(&c->spareList.oldest->spareBusy, 1);
  }
}

// Copies a changed block into a buffer bound for the write-behind worker:
// past the caches when the worker runs, as the other processor writes it.
void copyOut(char* to, const CacheBlock* b) {
  const Code4* c4 = b->file->context;
  if (c4 != nullptr && worker4running(&c4->writeBehind)) {
    copy4stream(to, b->bytes, b->validBytes);
  } else {
    std::memcpy(to, b->bytes, b->validBytes);
  }
}

// Writes one changed block: gathered for data files, through a spare block
// for the others when `delayed`, else at once.
int writeBlock(Cache4* c, CacheBlock* b, bool delayed) {
  assert(b->changed);
  File4* f = b->file;
  b->changed = 0;
  if (b->validBytes == 0) return 0;
  if (!f->onDisk) return e4opt;
  if (f->cacheFileType == cache4data) {
    WriteBuffer* w = &c->write[c->currentWrite];
    if (w->blocks > 0 && (w->file != f || b->position != w->end ||
                          w->end - w->start + b->validBytes > c->bufferSize)) {
      if (flushGather(c) < 0) return -1;
      w = &c->write[c->currentWrite];
    }
    if (w->blocks == 0) {
      w->file = f;
      w->start = w->end = b->position;
    }
    copyOut(w->bytes + (w->end - w->start), b);
    w->end += b->validBytes;
    w->blocks++;
    // A short block ends what can follow it; a full buffer goes now.
    if (b->validBytes < c->blockSize || w->end - w->start >= c->bufferSize) return flushGather(c);
    return 0;
  }
  if (delayed) {
    CacheBlock* s = takeSpare(c);
    copyOut(s->bytes, b);
    storeRelease(s->spareBusy, 1);
    const int rc = file4writeDelay(f, b->position, s->bytes, b->validBytes, spareDone, s);
    if (rc < 0) storeRelease(s->spareBusy, 0);
    return rc < 0 ? rc : 0;
  }
  return file4writeDirect(f, b->position, b->bytes, b->validBytes, 1, 1) < 0 ? -1 : 0;
}

void freeBlock(Cache4* c, CacheBlock* b) {
  listRemove(listOf(c, b), b);
  hashRemove(c, b);
  b->changed = 0;
  b->validBytes = 0;
  b->weight = 0;
  b->list = onFreeList;
  listAppend(&c->freeList, b);
}

// ---- replacement ----

void markCandidates(Cache4* c, bool withCountdown) {
  for (int i = 0; i < listCount; i++) {
    BlockList* l = &c->lists[visitOrder[i]];
    if (withCountdown) {
      l->countdown = static_cast<char>(l->countdown - 1);
      if (l->countdown > 0) continue;
      l->countdown = static_cast<char>(i);
    }
    int k = l->count;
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

BlockList* listWithCandidate(Cache4* c) {
  for (int i : visitOrder) {
    if (c->lists[i].candidate != nullptr) return &c->lists[i];
  }
  return nullptr;
}

BlockList* chooseList(Cache4* c) {
  BlockList* l = listWithCandidate(c);
  if (l != nullptr) return l;
  markCandidates(c, true);
  if ((l = listWithCandidate(c)) != nullptr) return l;
  markCandidates(c, false);
  if ((l = listWithCandidate(c)) != nullptr) return l;
  const int a = c->lists[listData].count;
  const int b = c->lists[listOther].count;
  const int m = (a + c->lists[listIndex].count + b) / 3;
  if (m < 1) return c->lists[listDataKeep].count > 0 ? &c->lists[listDataKeep] : &c->lists[listIndexKeep];
  if (m >= b) return m < a ? &c->lists[listData] : &c->lists[listIndex];
  return &c->lists[listOther];
}

// A block for f at `position`, entered in its hash bucket and list, holding
// nothing yet; null after a report.
CacheBlock* takeBlock(Cache4* c, File4* f, std::uint32_t position) {
  CacheBlock* b = c->freeList.oldest;
  if (b != nullptr) {
    listRemove(&c->freeList, b);
  } else {
    BlockList* l = chooseList(c);
    b = l->oldest;
    if (b == nullptr) {
      error4raise(nullptr, e4corrupt, ext4::cacheCorrupt);
      return nullptr;
    }
    if (l->candidate == b) l->candidate = nullptr;
    if (b->changed && writeBlock(c, b, true) < 0) return nullptr;
    listRemove(l, b);
    hashRemove(c, b);
  }
  b->changed = 0;
  b->validBytes = 0;
  b->weight = 0;
  b->list = firstListOf(f);
  hashAdd(c, b, f, position);
  listAppend(&c->lists[b->list], b);
  b->tick = c->tick;
  if (++c->tick == 0) resetTicks(c);
  advanceClock(c);
  b->stamp = c->clock;
  return b;
}

// Only the table header block of an owned data file is promoted; index
// files are registered without an owner.
void promote(Cache4* c, CacheBlock* b) {
  const File4* f = b->file;
  if (f->cacheOwner == nullptr || f->cacheFileType != cache4data || b->position != 0) return;
  listRemove(&c->lists[b->list], b);
  b->list = listDataKeep;
  listAppend(&c->lists[listDataKeep], b);
}

// Fills a block from the disk (a fresh one, or one without changes); false
// after a failed read, and the block has then left the cache: kept, it
// would serve bytes never read and could be written back over the file.
bool fill(Cache4* c, CacheBlock* b) {
  assert(!b->changed);
  File4* f = b->file;
  if (settleGather(c, f, b->position, b->position + c->blockSize) < 0) {
    freeBlock(c, b);
    return false;
  }
  std::uint32_t want = c->blockSize;
  const bool held = heldWrites(f) && !lengthIsFailed(f->cachedLength);
  if (held) {
    want = f->cachedLength <= b->position ? 0
                                          : static_cast<std::uint32_t>(
                                                std::min<std::uint64_t>(want, f->cachedLength - b->position));
  }
  const int before = f->context->currentError;
  const std::uint32_t got = want == 0 ? 0 : file4readDirect(f, b->position, b->bytes, want);
  if (got > want || (f->context->currentError < 0 && before >= 0)) {
    freeBlock(c, b);
    return false;
  }
  b->validBytes = got;
  // Held writes beyond the disk's end: the bytes between read as zeros.
  if (held && b->validBytes < want) {
    std::memset(b->bytes + b->validBytes, 0, want - b->validBytes);
    b->validBytes = want;
  }
  return true;
}

// Reads the blocks from `position` on in transfers of up to one buffer into
// the work buffer, entering those not cached, from the last backwards.
void readAhead(Cache4* c, File4* f, std::uint32_t position, std::uint32_t blocks) {
  while (blocks > 0) {
    const std::uint32_t n =
        std::min<std::uint32_t>({blocks, static_cast<std::uint32_t>(c->blocksPerBuffer), 64u});
    // Blocks cached now hold newer bytes than the disk; one of them may be
    // written back and let go while the others are entered, and must then
    // not come back with what the disk held before.
    std::uint64_t cachedNow = 0;
    for (std::uint32_t i = 0; i < n; i++) {
      if (find(c, f, position + (i << c->blockShift)) != nullptr) cachedNow |= 1ull << i;
    }
    if (settleGather(c, f, position, position + n * c->blockSize) < 0) return;
    std::uint32_t want = n * c->blockSize;
    const bool held = heldWrites(f) && !lengthIsFailed(f->cachedLength);
    if (held) {
      if (f->cachedLength <= position) return;
      want = static_cast<std::uint32_t>(std::min<std::uint64_t>(want, f->cachedLength - position));
    }
    std::uint32_t got = file4readDirect(f, position, c->workBuffer, want);
    if (got > want || f->context->currentError < 0) return;
    if (held && got < want) {
      std::memset(c->workBuffer + got, 0, want - got);
      got = want;
    }
    const std::uint32_t full = (got + c->blockSize - 1) >> c->blockShift;
    for (std::uint32_t i = full; i-- > 0;) {
      const std::uint32_t at = position + (i << c->blockShift);
      CacheBlock* b = find(c, f, at);
      if (b != nullptr) {
        touch(c, b);
        continue;
      }
      if (cachedNow & (1ull << i)) continue;
      b = takeBlock(c, f, at);
      if (b == nullptr) return;
      const std::uint32_t valid = std::min(c->blockSize, got - (i << c->blockShift));
      std::memcpy(b->bytes, c->workBuffer + (i << c->blockShift), valid);
      b->validBytes = valid;
      promote(c, b);
      touch(c, b);
    }
    if (got < n * c->blockSize) return;
    blocks -= n;
    position += n * c->blockSize;
  }
}

Cache4* cacheOf(const File4* f) { return f->context->cache; }

int largestPowerOfTwo(long n) {
  int p = 1;
  while (static_cast<long>(p) * 2 <= n) p *= 2;
  return p;
}

void releaseMemory(Code4* c4, Cache4* c, int buffers) {
  for (int i = 0; i < buffers; i++) std::free(c->buffers[i]);
  std::free(c->buffers);
  std::free(c->hash);
  std::free(c->records);
  std::free(c->workBuffer);
  std::free(c->write[0].bytes);
  std::free(c->write[1].bytes);
  std::free(c->spareBuffer);
  if (c->spareGuard != nullptr) os::criticalDelete(c->spareGuard);
  std::free(c);
  c4->cache = nullptr;
}

// Allocates the cache for up to `want` buffers; the number obtained, or -1
// when even the fixed parts cannot be had.
int allocate(Code4* c4, Cache4* c, int want) {
  const std::size_t hashSize = 2 * static_cast<std::size_t>(largestPowerOfTwo(
                                       static_cast<long>(c->blocksPerBuffer) * want));
  c->buffers = static_cast<char**>(std::calloc(static_cast<std::size_t>(want), sizeof(char*)));
  c->hash = static_cast<CacheBlock**>(std::calloc(hashSize, sizeof(CacheBlock*)));
  c->records = static_cast<CacheBlock*>(
      std::calloc(static_cast<std::size_t>(want + 2) * static_cast<std::size_t>(c->blocksPerBuffer), sizeof(CacheBlock)));
  c->workBuffer = static_cast<char*>(std::malloc(c->bufferSize));
  for (WriteBuffer& w : c->write) {
    w.bytes = static_cast<char*>(std::malloc(c->bufferSize));
    w.capacity = c->bufferSize;
  }
  c->spareBuffer = static_cast<char*>(std::malloc(c->bufferSize));
  c->spareGuard = os::criticalCreate();
  if (c->buffers == nullptr || c->hash == nullptr || c->records == nullptr || c->workBuffer == nullptr ||
      c->write[0].bytes == nullptr || c->write[1].bytes == nullptr || c->spareBuffer == nullptr) {
    return -1;
  }
  (void)c4;
  int got = 0;
  while (got < want) {
    c->buffers[got] = static_cast<char*>(std::malloc(c->bufferSize));
    if (c->buffers[got] == nullptr) break;
    got++;
  }
  // Spare blocks sit behind the last block records.
  CacheBlock* spares = c->records + static_cast<std::ptrdiff_t>(want) * c->blocksPerBuffer;
  for (int i = 0; i < c->blocksPerBuffer; i++) {
    spares[i].bytes = c->spareBuffer + static_cast<std::size_t>(i) * c->blockSize;
    spares[i].list = onSpareList;
    listAppend(&c->spareList, &spares[i]);
  }
  for (int i = 0; i < got; i++) {
    for (int j = 0; j < c->blocksPerBuffer; j++) {
      CacheBlock* b = c->records + static_cast<std::ptrdiff_t>(i) * c->blocksPerBuffer + j;
      b->bytes = c->buffers[i] + static_cast<std::size_t>(j) * c->blockSize;
      b->list = onFreeList;
      listAppend(&c->freeList, b);
    }
  }
  return got;
}

void registerRunning(Cache4* c, File4* f) {
  f->cachedLength = lengthFailed;
  f->cached = 1;
  if (f->cacheWriteAllowed && f->shareMode == 1) {
    f->cacheWritesHeld = 1;
    f->cachedLength = file4len(f);
  }
  if (f->cacheHashBase == -1) giveHashBase(c, f, lengthIsFailed(f->cachedLength) ? 0 : file4len(f));
}

}  // namespace

bool code4cacheRuns(const Code4* c4) { return c4 != nullptr && c4->cache != nullptr; }

std::uint32_t cache4blockSize(const Code4* c4) {
  return c4->cache != nullptr ? c4->cache->blockSize : static_cast<std::uint32_t>(c4->cacheBlockSize);
}

Cache4Sizes cache4sizes(const Code4* c4) {
  const Cache4* c = c4->cache;
  if (c == nullptr) return {};
  return {c->blockSize, c->bufferSize, c->bufferCount, c->blockCount, c->hashSize, c->clockStep};
}

int code4optStart(Code4* c4) {
  if (c4 == nullptr) return error4raise(nullptr, e4parmNull, ext4::code4optStart);
  if (c4->currentError < 0) return -1;
  if (c4->cache != nullptr) return 0;

  std::uint32_t blockSize = c4->cacheBlockSize > 0 ? static_cast<std::uint32_t>(c4->cacheBlockSize) : sectorSize;
  if (blockSize < sectorSize) {
    blockSize = sectorSize;
  } else {
    blockSize -= blockSize % sectorSize;
    c4->seqBufferSize -= c4->seqBufferSize % static_cast<int>(blockSize);
  }
  if (c4->seqBufferSize < static_cast<int>(blockSize)) c4->seqBufferSize = static_cast<int>(blockSize);
  c4->cacheBlockSize = static_cast<int>(blockSize);
  std::uint32_t bufferSize = blockSize * (static_cast<std::uint32_t>(c4->seqBufferSize) / blockSize);
  long n = c4->cacheMemSize / static_cast<long>(bufferSize - 2);
  while (n < 8) {
    bufferSize -= blockSize;
    if (bufferSize == 0) return -1;
    n = c4->cacheMemSize / static_cast<long>(bufferSize > 2 ? bufferSize - 2 : 1);
  }

  int want = static_cast<int>(n - 4);
  for (;;) {
    auto* c = static_cast<Cache4*>(std::calloc(1, sizeof(Cache4)));
    if (c == nullptr) return -1;
    c->blockSize = blockSize;
    c->bufferSize = bufferSize;
    c->blocksPerBuffer = static_cast<int>(bufferSize / blockSize);
    for (std::uint32_t s = blockSize; s > 1; s >>= 1) c->blockShift++;
    const int got = allocate(c4, c, want);
    if (got <= 0) {
      releaseMemory(c4, c, got < 0 ? 0 : 0);
      return -1;
    }
    if (got < 4) {
      releaseMemory(c4, c, got);
      want = 4;
      bufferSize = (bufferSize / 2) - (bufferSize / 2) % blockSize;
      if (bufferSize == 0) return -1;
      continue;
    }
    c->bufferCount = got;
    c->blockCount = got * c->blocksPerBuffer;
    c->hashSize = 2 * static_cast<std::uint32_t>(largestPowerOfTwo(c->blockCount));
    c->hashMask = c->hashSize - 1;
    c->clockStep = std::max<std::uint32_t>(2, static_cast<std::uint32_t>(c->blockCount / 100));
    const double count = c->blockCount;
    const struct { double minCount, tickAge, stampAge; } tuning[listCount] = {
        {0.05, 0.1, 0.1}, {0.05, 0.25, 0.25}, {0.05, 0.25, 0.25}, {0.1, 1, 1}, {0.15, 2, 2}};
    for (int i = 0; i < listCount; i++) {
      c->lists[i].minCount = static_cast<short>(tuning[i].minCount * count);
      c->lists[i].tickAge = static_cast<int>(tuning[i].tickAge * count);
      c->lists[i].stampAge = static_cast<int>(tuning[i].stampAge * count);
    }
    c4->cache = c;
    c4->cacheStarted = 1;
    break;
  }
  for (Link4* l = l4first(&c4->cacheFiles); l != nullptr; l = l4next(&c4->cacheFiles, l)) {
    File4* f = l4owner<File4>(l, offsetof(File4, cacheLink));
    if (file4len(f) >= (1ull << 32)) continue;
    registerRunning(c4->cache, f);
    if (f->cacheFileType == cache4data) {
      f->cacheReadRatio = std::min(1.0, static_cast<double>(f->cacheReadHint) / c4->cache->blockSize);
    }
  }
  return 0;
}

int code4optSuspend(Code4* c4) {
  if (c4 == nullptr) return error4raise(nullptr, e4parmNull, ext4::code4optSuspend);
  Cache4* c = c4->cache;
  if (c == nullptr) return 0;
  const int remembered = c4->currentError;
  c4->currentError = 0;
  int failed = 0;
  for (Link4* l = l4first(&c4->cacheFiles); l != nullptr; l = l4next(&c4->cacheFiles, l)) {
    File4* f = l4owner<File4>(l, offsetof(File4, cacheLink));
    if (f->cached && cache4writeBack(f, 1) < 0) failed = 1;
    f->cached = 0;
    f->cacheWritesHeld = 0;
    f->cachedLength = lengthFailed;
  }
  if (flushGather(c) < 0) failed = 1;
  waitIdle(c->write[0].busy);
  waitIdle(c->write[1].busy);
  for (CacheBlock* s = c->spareList.oldest; s != nullptr; s = s->next) waitIdle(s->spareBusy);
  c4->cacheStarted = 0;
  c4->cacheNoAutoStart = 1;
  releaseMemory(c4, c, c->bufferCount);
  if (remembered != 0) c4->currentError = remembered;
  return failed ? error4raise(c4, e4optSuspend, ext4::code4optSuspend) : 0;
}

int file4optimizeWrite(File4* f, int writeFlag) {
  if (f == nullptr || writeFlag < -1 || writeFlag > 1) return error4raise(nullptr, e4parm, ext4::file4optimizeWrite);
  char allowed = static_cast<char>(writeFlag == 1 || (writeFlag == -1 && f->shareMode == 1));
  if (allowed == f->cacheWriteAllowed && writeFlag != 0) return 0;
  int rc = 0;
  if (!allowed && f->cached) rc = cache4writeBack(f, 1);
  f->cacheWriteAllowed = allowed;
  if (!allowed) {
    // Everything is on the disk now: the disk's length is the length.
    f->cacheWritesHeld = 0;
    f->cachedLength = lengthFailed;
  } else if (f->cached && f->shareMode == 1 && !f->cacheWritesHeld) {
    f->cacheWritesHeld = 1;
    f->cachedLength = file4len(f);
  }
  return rc < 0 ? rc : 0;
}

int file4optimize(File4* f, int optFlag, int fileType, long expectedReadSize, void* owner) {
  if (f == nullptr || optFlag < -1 || optFlag > 1 || fileType < 0 || fileType > 3) {
    return error4raise(nullptr, e4parm, ext4::file4optimize);
  }
  if (f->isLarge) return 0;
  Code4* c4 = f->context;
  f->cacheOwner = owner;
  if (optFlag == -1) optFlag = (f->shareMode == 1 || f->shareMode == 2 || f->readOnly) ? 1 : 0;
  const bool registered = f->cacheFileType != 0;
  if (optFlag == 1) {
    if (registered && (f->cached || c4->cache == nullptr)) return 0;
    if (!registered) {
      f->cacheHashBase = -1;
      l4add(&c4->cacheFiles, &f->cacheLink);
    }
    f->cacheFileType = static_cast<char>(fileType == 0 ? cache4other : fileType);
    file4optimizeWrite(f, c4->writeCachePolicy);
    if (c4->cache != nullptr) registerRunning(c4->cache, f);
    if (f->cacheFileType == cache4data) {
      f->cacheReadRatio = std::min(1.0, static_cast<double>(expectedReadSize) / cache4blockSize(c4));
    }
    return 0;
  }
  if (!registered) return 0;
  int rc = file4optimizeWrite(f, 0);
  if (f->cached && cache4writeBack(f, 1) < 0) rc = -1;
  l4remove(&c4->cacheFiles, &f->cacheLink);
  f->cacheFileType = 0;
  f->cached = 0;
  f->cacheWritesHeld = 0;
  f->cachedLength = lengthFailed;
  if (rc < 0) return error4raiseText(c4, e4optFlush, ext4::file4optimize, f->name);
  return 0;
}

std::uint32_t cache4read(File4* f, std::uint32_t position, void* buffer, std::uint32_t length) {
  Cache4* c = cacheOf(f);
  assert(c != nullptr && f->cached);
  auto* out = static_cast<char*>(buffer);
  const std::uint64_t most = static_cast<std::uint64_t>(c->blockSize) * static_cast<std::uint32_t>(c->blockCount - 1);
  std::uint32_t done = 0;
  bool first = true;
  while (done < length) {
    const std::uint32_t at = position + done;
    const std::uint32_t blockPos = at & ~(c->blockSize - 1);
    const std::uint32_t offset = at - blockPos;
    CacheBlock* b = find(c, f, blockPos);
    if (b == nullptr) {
      if (!f->onDisk) break;
      const std::uint32_t left = length - done;
      // A data file with an owner is read a whole buffer at a time.
      const bool wholeBuffer = f->cacheOwner != nullptr && f->cacheFileType == cache4data;
      if (!f->context->cacheRefresh &&
          (wholeBuffer || (first && offset + left > c->blockSize && find(c, f, blockPos + c->blockSize) == nullptr))) {
        std::uint64_t need = std::min<std::uint64_t>(offset + left, most);
        if (wholeBuffer) need = std::max<std::uint64_t>(need, c->bufferSize - c->blockSize);
        readAhead(c, f, blockPos, static_cast<std::uint32_t>(need / c->blockSize + 1));
        if (f->context->currentError < 0) return length + 1;
        b = find(c, f, blockPos);
      }
      if (b == nullptr) {
        b = takeBlock(c, f, blockPos);
        if (b == nullptr || !fill(c, b)) return length + 1;
        if (b->validBytes == 0) {
          // Wholly beyond the end: kept, it would hide bytes written later.
          freeBlock(c, b);
          break;
        }
        promote(c, b);
      }
    } else if (f->context->cacheRefresh && !b->changed && f->shareMode == 0 && !heldWrites(f)) {
      if (!fill(c, b)) return length + 1;
    }
    first = false;
    touch(c, b);
    if (offset >= b->validBytes) break;
    const std::uint32_t n = std::min(b->validBytes - offset, length - done);
    std::memcpy(out + done, b->bytes + offset, n);
    done += n;
    if (b->validBytes < c->blockSize) break;
  }
  return done;
}

std::uint32_t cache4write(File4* f, std::uint32_t position, const void* bytes, std::uint32_t length, int hold) {
  Cache4* c = cacheOf(f);
  assert(c != nullptr && f->cached);
  if (hold && f->readAheadUsed) file4readAheadUpdate(f, position, length, bytes, 1);
  const auto* in = static_cast<const char*>(bytes);
  // Gathered bytes of this range must not land over the new ones later.
  if (!hold && settleGather(c, f, position, position + length) < 0) return 0;
  const std::uint64_t fileLength =
      heldWrites(f) && !lengthIsFailed(f->cachedLength) ? f->cachedLength : file4len(f);
  if (lengthIsFailed(fileLength)) return 0;
  // A block that ends the file short and that the write passes by reads
  // zeros up to where the write starts.
  if (position > fileLength) {
    const std::uint32_t oldEnd = static_cast<std::uint32_t>(fileLength);
    CacheBlock* last = find(c, f, oldEnd & ~(c->blockSize - 1));
    if (last != nullptr && last->validBytes < c->blockSize) {
      const std::uint32_t grown = std::min(c->blockSize, position - last->position);
      if (grown > last->validBytes) {
        std::memset(last->bytes + last->validBytes, 0, grown - last->validBytes);
        last->validBytes = grown;
      }
    }
  }
  // Every block of the range is found or taken before any byte is copied,
  // so what the replacement writes back meanwhile holds none of the new
  // bytes: a record goes to the disk whole or not at all.
  const auto blockFor = [&](std::uint32_t at, std::uint32_t n) -> CacheBlock* {
    const std::uint32_t blockPos = at & ~(c->blockSize - 1);
    CacheBlock* b = find(c, f, blockPos);
    if (b == nullptr) {
      b = takeBlock(c, f, blockPos);
      if (b == nullptr) return nullptr;
      if (n < c->blockSize && blockPos < fileLength && f->onDisk && !fill(c, b)) return nullptr;
      promote(c, b);
    }
    return b;
  };
  if (length > c->blockSize - (position & (c->blockSize - 1))) {
    for (std::uint32_t at = position; at < position + length; at = (at & ~(c->blockSize - 1)) + c->blockSize) {
      if (blockFor(at, std::min(c->blockSize - (at & (c->blockSize - 1)), position + length - at)) == nullptr) {
        return 0;
      }
    }
  }
  std::uint32_t done = 0;
  while (done < length) {
    const std::uint32_t at = position + done;
    const std::uint32_t blockPos = at & ~(c->blockSize - 1);
    const std::uint32_t offset = at - blockPos;
    const std::uint32_t n = std::min(c->blockSize - offset, length - done);
    CacheBlock* b = blockFor(at, n);
    if (b == nullptr) return done;
    if (offset > b->validBytes) std::memset(b->bytes + b->validBytes, 0, offset - b->validBytes);
    std::memcpy(b->bytes + offset, in + done, n);
    if (offset + n > b->validBytes) b->validBytes = offset + n;
    if (hold) b->changed = 1;
    touch(c, b);
    done += n;
  }
  if (heldWrites(f) && !lengthIsFailed(f->cachedLength) && position + length > f->cachedLength) {
    f->cachedLength = position + static_cast<std::uint64_t>(length);
  }
  return done;
}

int cache4writeBack(File4* f, int drop) {
  Cache4* c = cacheOf(f);
  if (c == nullptr || !f->cached) return 0;
  if (c->writingBack > 0) return 0;  // a flush inside the cache's own write
  int rc = 0;
  c->writingBack++;
  for (int i : visitOrder) {
    BlockList* l = &c->lists[i];
    for (CacheBlock* b = l->oldest; b != nullptr;) {
      CacheBlock* next = b->next;
      if (b->file == f) {
        if (b->changed && writeBlock(c, b, false) < 0) rc = -1;
        if (drop) freeBlock(c, b);
      }
      b = next;
    }
  }
  if (flushGather(c) < 0) rc = -1;
  if (f->cacheWritesHeld && !lengthIsFailed(f->cachedLength) && f->onDisk) {
    const int held = f->cached;
    f->cached = 0;  // the disk's own length, not the cached one
    if (file4len(f) != f->cachedLength && file4lenSet(f, f->cachedLength) < 0) rc = -1;
    f->cached = held;
  }
  c->writingBack--;
  return rc;
}

void cache4dropBeyond(File4* f, std::uint32_t newLength) {
  Cache4* c = cacheOf(f);
  if (c == nullptr || !f->cached) return;
  for (int i : visitOrder) {
    for (CacheBlock* b = c->lists[i].oldest; b != nullptr;) {
      CacheBlock* next = b->next;
      if (b->file == f) {
        if (b->position >= newLength) {
          freeBlock(c, b);
        } else if (b->position + b->validBytes > newLength) {
          b->validBytes = newLength - b->position;
        } else if (b->validBytes < c->blockSize) {
          // A longer file reads zeros where it grew.
          const std::uint32_t grown = std::min(c->blockSize, newLength - b->position);
          std::memset(b->bytes + b->validBytes, 0, grown - b->validBytes);
          b->validBytes = grown;
        }
      }
      b = next;
    }
  }
  if (heldWrites(f) && !lengthIsFailed(f->cachedLength)) f->cachedLength = newLength;
}

bool cache4holds(File4* f, std::uint32_t position) {
  Cache4* c = cacheOf(f);
  return c != nullptr && f->cached && find(c, f, position & ~(c->blockSize - 1)) != nullptr;
}

int cache4settleGathered(File4* f, std::uint32_t start, std::uint32_t end) {
  Cache4* c = cacheOf(f);
  if (c == nullptr || !f->cached) return 0;
  return settleGather(c, f, start, end) < 0 ? -1 : 0;
}

void cache4enterClean(File4* f, std::uint32_t position, const void* bytes, std::uint32_t length) {
  Cache4* c = cacheOf(f);
  if (c == nullptr || !f->cached || length > c->blockSize) return;
  if (find(c, f, position) != nullptr) return;
  CacheBlock* b = takeBlock(c, f, position);
  if (b == nullptr) return;
  std::memcpy(b->bytes, bytes, length);
  b->validBytes = length;
  touch(c, b);
}

}  // namespace tessaly
