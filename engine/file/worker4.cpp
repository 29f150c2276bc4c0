#include "file/worker4.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "context/atomic4.h"
#include "context/code4.h"
#include "context/copy4.h"
#include "context/error4.h"
#include "context/mem4.h"
#include "file/cache4.h"
#include "file/logflush4.h"
#include "platform/platform.h"

namespace tessaly {

namespace {

constexpr std::size_t workerStack = 5000;
constexpr std::uint64_t below4GiB = 0x100000000ull;

WriteBehindRequest* writeFromQueue(Link4* link) {
  return l4owner<WriteBehindRequest>(link, offsetof(WriteBehindRequest, queueLink));
}
WriteBehindRequest* writeFromFile(Link4* link) {
  return l4owner<WriteBehindRequest>(link, offsetof(WriteBehindRequest, fileLink));
}
ReadAheadRequest* readFromQueue(Link4* link) {
  return l4owner<ReadAheadRequest>(link, offsetof(ReadAheadRequest, queueLink));
}
ReadAheadRequest* readFromFile(Link4* link) {
  return l4owner<ReadAheadRequest>(link, offsetof(ReadAheadRequest, fileLink));
}

// The file's lists of requests, with their counts kept beside them.
void addPendingWrite(File4* f, WriteBehindRequest* q) {
  l4add(&f->pendingWrites, &q->fileLink);
  atomicIncrement(f->pendingWriteCount);
}
void removePendingWrite(WriteBehindRequest* q) {
  l4remove(&q->file->pendingWrites, &q->fileLink);
  atomicDecrement(q->file->pendingWriteCount);
}
void addPendingRead(File4* f, ReadAheadRequest* q) {
  l4add(&f->pendingReads, &q->fileLink);
  atomicIncrement(f->pendingReadCount);
}
void removePendingRead(ReadAheadRequest* q) {
  l4remove(&q->file->pendingReads, &q->fileLink);
  atomicDecrement(q->file->pendingReadCount);
}
bool noPendingWrites(const File4* f) { return loadAcquire(f->pendingWriteCount) == 0; }
bool noPendingReads(const File4* f) { return loadAcquire(f->pendingReadCount) == 0; }

bool overlaps(std::uint64_t aStart, std::uint64_t aLength, std::uint64_t bStart, std::uint64_t bLength) {
  return aStart + aLength > bStart && bStart + bLength > aStart;
}

// Waits out a transfer the worker is making; returns the state it ended in.
int waitWhileBusy(const int& state) {
  return waitFor(state, [](int v) { return v != request4busy; });
}

Worker4* writeWorker(File4* f) { return &f->context->writeBehind; }
Worker4* readWorker(File4* f) { return &f->context->readAhead; }

// Pools are created on first use; their units are cleared when taken.
template <typename Request>
Request* takeRequest(Worker4* w) {
  return static_cast<Request*>(mem4allocPool(&w->requestPool, nullptr, 10, sizeof(Request), 10, 0));
}

// Takes a still-queued write off both lists onto `taken`, under the
// write-behind critical section; from then on only the application thread
// sees it. The request's queue link carries it on `taken`.
void takeOff(Worker4* w, WriteBehindRequest* q, List4* taken) {
  l4remove(&w->queue, &q->queueLink);
  removePendingWrite(q);
  l4add(taken, &q->queueLink);
}

// Ends the writes taken off, oldest first, outside the critical section
// (a write takes the file's guard, which is never taken inside a queue's
// critical section): each is written now when writeIt says so (result 0
// otherwise: superseded or dropped), then its completion runs and it goes
// back to the pool. The writes are made without a flush: a flush settles
// the queue, and a write-through file is written through by the system.
// Returns the first failure of those writes (already reported: they are
// made on the application thread), 0 when none failed.
template <typename WriteIt>
int endTaken(Worker4* w, List4* taken, WriteIt writeIt) {
  int failure = 0;
  while (Link4* link = l4first(taken)) {
    l4remove(taken, link);
    WriteBehindRequest* q = writeFromQueue(link);
    q->result = writeIt(q) ? file4writeDirect(q->file, q->position, q->data, q->length, 0, 0) : 0;
    if (q->result < 0 && failure == 0) failure = q->result;
    storeRelease(q->state, request4done);
    if (q->completion != nullptr) q->completion(q);
    mem4freeDefault(w->requestPool, q);
  }
  return failure;
}

// The same for a queued read-ahead, ended in `state`. Entered with the
// read-ahead critical section held.
void endRead(Worker4* w, ReadAheadRequest* q, int state, int result) {
  q->result = result;
  storeRelease(q->state, state);
  l4remove(&w->queue, &q->queueLink);
  removePendingRead(q);
  if (q->completion != nullptr) q->completion(q);
  mem4freeDefault(w->requestPool, q);
}

// Takes the file's queued writes that `take` picks off the queue, under the
// write-behind critical section, then ends them outside it (see endTaken).
// `take` sees each request not yet known to be done and answers whether to
// take it. Returns how many were taken; `failure` gets the first failure of
// the writes made.
template <typename Take, typename WriteIt>
unsigned settleWhere(File4* f, Take take, WriteIt writeIt, int* failure = nullptr) {
  Worker4* w = writeWorker(f);
  if (!worker4running(w) || noPendingWrites(f)) return 0;
  List4 taken{};
  os::criticalEnter(w->critical);
  for (Link4* link = l4first(&f->pendingWrites); link != nullptr;) {
    WriteBehindRequest* q = writeFromFile(link);
    link = l4next(&f->pendingWrites, link);
    if (loadAcquire(q->state) != request4done && take(q)) takeOff(w, q, &taken);
  }
  os::criticalLeave(w->critical);
  const unsigned count = taken.nLink;
  const int rc = endTaken(w, &taken, writeIt);
  if (failure != nullptr) *failure = rc;
  return count;
}

// Settles the file's queued writes that overlap [position, position +
// length) before a write of those bytes: one the new write covers is
// superseded (result 0, its bytes never reach the disk), any other is
// written now, so writes to the same bytes reach the disk in the order
// they were issued. One the worker holds is waited for, which is why the
// application thread calls this holding no guard.
int settleOverlapping(File4* f, std::uint64_t position, std::uint32_t length) {
  int failure = 0;
  settleWhere(
      f,
      [&](WriteBehindRequest* q) {
        if (!overlaps(q->position, q->length, position, length)) return false;
        // The worker sets the state to 2 only under the critical section
        // held here, and ends it without a lock.
        return waitWhileBusy(q->state) != request4done;  // a done one the worker takes off
      },
      [&](const WriteBehindRequest* q) {
        return !(q->position >= position && q->position + q->length <= position + length);
      },
      &failure);
  return failure;
}

// True when a queued write of the file, not yet on the disk, overlaps the
// range. A read-ahead of such bytes would read what they are about to
// replace.
bool queuedWriteOverlaps(File4* f, std::uint64_t position, std::uint32_t length) {
  Worker4* w = writeWorker(f);
  if (!worker4running(w)) return false;
  if (noPendingWrites(f)) return false;
  bool found = false;
  os::criticalEnter(w->critical);
  for (Link4* l = l4first(&f->pendingWrites); l != nullptr && !found; l = l4next(&f->pendingWrites, l)) {
    WriteBehindRequest* q = writeFromFile(l);
    found = loadAcquire(q->state) != request4done && overlaps(q->position, q->length, position, length);
  }
  os::criticalLeave(w->critical);
  return found;
}

// The furthest end of the file's queued writes not yet known to be on the
// disk. Entered with the write-behind critical section held.
std::uint64_t furthestQueuedEnd(File4* f) {
  std::uint64_t end = 0;
  for (Link4* l = l4first(&f->pendingWrites); l != nullptr; l = l4next(&f->pendingWrites, l)) {
    WriteBehindRequest* q = writeFromFile(l);
    if (loadAcquire(q->state) == request4done) continue;
    if (q->position + q->length > end) end = q->position + q->length;
  }
  return end;
}

// Reads [position, position + length) as the disk will hold it once every
// queued write is made. Queued writes not yet done never overlap one
// another (each was settled against the older ones when it was queued), so
// the first one found decides its part and the rest is read around it.
// Done ones are skipped: their bytes are on the disk, and the requester may
// already have reused their buffers. Entered with the file's guard and the
// write-behind critical section held, so nothing reaches the disk meanwhile.
//
// The write-behind worker writes without the guard, so a queued write may
// reach the disk (and turn done) while the disk is read here: the furthest
// end of the queued writes is therefore taken before the disk is read. A
// write counted then that lands meanwhile does not overlap the range (it
// would have been the hit), so the bytes up to it are zeros either way; one
// done before it was taken is in the disk's size.
// The first queued write not yet done that overlaps the range, or null.
// Entered with the write-behind critical section held.
WriteBehindRequest* firstOverlapping(File4* f, std::uint64_t position, std::uint32_t length) {
  for (Link4* l = l4first(&f->pendingWrites); l != nullptr; l = l4next(&f->pendingWrites, l)) {
    WriteBehindRequest* q = writeFromFile(l);
    if (loadAcquire(q->state) == request4done || !overlaps(q->position, q->length, position, length)) continue;
    return q;
  }
  return nullptr;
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

std::uint32_t readOverQueued(File4* f, std::uint64_t position, char* buffer, std::uint32_t length) {
  if (length == 0) return 0;
  WriteBehindRequest* hit = firstOverlapping(f, position, length);
  if (hit == nullptr) return readBeside(f, position, buffer, length, furthestQueuedEnd(f));
  const std::uint32_t before = hit->position > position ? static_cast<std::uint32_t>(hit->position - position) : 0;
  const std::uint64_t offsetInWrite = hit->position <= position ? position - hit->position : 0;
  std::uint64_t n = length - before;
  if (hit->length - offsetInWrite < n) n = hit->length - offsetInWrite;
  if (before > 0) {
    // Whatever lies before the queued write is there, or reads as zeros
    // (the write extends the file past it).
    std::uint32_t got = readOverQueued(f, position, buffer, before);
    if (got < before) {
      if (f->context->currentError < 0) return got;
      std::memset(buffer + got, 0, before - got);
    }
  }
  std::memcpy(buffer + before, static_cast<const char*>(hit->data) + offsetInWrite, static_cast<std::size_t>(n));
  std::uint32_t total = before + static_cast<std::uint32_t>(n);
  if (total < length) total += readOverQueued(f, position + total, buffer + total, length - total);
  return total;
}

// Waits for the next request of a worker and returns it with the queue's
// critical section held; null once a stop was asked for and the queue is
// empty, so that every queued request is carried out before the worker
// ends. The wake-up event is reset before the queue is looked at again, so
// a signal given meanwhile is never lost.
Link4* nextRequest(Worker4* w) {
  for (;;) {
    os::criticalEnter(w->critical);
    if (Link4* link = l4first(&w->queue)) return link;
    os::criticalLeave(w->critical);
    if (loadAcquire(w->stopRequest) != 0) return nullptr;
    os::eventWait(w->wake);
    os::eventReset(w->wake);
  }
}

// Yields until the file's list guarded by `w` is empty, waking the worker
// that is to empty it.
void waitUntilEmpty(Worker4* w, const List4* list) {
  for (;;) {
    os::criticalEnter(w->critical);
    const unsigned left = list->nLink;
    os::criticalLeave(w->critical);
    if (left == 0) return;
    os::eventSet(w->wake);
    os::sleepMs(0);
  }
}

}  // namespace

bool worker4running(const Worker4* w) { return loadAcquire(w->started) != 0 && w->critical != nullptr; }

void worker4start(Code4* c4, Worker4* w, void (*proc)(void*)) {
  w->critical = os::criticalCreate();
  if (w->critical == nullptr) return;
  w->wake = os::eventCreate();
  if (w->wake == nullptr || !os::threadStart(proc, c4, workerStack)) {
    // The context goes on without this worker.
    os::eventClose(w->wake);
    w->wake = nullptr;
    os::criticalDelete(w->critical);
    w->critical = nullptr;
    return;
  }
  waitFor(w->started, [](int v) { return v != 0; });
}

void worker4stop(Code4* /*c4*/, Worker4* w) {
  if (!worker4running(w)) return;
  w->end = os::eventCreate();
  if (w->end == nullptr) {
    // Without an end event the worker's ending cannot be told; it is left
    // waiting with its event and critical section intact rather than freed
    // from under it.
    return;
  }
  atomicIncrement(w->stopRequest);
  if (os::eventSet(w->wake)) {
    os::eventWait(w->end);
    os::sleepMs(0);
  }
  os::eventClose(w->end);
  os::eventClose(w->wake);
  os::criticalDelete(w->critical);
  w->end = nullptr;
  w->wake = nullptr;
  w->critical = nullptr;
  storeRelease(w->started, 0);
  storeRelease(w->stopRequest, 0);
}

void worker4releasePools(Code4* c4) {
  mem4drop(c4->writeBehind.requestPool);
  c4->writeBehind.requestPool = nullptr;
  mem4drop(c4->readAhead.requestPool);
  c4->readAhead.requestPool = nullptr;
}

void writeBehindWorker(void* context) {
  Worker4* w = &static_cast<Code4*>(context)->writeBehind;
  storeRelease(w->started, 1);
  while (Link4* link = nextRequest(w)) {
    WriteBehindRequest* q = writeFromQueue(link);
    storeRelease(q->state, request4busy);
    os::criticalLeave(w->critical);
    // The worker never reports: a failure travels in the request and on
    // the file, and the application thread reports it when it settles the
    // file's writes.
    q->result = file4writeLow(q->file, q->position, q->data, q->length);
    if (q->result < 0) {
      int none = 0;
      std::atomic_ref<int>(q->file->queuedWriteFailure)
          .compare_exchange_strong(none, q->result, std::memory_order_acq_rel);
    }
    storeRelease(q->state, request4done);
    // The completion runs before the request leaves the file's list, so an
    // empty list tells the application that every completion has run.
    if (q->completion != nullptr) q->completion(q);
    os::criticalEnter(w->critical);
    l4remove(&w->queue, &q->queueLink);
    removePendingWrite(q);
    os::criticalLeave(w->critical);
    mem4freeDefault(w->requestPool, q);
  }
  os::eventSet(w->end);
}

void readAheadWorker(void* context) {
  Worker4* w = &static_cast<Code4*>(context)->readAhead;
  storeRelease(w->started, 1);
  while (Link4* link = nextRequest(w)) {
    ReadAheadRequest* q = readFromQueue(link);
    storeRelease(q->state, request4busy);
    os::criticalLeave(w->critical);
    // A failed read delivers nothing: the requester then reads the target
    // itself, and reports a failure on its own thread.
    os::criticalEnter(q->file->guard);
    const std::int64_t n = os::fileRead(q->file->handle, q->position, q->buffer, q->length);
    os::criticalLeave(q->file->guard);
    q->result = n < 0 ? 0 : static_cast<int>(n);
    storeRelease(q->state, request4done);
    os::criticalEnter(w->critical);
    l4remove(&w->queue, &q->queueLink);
    removePendingRead(q);
    if (q->completion != nullptr) q->completion(q);
    os::criticalLeave(w->critical);
    mem4freeDefault(w->requestPool, q);
  }
  os::eventSet(w->end);
}

int file4writeDelay(File4* f, std::uint64_t position, const void* data, std::uint32_t length,
                    WriteCompletion completion, void* completionData) {
  Code4* c4 = f->context;
  Worker4* w = writeWorker(f);
  const bool runs = worker4running(w);
  if (runs) {
    if (settleOverlapping(f, position, length) < 0) return -1;
    // Read-aheads of these bytes are settled now, while the disk still
    // holds what they read.
    if (!f->isLarge && loadAcquire(f->readAheadUsed)) file4readAheadUpdate(f, position, length, data, 1);
  }

  // The worker does not flush the log: a data file's log entries reach the
  // disk before its write is queued.
  if (runs && f->cacheFileType == 1) log4flushBeforeData(c4);
  auto* q = takeRequest<WriteBehindRequest>(w);
  if (q == nullptr) return error4raise(c4, e4memory, ext4::workerRequest);
  q->file = f;
  q->data = data;
  q->position = position;
  q->length = length;
  q->completion = completion;
  q->completionData = completionData;
  // The caller may have filled the bytes with streaming stores, which the
  // release below does not order.
  if (runs) copy4streamFence();
  storeRelease(q->state, request4queued);

  if (!runs) {
    q->result = file4writeDirect(f, position, data, length, 1, 1);
    storeRelease(q->state, request4done);
    const int result = q->result;
    if (completion != nullptr) completion(q);
    mem4freeDefault(w->requestPool, q);
    return result;
  }

  os::criticalEnter(w->critical);
  l4add(&w->queue, &q->queueLink);
  addPendingWrite(f, q);
  os::criticalLeave(w->critical);
  os::eventSet(w->wake);
  return r4delay;
}

int file4writeDelaySettle(File4* f, int writeNow) {
  int failure = 0;
  if (worker4running(writeWorker(f)) && !noPendingWrites(f)) {
    settleWhere(
        f, [](WriteBehindRequest* q) { return loadAcquire(q->state) == request4queued; },
        [&](const WriteBehindRequest*) { return writeNow == 1; }, &failure);
    waitUntilEmpty(writeWorker(f), &f->pendingWrites);
  }
  const int queued = file4queuedWriteResult(f);
  return failure < 0 ? failure : queued;
}

int worker4reconcileWrite(File4* f, std::uint64_t position, std::uint32_t length) {
  return settleOverlapping(f, position, length);
}

void worker4trimPending(File4* f, std::uint64_t newLength) {
  Worker4* w = writeWorker(f);
  if (!worker4running(w)) return;
  if (noPendingWrites(f)) return;
  List4 dropped{};
  os::criticalEnter(w->critical);
  for (Link4* link = l4first(&f->pendingWrites); link != nullptr;) {
    WriteBehindRequest* q = writeFromFile(link);
    link = l4next(&f->pendingWrites, link);
    if (q->position + q->length <= newLength) continue;
    if (waitWhileBusy(q->state) == request4done) continue;
    if (q->position > newLength) {
      takeOff(w, q, &dropped);
    } else {
      // Still queued, so the worker has not read its length yet.
      q->length = static_cast<std::uint32_t>(newLength - q->position);
    }
  }
  os::criticalLeave(w->critical);
  endTaken(w, &dropped, [](const WriteBehindRequest*) { return false; });
}

std::uint64_t worker4pendingEnd(File4* f) {
  Worker4* w = writeWorker(f);
  if (!worker4running(w)) return 0;
  if (noPendingWrites(f)) return 0;
  os::criticalEnter(w->critical);
  const std::uint64_t end = furthestQueuedEnd(f);
  os::criticalLeave(w->critical);
  return end;
}

std::uint32_t worker4readPending(File4* f, std::uint64_t position, void* buffer, std::uint32_t length,
                                 bool* served) {
  *served = false;
  Worker4* w = writeWorker(f);
  if (!worker4running(w)) return 0;
  if (noPendingWrites(f)) return 0;
  os::criticalEnter(w->critical);
  if (f->pendingWrites.nLink == 0) {  // re-read under the critical section
    os::criticalLeave(w->critical);
    return 0;
  }
  *served = true;
  auto* out = static_cast<char*>(buffer);
  if (firstOverlapping(f, position, length) == nullptr) {
    // Nothing queued lies over the range, and nothing is queued for the
    // file while its reader is here (its writes are queued by the thread
    // that reads it, or were all queued before): the disk is read without
    // keeping the worker waiting. Writes done meanwhile lie beside it.
    const std::uint64_t end = furthestQueuedEnd(f);
    os::criticalLeave(w->critical);
    return readBeside(f, position, out, length, end);
  }
  const std::uint32_t n = readOverQueued(f, position, out, length);
  os::criticalLeave(w->critical);
  return n;
}

int file4readAheadQueue(File4* f, std::uint32_t position, void* buffer, std::uint32_t length,
                        ReadCompletion completion, void* completionData) {
  Worker4* w = readWorker(f);
  // Without the worker nothing is queued; requesters then read directly.
  if (!worker4running(w)) return 0;
  storeRelease(f->readAheadUsed, 1);
  auto* q = takeRequest<ReadAheadRequest>(w);
  if (q == nullptr) return error4raise(f->context, e4memory, ext4::workerRequest);
  q->file = f;
  q->buffer = buffer;
  q->position = position;
  q->length = length;
  q->completion = completion;
  q->completionData = completionData;

  if (queuedWriteOverlaps(f, position, length)) {
    // The disk does not hold these bytes yet: the target is read directly
    // (with the queued bytes laid over) when its turn comes.
    q->result = 0;
    storeRelease(q->state, request4cancelled);
    if (completion != nullptr) completion(q);
    mem4freeDefault(w->requestPool, q);
    return 0;
  }

  storeRelease(q->state, request4queued);
  os::criticalEnter(w->critical);
  l4add(&w->queue, &q->queueLink);
  addPendingRead(f, q);
  os::criticalLeave(w->critical);
  os::eventSet(w->wake);
  return 0;
}

bool file4readAheadReclaim(File4* f, const void* buffer) {
  Worker4* w = readWorker(f);
  if (!worker4running(w)) return false;
  if (noPendingReads(f)) return false;
  bool reclaimed = false;
  os::criticalEnter(w->critical);
  for (Link4* link = l4first(&f->pendingReads); link != nullptr; link = l4next(&f->pendingReads, link)) {
    ReadAheadRequest* q = readFromFile(link);
    if (q->buffer != buffer) continue;
    // Still waiting for the worker: cancelled, so its target is read
    // directly by the one who needs it now.
    if (loadAcquire(q->state) == request4queued) {
      endRead(w, q, request4cancelled, 0);
      reclaimed = true;
    }
    break;
  }
  os::criticalLeave(w->critical);
  return reclaimed;
}

bool file4writeDelayReclaim(File4* f, const void* data) {
  return settleWhere(
             f, [&](WriteBehindRequest* q) { return q->data == data && loadAcquire(q->state) == request4queued; },
             [](const WriteBehindRequest*) { return true; }) > 0;
}

void file4readAheadCancel(File4* f) {
  Worker4* w = readWorker(f);
  if (!worker4running(w)) return;
  if (noPendingReads(f)) return;
  os::criticalEnter(w->critical);
  for (Link4* link = l4first(&f->pendingReads); link != nullptr;) {
    ReadAheadRequest* q = readFromFile(link);
    link = l4next(&f->pendingReads, link);
    // Ended as cancelled, so that whoever waits on the target reads it
    // directly instead of waiting for a fill that will never come.
    if (loadAcquire(q->state) == request4queued) {
      endRead(w, q, request4cancelled, 0);
      link = l4first(&f->pendingReads);
    }
  }
  os::criticalLeave(w->critical);
  waitUntilEmpty(w, &f->pendingReads);
}

void file4readAheadUpdate(File4* f, std::uint64_t position, std::uint32_t length, const void* bytes, int isWrite) {
  if (!f->onDisk || high32(position) != 0 || position + length > below4GiB) return;
  if (!loadAcquire(f->readAheadUsed)) return;  // nothing was ever read ahead
  Worker4* w = readWorker(f);
  if (!worker4running(w)) return;
  if (noPendingReads(f) && loadAcquire(f->readAheadState) != 3) return;
  const auto* src = static_cast<const char*>(bytes);
  os::criticalEnter(w->critical);
  for (Link4* link = l4first(&f->pendingReads); link != nullptr;) {
    ReadAheadRequest* q = readFromFile(link);
    link = l4next(&f->pendingReads, link);
    if (!overlaps(q->position, q->length, position, length)) continue;
    const int state = waitWhileBusy(q->state);
    if (state == request4done) {
      // Read but not yet taken off by the worker: its completion runs now,
      // before the bytes change, and not a second time.
      if (q->completion != nullptr) {
        q->completion(q);
        q->completion = nullptr;
      }
    } else if (state == request4queued) {
      const bool inside = q->position >= position && q->position + std::uint64_t{q->length} <= position + length;
      if (inside) {
        std::memcpy(q->buffer, src + (q->position - position), q->length);
        endRead(w, q, request4done, 0);
        link = l4first(&f->pendingReads);
      } else if (isWrite) {
        endRead(w, q, request4cancelled, 0);
        link = l4first(&f->pendingReads);
      }
    }
  }
  // The file's own read-ahead block.
  if (loadAcquire(f->readAheadState) == 3 && f->readAheadBuffer != nullptr &&
      overlaps(f->readAheadPos, f->readAheadLen, position, length)) {
    if (position <= f->readAheadPos && f->readAheadPos + std::uint64_t{f->readAheadLen} <= position + length) {
      std::memcpy(f->readAheadBuffer, src + (f->readAheadPos - position), f->readAheadLen);
    } else if (isWrite) {
      storeRelease(f->readAheadState, 1);
    }
  }
  os::criticalLeave(w->critical);
}

namespace {

// The file's own read-ahead block has been read, or its read was cancelled.
// Runs on the worker, or on the thread that ends the request.
void readAheadBlockDone(ReadAheadRequest* q) {
  File4* f = q->file;
  if (loadAcquire(q->state) == request4cancelled) {
    storeRelease(f->readAheadState, 1);
    return;
  }
  if (loadAcquire(f->readAheadState) == 2) {
    storeRelease(f->readAheadState, static_cast<std::uint32_t>(q->result) == f->readAheadLen ? 3 : 1);
  }
}

// Ends a fill of the file's own block in progress: a queued one is dropped,
// one being read is waited for and its completion run now. The state is
// then 1 or 3.
void endBlockFill(Worker4* w, File4* f) {
  os::criticalEnter(w->critical);
  if (loadAcquire(f->readAheadState) == 2) {
    for (Link4* link = l4first(&f->pendingReads); link != nullptr; link = l4next(&f->pendingReads, link)) {
      ReadAheadRequest* q = readFromFile(link);
      if (q->buffer != f->readAheadBuffer) continue;
      if (loadAcquire(q->state) == request4queued) {
        endRead(w, q, request4cancelled, 0);
      } else {
        waitWhileBusy(q->state);
        // Read but not yet taken off by the worker: its completion runs
        // now and not a second time.
        if (q->completion != nullptr) {
          q->completion(q);
          q->completion = nullptr;
        }
      }
      break;
    }
  }
  os::criticalLeave(w->critical);
}

}  // namespace

void file4readAheadBlock(File4* f, std::uint32_t position, std::uint32_t length) {
  if (f == nullptr || !f->onDisk || f->isLarge || !code4cacheRuns(f->context)) return;
  Worker4* w = readWorker(f);
  // Without the worker the block would never be filled.
  if (!worker4running(w)) return;
  const std::uint32_t blockSize = cache4blockSize(f->context);
  if (length == 0 || length > blockSize || cache4holds(f, position)) return;
  const std::uint32_t start = position & ~(blockSize - 1);
  if (f->readAheadBuffer == nullptr) {
    storeRelease(f->readAheadUsed, 1);
    f->readAheadBuffer = static_cast<char*>(std::malloc(length));
    if (f->readAheadBuffer == nullptr) return;
    storeRelease(f->readAheadState, 1);
    f->readAheadLen = length;
  } else {
    if (length > f->readAheadLen) return;
    const int state = loadAcquire(f->readAheadState);
    if ((state == 2 || state == 3) && f->readAheadPos == start) return;
  }
  // A block held goes to the cache as clean data. Writes the cache gathered
  // for it are queued first, which brings the buffer up to date; once its
  // state is 1 (changed under the read-ahead critical section, where the
  // workers' writes update it) nothing else touches it. Only a whole block
  // goes: a shorter one would read there as the end of the file.
  if (loadAcquire(f->readAheadState) == 3) {
    const std::uint32_t at = f->readAheadPos;
    const bool whole = f->readAheadLen == blockSize && cache4settleGathered(f, at, at + blockSize) == 0;
    os::criticalEnter(w->critical);
    const bool held = loadAcquire(f->readAheadState) == 3;
    storeRelease(f->readAheadState, 1);
    os::criticalLeave(w->critical);
    if (held && whole) cache4enterClean(f, at, f->readAheadBuffer, blockSize);
  }
  endBlockFill(w, f);
  os::criticalEnter(w->critical);
  f->readAheadPos = start;
  storeRelease(f->readAheadState, 2);
  os::criticalLeave(w->critical);
  if (file4readAheadQueue(f, start, f->readAheadBuffer, f->readAheadLen, readAheadBlockDone, nullptr) != 0) {
    storeRelease(f->readAheadState, 1);
  }
}

bool file4readAheadBlockServe(File4* f, std::uint64_t position, void* buffer, std::uint32_t length) {
  int state = loadAcquire(f->readAheadState);
  if ((state != 2 && state != 3) || f->readAheadPos > position ||
      position + length > std::uint64_t{f->readAheadPos} + f->readAheadLen) {
    return false;
  }
  state = waitFor(f->readAheadState, [](int v) { return v != 2; });
  if (state != 3) return false;
  // The copy is made under the read-ahead critical section: a write the
  // worker makes updates the block under it.
  Worker4* w = readWorker(f);
  const bool locked = worker4running(w);
  if (locked) os::criticalEnter(w->critical);
  const bool valid = loadAcquire(f->readAheadState) == 3;
  if (valid) std::memcpy(buffer, f->readAheadBuffer + (position - f->readAheadPos), length);
  if (locked) os::criticalLeave(w->critical);
  return valid;
}

void file4readAheadBlockDrop(File4* f) {
  if (f == nullptr || f->readAheadBuffer == nullptr) return;
  Worker4* w = readWorker(f);
  if (worker4running(w)) endBlockFill(w, f);
  storeRelease(f->readAheadState, 1);
}

}  // namespace tessaly
