#include "file/cache4gather.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>

#include "context/atomic4.h"
#include "context/copy4.h"
#include "context/error4.h"
#include "file/worker4.h"

namespace tessaly {
namespace {

void writeDone(WriteBehindRequest* r) { storeRelease(*static_cast<int*>(r->completionData), 0); }

void waitIdle(const int& busy) {
  waitFor(busy, [](int v) { return v == 0; });
}

// How far before `position` (down to `limit`) the cached blocks of f run
// without a gap.
std::uint32_t cachedFrom(const CacheBlocks4* c, File4* f, std::uint32_t position, std::uint32_t limit) {
  while (position > limit) {
    const std::uint32_t blockStart = (position - 1) & ~(c->blockSize - 1);
    const CacheBlock* b = blocks4find(c, f, blockStart);
    if (b == nullptr || b->validBytes < position - blockStart) break;
    position = std::max(blockStart, limit);
  }
  return position;
}

// How far after `position` (up to `limit`) the cached blocks of f run.
std::uint32_t cachedTo(const CacheBlocks4* c, File4* f, std::uint32_t position, std::uint32_t limit) {
  while (position < limit) {
    const std::uint32_t blockStart = position & ~(c->blockSize - 1);
    const CacheBlock* b = blocks4find(c, f, blockStart);
    if (b == nullptr || b->validBytes <= position - blockStart) break;
    position = std::min(blockStart + b->validBytes, limit);
  }
  return position;
}

void copyCached(const CacheBlocks4* c, File4* f, std::uint32_t position, char* out, std::uint32_t length) {
  while (length > 0) {
    const std::uint32_t blockStart = position & ~(c->blockSize - 1);
    const std::uint32_t n = std::min(length, blockStart + c->blockSize - position);
    const CacheBlock* b = blocks4find(c, f, blockStart);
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
int wholeRecords(const CacheBlocks4* c, WriteBuffer* w) {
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
    const CacheBlock* b = blocks4find(c, f, at);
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

// Whether changed block b can join the range gathered in w: it continues
// it, or lies close behind it with every byte between cached (those go
// along as the cache holds them), and the whole fits one buffer.
bool joins(const CacheBlocks4* c, const WriteBuffer* w, const CacheBlock* b, std::uint32_t bufferSize) {
  if (w->file != b->file || b->position < w->end) return false;
  if (b->position - w->start + b->validBytes > bufferSize) return false;
  return b->position == w->end || cachedTo(c, w->file, w->end, b->position) == b->position;
}

void spareDone(WriteBehindRequest* r) {
  auto* b = static_cast<CacheBlock*>(r->completionData);
  storeRelease(b->spareBusy, 0);
}

// Takes a spare block whose write is done, waiting for one when all are busy.
CacheBlock* takeSpare(CacheGather4* g) {
  for (;;) {
    os::criticalEnter(g->spareGuard);
    for (CacheBlock* s = g->spareList.oldest; s != nullptr; s = s->next) {
      if (loadAcquire(s->spareBusy) == 0) {
        os::criticalLeave(g->spareGuard);
        return s;
      }
    }
    os::criticalLeave(g->spareGuard);
    // All are with the worker, which writes them in turn: sleep until the
    // first is back.
    os::wordWait(&g->spareList.oldest->spareBusy, 1);
  }
}

// Copies a changed block into a buffer bound for the write-behind worker:
// past the caches when the worker runs, as the other processor writes it.
void copyOut(char* to, const CacheBlock* b) {
  const Code4* c4 = b->file->context;
  if (c4 != nullptr && worker4running(worker4writeBehind(c4))) {
    copy4stream(to, b->bytes, b->validBytes);
  } else {
    std::memcpy(to, b->bytes, b->validBytes);
  }
}

}  // namespace

int gather4flush(CacheGather4* g, CacheBlocks4* blocks) {
  WriteBuffer* w = &g->write[g->currentWrite];
  if (w->blocks == 0) return 0;
  // Without memory to widen it, the range still goes as it is.
  const int widened = wholeRecords(blocks, w);
  storeRelease(w->busy, 1);
  const int rc = file4writeDelay(w->file, w->start, w->bytes, w->end - w->start, writeDone, &w->busy);
  if (rc < 0) storeRelease(w->busy, 0);  // refused before it was queued
  w->blocks = 0;
  w->file = nullptr;
  g->currentWrite ^= 1;
  waitIdle(g->write[g->currentWrite].busy);
  return rc < 0 || widened < 0 ? -1 : 0;
}

int gather4writeBlock(CacheGather4* g, CacheBlocks4* blocks, CacheBlock* b, bool delayed) {
  assert(b->changed);
  File4* f = b->file;
  b->changed = 0;
  if (b->validBytes == 0) return 0;
  if (f->cacheFileType == cache4data) {
    WriteBuffer* w = &g->write[g->currentWrite];
    if (w->blocks > 0 && !joins(blocks, w, b, g->bufferSize)) {
      if (gather4flush(g, blocks) < 0) return -1;
      w = &g->write[g->currentWrite];
    }
    if (w->blocks == 0) {
      w->file = f;
      w->start = w->end = b->position;
    }
    if (b->position > w->end) {
      // The cached blocks between go along; changed ones need no write of
      // their own then.
      copyCached(blocks, f, w->end, w->bytes + (w->end - w->start), b->position - w->end);
      for (std::uint32_t at = w->end; at < b->position; at += blocks->blockSize) blocks4find(blocks, f, at)->changed = 0;
      w->end = b->position;
    }
    copyOut(w->bytes + (w->end - w->start), b);
    w->end += b->validBytes;
    w->blocks++;
    // A short block ends what can follow it; a full buffer goes now.
    if (b->validBytes < blocks->blockSize || w->end - w->start >= g->bufferSize) return gather4flush(g, blocks);
    return 0;
  }
  if (delayed) {
    CacheBlock* s = takeSpare(g);
    copyOut(s->bytes, b);
    storeRelease(s->spareBusy, 1);
    const int rc = file4writeDelay(f, b->position, s->bytes, b->validBytes, spareDone, s);
    if (rc < 0) storeRelease(s->spareBusy, 0);
    return rc < 0 ? rc : 0;
  }
  return file4writeDirect(f, b->position, b->bytes, b->validBytes, 1, 1) < 0 ? -1 : 0;
}

void gather4idle(CacheGather4* g) {
  waitIdle(g->write[0].busy);
  waitIdle(g->write[1].busy);
  for (CacheBlock* s = g->spareList.oldest; s != nullptr; s = s->next) waitIdle(s->spareBusy);
}

}  // namespace tessaly
