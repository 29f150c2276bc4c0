#include "file/queued4.h"

#include <cassert>
#include <cstring>

#include "context/atomic4.h"
#include "context/code4.h"
#include "context/error4.h"
#include "file/ahead4.h"
#include "file/worker4.h"

namespace tessaly {
namespace {

bool simpleRange(std::uint64_t position, std::uint32_t length) {
  return high32(position) == 0 && position + length <= 0xFFFFFFFFull + 1;
}

// Reads a range no queued write overlaps from the disk. `end` is the
// furthest end of the queued writes: the bytes short of the disk's end up
// to it read as zeros, since a write further on extends the file.
std::uint32_t readBeside(File4* f, std::uint64_t position, char* buffer, std::uint32_t length, std::uint64_t end) {
  std::uint32_t n = file4readLow(f, position, buffer, length);
  if (n < length && f->context->currentError >= 0 && end > position + n) {
    const std::uint64_t upTo = end < position + length ? end : position + length;
    std::memset(buffer + n, 0, static_cast<std::size_t>(upTo - (position + n)));
    n = static_cast<std::uint32_t>(upTo - position);
  }
  return n;
}

// Reads [position, position + length) as the disk will hold it once every
// queued write is made. Queued writes not yet done never overlap one
// another (each was settled against the older ones when it was queued), so
// the first one found decides its part and the rest is read around it.
// Done ones are skipped: their bytes are on the disk, and the requester may
// already have reused their buffers. Entered with the file's guard held and
// its queued writes held still.
//
// The write-behind worker writes without the guard, so a queued write may
// reach the disk (and turn done) while the disk is read here: the furthest
// end of the queued writes is therefore taken before the disk is read. A
// write counted then that lands meanwhile does not overlap the range (it
// would have been the hit), so the bytes up to it are zeros either way; one
// done before it was taken is in the disk's size.
std::uint32_t readOverQueued(const QueuedWrites4* held, std::uint64_t position, char* buffer, std::uint32_t length) {
  if (length == 0) return 0;
  File4* f = held->file;
  WriteBehindRequest* hit = worker4firstOverlapping(held, position, length);
  if (hit == nullptr) return readBeside(f, position, buffer, length, worker4furthestEnd(held));
  const std::uint32_t before = hit->position > position ? static_cast<std::uint32_t>(hit->position - position) : 0;
  const std::uint64_t offsetInWrite = hit->position <= position ? position - hit->position : 0;
  std::uint64_t n = length - before;
  if (hit->length - offsetInWrite < n) n = hit->length - offsetInWrite;
  if (before > 0) {
    // Whatever lies before the queued write is there, or reads as zeros
    // (the write extends the file past it).
    std::uint32_t got = readOverQueued(held, position, buffer, before);
    if (got < before) {
      if (f->context->currentError < 0) return got;
      std::memset(buffer + got, 0, before - got);
    }
  }
  std::memcpy(buffer + before, static_cast<const char*>(hit->bytes) + offsetInWrite, static_cast<std::size_t>(n));
  std::uint32_t total = before + static_cast<std::uint32_t>(n);
  if (total < length) total += readOverQueued(held, position + total, buffer + total, length - total);
  return total;
}

// Reads the range from the disk with the file's queued writes laid over
// it. Entered with the file's guard held, so nothing reaches the disk
// halfway through a read of the queue.
std::uint32_t readPending(File4* f, std::uint64_t position, char* buffer, std::uint32_t length) {
  QueuedWrites4 held{};
  if (!worker4holdWrites(f, &held)) return file4readLow(f, position, buffer, length);
  if (worker4firstOverlapping(&held, position, length) == nullptr) {
    // Nothing queued lies over the range, and nothing is queued for the
    // file while its reader is here (its writes are queued by the thread
    // that reads it, or were all queued before): the disk is read without
    // keeping the worker waiting. Writes done meanwhile lie beside it.
    const std::uint64_t end = worker4furthestEnd(&held);
    worker4releaseWrites(&held);
    return readBeside(f, position, buffer, length, end);
  }
  const std::uint32_t n = readOverQueued(&held, position, buffer, length);
  worker4releaseWrites(&held);
  return n;
}

}  // namespace

std::uint32_t file4readDirect(File4* f, std::uint64_t position, void* buffer, std::uint32_t length) {
  if (!f->onDisk) return 0;  // a memory-only file out of the cache is empty
  // The file's own read-ahead block, when it covers the whole transfer.
  if (!f->isLarge && simpleRange(position, length) && file4readAheadBlockServe(f, position, buffer, length)) {
    return length;
  }
  // Queued writes are laid over the disk's bytes under the guard, so
  // nothing reaches the disk halfway through.
  os::criticalEnter(f->guard);
  const std::uint32_t n = readPending(f, position, static_cast<char*>(buffer), length);
  os::criticalLeave(f->guard);
  if (!f->isLarge && loadAcquire(f->readAheadUsed)) file4readAheadUpdate(f, position, n, buffer, 0);
  return n;
}

std::uint64_t queued4length(File4* f) {
  // Queued writes past the disk's end make the file longer already. Their
  // end is taken first: one that reaches the disk meanwhile is then in the
  // size.
  std::uint64_t queuedEnd = 0;
  QueuedWrites4 held{};
  if (worker4holdWrites(f, &held)) {
    queuedEnd = worker4furthestEnd(&held);
    worker4releaseWrites(&held);
  }
  const std::uint64_t size = file4sizeLow(f);
  if (lengthIsFailed(size)) return lengthFailed;
  return queuedEnd > size ? queuedEnd : size;
}

int queued4lengthRefused(File4* f, std::uint64_t newLength) {
  if (f == nullptr || lengthIsFailed(newLength)) return error4raise(nullptr, e4parmNull, ext4::file4lenSet);
  Code4* c4 = f->context;
  if (c4 == nullptr) return -1;
  if (c4->currentError > 0 && c4->currentError < 200) return -1;
  if (f->readOnly) return error4raise(c4, e4parm, ext4::lenSetReadOnly);
  return 0;
}

int queued4lengthPrepare(File4* f, std::uint64_t newLength) {
  assert(f->onDisk);
  const char large = high32(newLength) != 0 ? 1 : 0;
  worker4trimPending(f, newLength);
  if (large != f->isLarge && file4writeDelaySettle(f, 1) < 0) return -1;
  // A block read ahead past the new end would still serve the cut bytes.
  if (f->readAheadBuffer != nullptr && newLength < std::uint64_t{f->readAheadPos} + f->readAheadLen) {
    file4readAheadBlockDrop(f);
  }
  return 0;
}

int queued4lengthApply(File4* f, std::uint64_t newLength) {
  const char large = high32(newLength) != 0 ? 1 : 0;
  if (large != f->isLarge) f->isLarge = large;
  if (f->onDisk) return file4sizeSetLow(f, newLength);
  return 0;
}

int queued4lengthSet(File4* f, std::uint64_t newLength) {
  const int refused = queued4lengthRefused(f, newLength);
  if (refused != 0) return refused;
  assert(!f->cached);
  if (f->onDisk && queued4lengthPrepare(f, newLength) < 0) return -1;
  return queued4lengthApply(f, newLength);
}

}  // namespace tessaly
