#include "file/cache4.h"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "context/code4.h"
#include "context/error4.h"
#include "context/mem4.h"
#include "file/name4.h"
#include "file/queued4.h"
#include "file/worker4.h"
#include "platform/platform.h"

namespace tessaly {

namespace {

constexpr std::uint32_t sectorSize = 512;  // what POSIX disks present

bool heldWrites(const File4* f) { return f->cacheWritesHeld && f->cacheWriteAllowed; }

Cache4* cacheOf(const File4* f) { return f->context->cache; }

bool running(const Cache4* c) { return c != nullptr && c->bufferCount != 0; }

// The file's length as the entry point tells it: the cached one while it
// is known, else the disk's with the queued writes.
std::uint64_t lengthOf(File4* f) {
  if (!f->onDisk) return lengthIsFailed(f->cachedLength) ? 0 : f->cachedLength;
  if (f->cached && !lengthIsFailed(f->cachedLength)) return f->cachedLength;
  return queued4length(f);
}

// A block for f at `position`, entered in its hash bucket and list, holding
// nothing yet; null after a report. The block it replaces is written back
// first when changed.
CacheBlock* takeBlock(Cache4* c, File4* f, std::uint32_t position) {
  BlockList* from = nullptr;
  CacheBlock* b = blocks4victim(&c->blocks, &from);
  if (b == nullptr) return nullptr;
  if (from != nullptr && b->changed && gather4writeBlock(&c->gather, &c->blocks, b, true) < 0) return nullptr;
  blocks4reuse(&c->blocks, b, from, f, position);
  return b;
}

// Fills a block from the disk (a fresh one, or one without changes); false
// after a failed read, and the block has then left the cache: kept, it
// would serve bytes never read and could be written back over the file.
bool fill(Cache4* c, CacheBlock* b) {
  assert(!b->changed);
  File4* f = b->file;
  const std::uint32_t blockSize = c->blocks.blockSize;
  if (gather4settle(&c->gather, &c->blocks, f, b->position, b->position + blockSize) < 0) {
    blocks4free(&c->blocks, b);
    return false;
  }
  std::uint32_t want = blockSize;
  const bool held = heldWrites(f) && !lengthIsFailed(f->cachedLength);
  if (held) {
    want = f->cachedLength <= b->position ? 0
                                          : static_cast<std::uint32_t>(
                                                std::min<std::uint64_t>(want, f->cachedLength - b->position));
  }
  const int before = f->context->currentError;
  const std::uint32_t got = want == 0 ? 0 : file4readDirect(f, b->position, b->bytes, want);
  if (got > want || (f->context->currentError < 0 && before >= 0)) {
    blocks4free(&c->blocks, b);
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
  CacheBlocks4* k = &c->blocks;
  while (blocks > 0) {
    const std::uint32_t n =
        std::min<std::uint32_t>({blocks, static_cast<std::uint32_t>(c->blocksPerBuffer), 64u});
    // Blocks cached now hold newer bytes than the disk; one of them may be
    // written back and let go while the others are entered, and must then
    // not come back with what the disk held before.
    std::uint64_t cachedNow = 0;
    for (std::uint32_t i = 0; i < n; i++) {
      if (blocks4find(k, f, position + (i << k->blockShift)) != nullptr) cachedNow |= 1ull << i;
    }
    if (gather4settle(&c->gather, k, f, position, position + n * k->blockSize) < 0) return;
    std::uint32_t want = n * k->blockSize;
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
    const std::uint32_t full = (got + k->blockSize - 1) >> k->blockShift;
    for (std::uint32_t i = full; i-- > 0;) {
      const std::uint32_t at = position + (i << k->blockShift);
      CacheBlock* b = blocks4find(k, f, at);
      if (b != nullptr) {
        blocks4touch(k, b);
        continue;
      }
      if (cachedNow & (1ull << i)) continue;
      b = takeBlock(c, f, at);
      if (b == nullptr) return;
      const std::uint32_t valid = std::min(k->blockSize, got - (i << k->blockShift));
      std::memcpy(b->bytes, c->workBuffer + (i << k->blockShift), valid);
      b->validBytes = valid;
      blocks4promote(k, b);
      blocks4touch(k, b);
    }
    if (got < n * k->blockSize) return;
    blocks -= n;
    position += n * k->blockSize;
  }
}

int largestPowerOfTwo(long n) {
  int p = 1;
  while (static_cast<long>(p) * 2 <= n) p *= 2;
  return p;
}

// Lets go of the memory of a running (or starting) cache with `buffers`
// buffers; the registered files stay.
void releaseMemory(Cache4* c, int buffers) {
  for (int i = 0; i < buffers; i++) std::free(c->buffers[i]);
  std::free(c->buffers);
  std::free(c->blocks.hash);
  std::free(c->blocks.records);
  std::free(c->workBuffer);
  std::free(c->gather.write[0].bytes);
  std::free(c->gather.write[1].bytes);
  std::free(c->gather.spareBuffer);
  if (c->gather.spareGuard != nullptr) os::criticalDelete(c->gather.spareGuard);
  c->blocks = CacheBlocks4{};
  c->gather = CacheGather4{};
  c->blocksPerBuffer = 0;
  c->bufferCount = 0;
  c->buffers = nullptr;
  c->workBuffer = nullptr;
}

// Allocates the cache for up to `want` buffers; the number obtained, or -1
// when even the fixed parts cannot be had.
int allocate(Cache4* c, int want) {
  const std::uint32_t bufferSize = c->gather.bufferSize;
  const std::size_t hashSize = 2 * static_cast<std::size_t>(largestPowerOfTwo(
                                       static_cast<long>(c->blocksPerBuffer) * want));
  c->buffers = static_cast<char**>(std::calloc(static_cast<std::size_t>(want), sizeof(char*)));
  c->blocks.hash = static_cast<CacheBlock**>(std::calloc(hashSize, sizeof(CacheBlock*)));
  c->blocks.records = static_cast<CacheBlock*>(
      std::calloc(static_cast<std::size_t>(want + 2) * static_cast<std::size_t>(c->blocksPerBuffer), sizeof(CacheBlock)));
  c->workBuffer = static_cast<char*>(std::malloc(bufferSize));
  for (WriteBuffer& w : c->gather.write) {
    w.bytes = static_cast<char*>(std::malloc(bufferSize));
    w.capacity = bufferSize;
  }
  c->gather.spareBuffer = static_cast<char*>(std::malloc(bufferSize));
  c->gather.spareGuard = os::criticalCreate();
  if (c->buffers == nullptr || c->blocks.hash == nullptr || c->blocks.records == nullptr ||
      c->workBuffer == nullptr || c->gather.write[0].bytes == nullptr || c->gather.write[1].bytes == nullptr ||
      c->gather.spareBuffer == nullptr) {
    return -1;
  }
  int got = 0;
  while (got < want) {
    c->buffers[got] = static_cast<char*>(std::malloc(bufferSize));
    if (c->buffers[got] == nullptr) break;
    got++;
  }
  // Spare blocks sit behind the last block records.
  CacheBlock* spares = c->blocks.records + static_cast<std::ptrdiff_t>(want) * c->blocksPerBuffer;
  for (int i = 0; i < c->blocksPerBuffer; i++) {
    spares[i].bytes = c->gather.spareBuffer + static_cast<std::size_t>(i) * c->blocks.blockSize;
    spares[i].list = onSpareList;
    blocks4append(&c->gather.spareList, &spares[i]);
  }
  for (int i = 0; i < got; i++) {
    for (int j = 0; j < c->blocksPerBuffer; j++) {
      CacheBlock* b = c->blocks.records + static_cast<std::ptrdiff_t>(i) * c->blocksPerBuffer + j;
      b->bytes = c->buffers[i] + static_cast<std::size_t>(j) * c->blocks.blockSize;
      b->list = onFreeList;
      blocks4append(&c->blocks.freeList, b);
    }
  }
  return got;
}

void registerRunning(Cache4* c, File4* f) {
  f->cachedLength = lengthFailed;
  f->cached = 1;
  if (f->cacheWriteAllowed && f->shareMode == 1) {
    f->cacheWritesHeld = 1;
    f->cachedLength = lengthOf(f);
  }
  if (f->cacheHashBase == -1) blocks4hashBase(&c->blocks, f, lengthIsFailed(f->cachedLength) ? 0 : lengthOf(f));
}

// A data file's expected reads against the cache's blocks.
void setReadRatio(File4* f, std::uint32_t blockSize) {
  f->cacheReadRatio = std::min(1.0, static_cast<double>(f->cacheReadHint) / blockSize);
}

}  // namespace

int cache4create(Code4* c4) {
  assert(c4->cache == nullptr);
  c4->cache = static_cast<Cache4*>(std::calloc(1, sizeof(Cache4)));
  return c4->cache == nullptr ? -1 : 0;
}

void cache4free(Code4* c4) {
  Cache4* c = c4->cache;
  if (c == nullptr) return;
  assert(!running(c));
  // A file its owner left open is let go, so that closing it later finds
  // nothing of the cache.
  while (Link4* l = l4first(&c->files)) {
    l4remove(&c->files, l);
    l4owner<File4>(l, offsetof(File4, cacheLink))->cacheFileType = 0;
  }
  std::free(c);
  c4->cache = nullptr;
}

bool code4cacheRuns(const Code4* c4) { return c4 != nullptr && running(c4->cache); }

std::uint32_t cache4blockSize(const Code4* c4) {
  return running(c4->cache) ? c4->cache->blocks.blockSize : static_cast<std::uint32_t>(c4->cacheBlockSize);
}

Cache4Sizes cache4sizes(const Code4* c4) {
  const Cache4* c = c4->cache;
  if (!running(c)) return {};
  return {c->blocks.blockSize, c->gather.bufferSize, c->bufferCount,
          c->blocks.blockCount, c->blocks.hashSize, c->blocks.clockStep};
}

int code4optStart(Code4* c4) {
  if (c4 == nullptr) return error4raise(nullptr, e4parmNull, ext4::code4optStart);
  if (c4->currentError < 0) return -1;
  Cache4* c = c4->cache;
  if (c == nullptr) return -1;  // a context torn down has no cache
  if (running(c)) return 0;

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
    c->blocks.blockSize = blockSize;
    c->gather.bufferSize = bufferSize;
    c->blocksPerBuffer = static_cast<int>(bufferSize / blockSize);
    for (std::uint32_t s = blockSize; s > 1; s >>= 1) c->blocks.blockShift++;
    const int got = allocate(c, want);
    if (got <= 0) {
      releaseMemory(c, std::max(got, 0));
      return -1;
    }
    if (got < 4) {
      releaseMemory(c, got);
      want = 4;
      bufferSize = (bufferSize / 2) - (bufferSize / 2) % blockSize;
      if (bufferSize == 0) return -1;
      continue;
    }
    c->bufferCount = got;
    CacheBlocks4* k = &c->blocks;
    k->blockCount = got * c->blocksPerBuffer;
    k->hashSize = 2 * static_cast<std::uint32_t>(largestPowerOfTwo(k->blockCount));
    k->hashMask = k->hashSize - 1;
    k->clockStep = std::max<std::uint32_t>(2, static_cast<std::uint32_t>(k->blockCount / 100));
    const double count = k->blockCount;
    const struct { double minCount, tickAge, stampAge; } tuning[listCount] = {
        {0.05, 0.1, 0.1}, {0.05, 0.25, 0.25}, {0.05, 0.25, 0.25}, {0.1, 1, 1}, {0.15, 2, 2}};
    for (int i = 0; i < listCount; i++) {
      k->lists[i].minCount = static_cast<short>(tuning[i].minCount * count);
      k->lists[i].tickAge = static_cast<int>(tuning[i].tickAge * count);
      k->lists[i].stampAge = static_cast<int>(tuning[i].stampAge * count);
    }
    break;
  }
  for (Link4* l = l4first(&c->files); l != nullptr; l = l4next(&c->files, l)) {
    File4* f = l4owner<File4>(l, offsetof(File4, cacheLink));
    if (lengthOf(f) >= (1ull << 32)) continue;
    registerRunning(c, f);
    if (f->cacheFileType == cache4data) setReadRatio(f, c->blocks.blockSize);
  }
  return 0;
}

void* cache4allocSuspended(Code4* c4, long size) {
  Cache4* c = c4->cache;
  if (!running(c) || c->writingBack > 0 || c4->cacheRefresh) return nullptr;
  if (code4optSuspend(c4) < 0) return nullptr;
  void* p = u4allocClear(size);
  code4optStart(c4);
  return p;
}

int code4optSuspend(Code4* c4) {
  if (c4 == nullptr) return error4raise(nullptr, e4parmNull, ext4::code4optSuspend);
  Cache4* c = c4->cache;
  if (!running(c)) return 0;
  const int remembered = c4->currentError;
  c4->currentError = 0;
  int failed = 0;
  for (Link4* l = l4first(&c->files); l != nullptr; l = l4next(&c->files, l)) {
    File4* f = l4owner<File4>(l, offsetof(File4, cacheLink));
    if (f->cached && !f->onDisk && lengthOf(f) != 0 && file4tempToDisk(f) < 0) failed = 1;
    if (f->cached && cache4writeBack(f, 1) < 0) failed = 1;
    f->cached = 0;
    f->cacheWritesHeld = 0;
    f->cachedLength = lengthFailed;
  }
  if (gather4flush(&c->gather, &c->blocks) < 0) failed = 1;
  gather4idle(&c->gather);
  releaseMemory(c, c->bufferCount);
  if (remembered != 0) c4->currentError = remembered;
  return failed ? error4raise(c4, e4optSuspend, ext4::code4optSuspend) : 0;
}

int file4optimizeWrite(File4* f, int writeFlag) {
  if (f == nullptr || writeFlag < -1 || writeFlag > 1) return error4raise(nullptr, e4parm, ext4::file4optimizeWrite);
  char allowed = static_cast<char>(writeFlag == 1 || (writeFlag == -1 && f->shareMode == 1));
  if (allowed == f->cacheWriteAllowed && writeFlag != 0) return 0;
  int rc = 0;
  // Writes no longer held go to the disk: a memory-only file needs its own.
  if (!allowed && !f->onDisk && lengthOf(f) != 0 && file4tempToDisk(f) < 0) return -1;
  if (!allowed && f->cached) rc = cache4writeBack(f, 1);
  f->cacheWriteAllowed = allowed;
  if (!allowed) {
    // Everything is on the disk now: the disk's length is the length.
    f->cacheWritesHeld = 0;
    f->cachedLength = lengthFailed;
  } else if (f->cached && f->shareMode == 1 && !f->cacheWritesHeld) {
    f->cacheWritesHeld = 1;
    f->cachedLength = lengthOf(f);
  }
  return rc < 0 ? rc : 0;
}

int file4optimize(File4* f, int optFlag, int fileType, long expectedReadSize, void* owner) {
  if (f == nullptr || optFlag < -1 || optFlag > 1 || fileType < 0 || fileType > 3) {
    return error4raise(nullptr, e4parm, ext4::file4optimize);
  }
  if (f->isLarge) return 0;
  Code4* c4 = f->context;
  Cache4* c = c4->cache;
  if (c == nullptr) return error4raise(nullptr, e4parm, ext4::file4optimize);  // a context torn down
  f->cacheOwner = owner;
  if (optFlag == -1) optFlag = (f->shareMode == 1 || f->shareMode == 2 || f->readOnly) ? 1 : 0;
  const bool registered = f->cacheFileType != 0;
  if (optFlag == 1) {
    if (registered && (f->cached || !running(c))) return 0;
    if (!registered) {
      f->cacheHashBase = -1;
      l4add(&c->files, &f->cacheLink);
    }
    f->cacheFileType = static_cast<char>(fileType == 0 ? cache4other : fileType);
    file4optimizeWrite(f, c4->writeCachePolicy);
    if (running(c)) registerRunning(c, f);
    if (f->cacheFileType == cache4data) {
      // Kept, so that a start of the cache works the ratio out again
      // against the block size it settles on.
      f->cacheReadHint = static_cast<int>(expectedReadSize);
      setReadRatio(f, cache4blockSize(c4));
    }
    return 0;
  }
  if (!registered) return 0;
  // A memory-only temporary file's bytes go to the disk as the cache lets
  // go of them (an empty one stays off the disk: at its close, nothing).
  if (f->cached && !f->onDisk && lengthOf(f) != 0 && file4tempToDisk(f) < 0) return -1;
  int rc = file4optimizeWrite(f, 0);
  if (f->cached && cache4writeBack(f, 1) < 0) rc = -1;
  l4remove(&c->files, &f->cacheLink);
  f->cacheFileType = 0;
  f->cached = 0;
  f->cacheWritesHeld = 0;
  f->cachedLength = lengthFailed;
  if (rc < 0) return error4raiseText(c4, e4optFlush, ext4::file4optimize, f->name);
  return 0;
}

std::uint32_t cache4read(File4* f, std::uint32_t position, void* buffer, std::uint32_t length) {
  Cache4* c = cacheOf(f);
  assert(running(c) && f->cached);
  assert(std::uint64_t{position} + length <= 0x7FFFFFFFull);
  CacheBlocks4* k = &c->blocks;
  auto* out = static_cast<char*>(buffer);
  const std::uint64_t most = static_cast<std::uint64_t>(k->blockSize) * static_cast<std::uint32_t>(k->blockCount - 1);
  std::uint32_t done = 0;
  bool first = true;
  while (done < length) {
    const std::uint32_t at = position + done;
    const std::uint32_t blockPos = at & ~(k->blockSize - 1);
    const std::uint32_t offset = at - blockPos;
    CacheBlock* b = blocks4find(k, f, blockPos);
    if (b == nullptr) {
      const std::uint32_t left = length - done;
      // A data file with an owner is read a whole buffer at a time. (A
      // memory-only file has nothing to read ahead: its blocks that are
      // not held were never written and read as zeros, below.)
      const bool wholeBuffer = f->cacheOwner != nullptr && f->cacheFileType == cache4data;
      if (f->onDisk && (wholeBuffer || (first && offset + left > k->blockSize &&
                                        blocks4find(k, f, blockPos + k->blockSize) == nullptr))) {
        std::uint64_t need = std::min<std::uint64_t>(offset + left, most);
        if (wholeBuffer) need = std::max<std::uint64_t>(need, c->gather.bufferSize - k->blockSize);
        readAhead(c, f, blockPos, static_cast<std::uint32_t>(need / k->blockSize + 1));
        if (f->context->currentError < 0) return length + 1;
        b = blocks4find(k, f, blockPos);
      }
      if (b == nullptr) {
        b = takeBlock(c, f, blockPos);
        if (b == nullptr || !fill(c, b)) return length + 1;
        if (b->validBytes == 0) {
          // Wholly beyond the end: kept, it would hide bytes written later.
          blocks4free(k, b);
          break;
        }
        blocks4promote(k, b);
      }
    }
    first = false;
    blocks4touch(k, b);
    if (offset >= b->validBytes) break;
    const std::uint32_t n = std::min(b->validBytes - offset, length - done);
    std::memcpy(out + done, b->bytes + offset, n);
    done += n;
    if (b->validBytes < k->blockSize) break;
  }
  return done;
}

std::uint32_t cache4write(File4* f, std::uint32_t position, const void* bytes, std::uint32_t length, int hold) {
  Cache4* c = cacheOf(f);
  assert(running(c) && f->cached);
  assert(std::uint64_t{position} + length <= 0x7FFFFFFFull);
  CacheBlocks4* k = &c->blocks;
  if (hold && f->readAheadUsed) file4readAheadUpdate(f, position, length, bytes, 1);
  const auto* in = static_cast<const char*>(bytes);
  // Gathered bytes of this range must not land over the new ones later.
  if (!hold && gather4settle(&c->gather, k, f, position, position + length) < 0) return 0;
  const std::uint64_t fileLength =
      heldWrites(f) && !lengthIsFailed(f->cachedLength) ? f->cachedLength : lengthOf(f);
  if (lengthIsFailed(fileLength)) return 0;
  // A block that ends the file short and that the write passes by reads
  // zeros up to where the write starts.
  if (position > fileLength) {
    const std::uint32_t oldEnd = static_cast<std::uint32_t>(fileLength);
    CacheBlock* last = blocks4find(k, f, oldEnd & ~(k->blockSize - 1));
    if (last != nullptr && last->validBytes < k->blockSize) {
      const std::uint32_t grown = std::min(k->blockSize, position - last->position);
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
    const std::uint32_t blockPos = at & ~(k->blockSize - 1);
    CacheBlock* b = blocks4find(k, f, blockPos);
    if (b == nullptr) {
      b = takeBlock(c, f, blockPos);
      if (b == nullptr) return nullptr;
      if (n < k->blockSize && blockPos < fileLength && !fill(c, b)) return nullptr;
      blocks4promote(k, b);
    }
    return b;
  };
  if (length > k->blockSize - (position & (k->blockSize - 1))) {
    for (std::uint32_t at = position; at < position + length; at = (at & ~(k->blockSize - 1)) + k->blockSize) {
      if (blockFor(at, std::min(k->blockSize - (at & (k->blockSize - 1)), position + length - at)) == nullptr) {
        return 0;
      }
    }
  }
  std::uint32_t done = 0;
  while (done < length) {
    const std::uint32_t at = position + done;
    const std::uint32_t blockPos = at & ~(k->blockSize - 1);
    const std::uint32_t offset = at - blockPos;
    const std::uint32_t n = std::min(k->blockSize - offset, length - done);
    CacheBlock* b = blockFor(at, n);
    if (b == nullptr) return done;
    if (offset > b->validBytes) std::memset(b->bytes + b->validBytes, 0, offset - b->validBytes);
    std::memcpy(b->bytes + offset, in + done, n);
    if (offset + n > b->validBytes) b->validBytes = offset + n;
    if (hold) b->changed = 1;
    blocks4touch(k, b);
    done += n;
  }
  if (heldWrites(f) && !lengthIsFailed(f->cachedLength) && position + length > f->cachedLength) {
    f->cachedLength = position + static_cast<std::uint64_t>(length);
  }
  return done;
}

int cache4writeBack(File4* f, int drop) {
  Cache4* c = cacheOf(f);
  if (!running(c) || !f->cached) return 0;
  if (c->writingBack > 0) return 0;  // a flush inside the cache's own write
  int rc = 0;
  c->writingBack++;
  for (int i : visitOrder) {
    BlockList* l = &c->blocks.lists[i];
    for (CacheBlock* b = l->oldest; b != nullptr;) {
      CacheBlock* next = b->next;
      if (b->file == f) {
        if (b->changed && gather4writeBlock(&c->gather, &c->blocks, b, false) < 0) rc = -1;
        if (drop) blocks4free(&c->blocks, b);
      }
      b = next;
    }
  }
  if (gather4flush(&c->gather, &c->blocks) < 0) rc = -1;
  if (f->cacheWritesHeld && !lengthIsFailed(f->cachedLength) && f->onDisk) {
    const int held = f->cached;
    f->cached = 0;  // the disk's own length, not the cached one
    if (lengthOf(f) != f->cachedLength && queued4lengthSet(f, f->cachedLength) < 0) rc = -1;
    f->cached = held;
  }
  c->writingBack--;
  return rc;
}

void cache4dropBeyond(File4* f, std::uint32_t newLength) {
  Cache4* c = cacheOf(f);
  if (!running(c) || !f->cached) return;
  const WriteBuffer* gathering = &c->gather.write[c->gather.currentWrite];
  assert(gathering->blocks == 0 || gathering->file != f);
  (void)gathering;
  CacheBlocks4* k = &c->blocks;
  for (int i : visitOrder) {
    for (CacheBlock* b = k->lists[i].oldest; b != nullptr;) {
      CacheBlock* next = b->next;
      if (b->file == f) {
        if (b->position >= newLength) {
          blocks4free(k, b);
        } else if (b->position + b->validBytes > newLength) {
          b->validBytes = newLength - b->position;
        } else if (b->validBytes < k->blockSize) {
          // A longer file reads zeros where it grew.
          const std::uint32_t grown = std::min(k->blockSize, newLength - b->position);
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
  return running(c) && f->cached && blocks4find(&c->blocks, f, position & ~(c->blocks.blockSize - 1)) != nullptr;
}

int cache4settleGathered(File4* f, std::uint32_t start, std::uint32_t end) {
  Cache4* c = cacheOf(f);
  if (!running(c) || !f->cached) return 0;
  return gather4settle(&c->gather, &c->blocks, f, start, end) < 0 ? -1 : 0;
}

void cache4enterClean(File4* f, std::uint32_t position, const void* bytes, std::uint32_t length) {
  Cache4* c = cacheOf(f);
  if (!running(c) || !f->cached || length > c->blocks.blockSize) return;
  if (blocks4find(&c->blocks, f, position) != nullptr) return;
  CacheBlock* b = takeBlock(c, f, position);
  if (b == nullptr) return;
  std::memcpy(b->bytes, bytes, length);
  b->validBytes = length;
  blocks4touch(&c->blocks, b);
}

}  // namespace tessaly
