#include "file/worker4.h"

#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "context/atomic4.h"
#include "context/code4.h"
#include "context/copy4.h"
#include "context/error4.h"
#include "file/logflush4.h"
#include "file/name4.h"

namespace tessaly {

namespace {

constexpr std::size_t workerStack = 5000;
constexpr std::uint64_t below4GiB = 0x100000000ull;

template <typename Request>
Request* fromQueue(Link4* link) {
  return l4owner<Request>(link, offsetof(Request, queueLink));
}
template <typename Request>
Request* fromFile(Link4* link) {
  return l4owner<Request>(link, offsetof(Request, fileLink));
}

// The file's list of requests of a kind, and its count kept beside it.
List4& fileList(File4* f, const WriteBehindRequest*) { return f->pendingWrites; }
List4& fileList(File4* f, const ReadAheadRequest*) { return f->pendingReads; }
int& fileCount(File4* f, const WriteBehindRequest*) { return f->pendingWriteCount; }
int& fileCount(File4* f, const ReadAheadRequest*) { return f->pendingReadCount; }

template <typename Request>
void addToFile(File4* f, Request* q) {
  l4add(&fileList(f, q), &q->fileLink);
  atomicIncrement(fileCount(f, q));
}
template <typename Request>
void removeFromFile(Request* q) {
  l4remove(&fileList(q->file, q), &q->fileLink);
  atomicDecrement(fileCount(q->file, q));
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

Worker4* writeWorker(const File4* f) { return worker4writeBehind(f->context); }
Worker4* readWorker(const File4* f) { return worker4readAhead(f->context); }

// Pools are created on first use; their units are cleared when taken.
template <typename Request>
Request* takeRequest(Worker4* w) {
  return static_cast<Request*>(mem4allocPool(&w->requestPool, nullptr, 10, sizeof(Request), 10, 0));
}

// Queues a request the caller filled in, on the worker's queue and the
// file's list, and wakes the worker.
template <typename Request>
void submit(Worker4* w, Request* q) {
  os::criticalEnter(w->critical);
  l4add(&w->queue, &q->queueLink);
  addToFile(q->file, q);
  os::criticalLeave(w->critical);
  os::eventSet(w->wake);
}

// Takes a still-queued write off both lists onto `taken`, under the
// write-behind critical section; from then on only the application thread
// sees it. The request's queue link carries it on `taken`.
void takeOff(Worker4* w, WriteBehindRequest* q, List4* taken) {
  l4remove(&w->queue, &q->queueLink);
  removeFromFile(q);
  l4add(taken, &q->queueLink);
}

// The unbuffered write, without settling queued writes or a flush.
int writeAtOnce(File4* f, std::uint64_t position, const void* buffer, std::uint32_t length) {
  Code4* c4 = f->context;
  if (f->readOnly) return error4raise(c4, e4write, ext4::readOnly);
  // The worker does not flush the log: a data file's log entries reach the
  // disk before its bytes do.
  if (f->cacheFileType == 1) {
    os::criticalEnter(f->guard);
    log4flushBeforeData(c4);
    os::criticalLeave(f->guard);
  }
  if (file4writeLow(f, position, buffer, length) != 0) return error4raiseText(c4, e4write, ext4::file4write, f->name);
  return 0;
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
    auto* q = fromQueue<WriteBehindRequest>(link);
    q->result = writeIt(q) ? writeAtOnce(q->file, q->position, q->bytes, q->length) : 0;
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
  // Before the request leaves the file's list: a caller that sees the
  // list's count at zero knows every completion has run.
  if (q->completion != nullptr) q->completion(q);
  removeFromFile(q);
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
    auto* q = fromFile<WriteBehindRequest>(link);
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
  QueuedWrites4 held{};
  if (!worker4holdWrites(f, &held)) return false;
  const bool found = worker4firstOverlapping(&held, position, length) != nullptr;
  worker4releaseWrites(&held);
  return found;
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

void writeBehindWorker(void* context) {
  Worker4* w = &static_cast<Workers4*>(context)->writeBehind;
  storeRelease(w->started, 1);
  while (Link4* link = nextRequest(w)) {
    auto* q = fromQueue<WriteBehindRequest>(link);
    storeRelease(q->state, request4busy);
    os::criticalLeave(w->critical);
    // The worker never reports: a failure travels in the request and on
    // the file, and the application thread reports it when it settles the
    // file's writes.
    q->result = file4writeLow(q->file, q->position, q->bytes, q->length);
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
    removeFromFile(q);
    os::criticalLeave(w->critical);
    mem4freeDefault(w->requestPool, q);
  }
  os::eventSet(w->end);
}

void readAheadWorker(void* context) {
  Worker4* w = &static_cast<Workers4*>(context)->readAhead;
  storeRelease(w->started, 1);
  while (Link4* link = nextRequest(w)) {
    auto* q = fromQueue<ReadAheadRequest>(link);
    storeRelease(q->state, request4busy);
    os::criticalLeave(w->critical);
    // A failed read delivers nothing: the requester then reads the target
    // itself, and reports a failure on its own thread.
    const std::int64_t n = file4readQuiet(q->file, q->position, q->bytes, q->length);
    q->result = n < 0 ? 0 : static_cast<int>(n);
    storeRelease(q->state, request4done);
    os::criticalEnter(w->critical);
    // The completion runs before the request leaves the file's list (see
    // endRead).
    if (q->completion != nullptr) q->completion(q);
    l4remove(&w->queue, &q->queueLink);
    removeFromFile(q);
    os::criticalLeave(w->critical);
    mem4freeDefault(w->requestPool, q);
  }
  os::eventSet(w->end);
}

// Starts one worker on the context's worker state.
void startWorker(Workers4* ws, Worker4* w, void (*proc)(void*)) {
  w->critical = os::criticalCreate();
  if (w->critical == nullptr) return;
  w->wake = os::eventCreate();
  if (w->wake == nullptr || !os::threadStart(proc, ws, workerStack)) {
    // The context goes on without this worker.
    os::eventClose(w->wake);
    w->wake = nullptr;
    os::criticalDelete(w->critical);
    w->critical = nullptr;
    return;
  }
  waitFor(w->started, [](int v) { return v != 0; });
}

void stopWorker(Worker4* w) {
  if (!worker4running(w)) return;
  w->end = os::eventCreate();
  if (w->end == nullptr) {
    // Without an end event the worker's ending cannot be told; it is left
    // waiting with its event and critical section intact rather than freed
    // from under it, and its state with it.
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

}  // namespace

int worker4create(Code4* c4) {
  assert(c4->workers == nullptr);
  c4->workers = static_cast<Workers4*>(std::calloc(1, sizeof(Workers4)));
  return c4->workers == nullptr ? -1 : 0;
}

void worker4startThreads(Code4* c4) {
  Workers4* ws = c4->workers;
  assert(ws != nullptr);
  startWorker(ws, &ws->writeBehind, writeBehindWorker);
  startWorker(ws, &ws->readAhead, readAheadWorker);
}

void worker4free(Code4* c4) {
  Workers4* ws = c4->workers;
  if (ws == nullptr) return;
  stopWorker(&ws->writeBehind);
  stopWorker(&ws->readAhead);
  mem4drop(ws->writeBehind.requestPool);
  mem4drop(ws->readAhead.requestPool);
  c4->workers = nullptr;
  // A worker that could not be told to end still holds its state.
  if (ws->writeBehind.critical == nullptr && ws->readAhead.critical == nullptr) std::free(ws);
}

Worker4* worker4writeBehind(const Code4* c4) { return c4->workers != nullptr ? &c4->workers->writeBehind : nullptr; }
Worker4* worker4readAhead(const Code4* c4) { return c4->workers != nullptr ? &c4->workers->readAhead : nullptr; }

bool worker4running(const Worker4* w) {
  return w != nullptr && loadAcquire(w->started) != 0 && w->critical != nullptr;
}

int file4writeLow(File4* f, std::uint64_t position, const void* buffer, std::uint32_t length) {
  if (f->readOnly) return e4write;
  // Runs on the write-behind worker too: everything read here is fixed
  // while the file has queued writes, or read atomically. Readers stay
  // coherent through the queue: a queued write counts until it is on the
  // disk.
  if (!f->isLarge && high32(position) == 0 && loadAcquire(f->readAheadUsed)) {
    file4readAheadUpdate(f, position, length, buffer, 1);
  }
  return file4writeRaw(f, position, buffer, length);
}

int file4queuedWriteResult(File4* f) {
  const int failure = std::atomic_ref<int>(f->queuedWriteFailure).exchange(0, std::memory_order_acq_rel);
  if (failure == 0) return 0;
  return error4raiseText(f->context, failure, ext4::file4write, f->name);
}

int file4writeDirect(File4* f, std::uint64_t position, const void* buffer, std::uint32_t length,
                     int reconcilePending, int flushAfter) {
  Code4* c4 = f->context;
  if (f->readOnly) return error4raise(c4, e4write, ext4::readOnly);
  if (!f->onDisk && file4tempToDisk(f) < 0) return -1;
  // Queued writes of the same bytes are settled before the guard is taken:
  // one the worker is making needs the guard to finish.
  if (reconcilePending && settleOverlapping(f, position, length) < 0) return -1;
  const int rc = writeAtOnce(f, position, buffer, length);
  if (rc < 0) return rc;
  if (flushAfter && c4->fileWriteThrough) {
    // A flush is made even after an earlier error, and does not erase it.
    const int remembered = c4->currentError;
    c4->currentError = 0;
    file4lowFlush(f);
    if (remembered != 0) c4->currentError = remembered;
  }
  return 0;
}

int file4lowFlush(File4* f) {
  if (!f->onDisk || f->handle == os::invalidHandle) return 0;
  // A queued write that failed makes the flush fail: the bytes are not on
  // the disk.
  if (file4writeDelaySettle(f, 1) < 0) return -1;
  return file4flushHandle(f);
}

int file4writeDelay(File4* f, std::uint64_t position, const void* data, std::uint32_t length,
                    WriteCompletion completion, void* completionData) {
  Code4* c4 = f->context;
  // A memory-only temporary file gets its disk file with its first write
  // (a block the cache lets go of).
  if (!f->onDisk && file4tempToDisk(f) < 0) return -1;
  Worker4* w = writeWorker(f);
  assert(w != nullptr);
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
  q->bytes = data;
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

  submit(w, q);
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

void worker4trimPending(File4* f, std::uint64_t newLength) {
  Worker4* w = writeWorker(f);
  if (!worker4running(w)) return;
  if (noPendingWrites(f)) return;
  List4 dropped{};
  os::criticalEnter(w->critical);
  for (Link4* link = l4first(&f->pendingWrites); link != nullptr;) {
    auto* q = fromFile<WriteBehindRequest>(link);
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

bool file4writeDelayReclaim(File4* f, const void* data) {
  return settleWhere(
             f, [&](WriteBehindRequest* q) { return q->bytes == data && loadAcquire(q->state) == request4queued; },
             [](const WriteBehindRequest*) { return true; }) > 0;
}

bool worker4holdWrites(File4* f, QueuedWrites4* held) {
  Worker4* w = writeWorker(f);
  if (!worker4running(w)) return false;
  if (noPendingWrites(f)) return false;
  os::criticalEnter(w->critical);
  if (f->pendingWrites.nLink == 0) {  // re-read under the critical section
    os::criticalLeave(w->critical);
    return false;
  }
  held->file = f;
  held->worker = w;
  return true;
}

void worker4releaseWrites(QueuedWrites4* held) {
  assert(held->worker != nullptr);
  os::criticalLeave(held->worker->critical);
  held->worker = nullptr;
}

WriteBehindRequest* worker4firstOverlapping(const QueuedWrites4* held, std::uint64_t position,
                                            std::uint32_t length) {
  assert(held->worker != nullptr);
  const List4* list = &held->file->pendingWrites;
  for (Link4* l = l4first(list); l != nullptr; l = l4next(list, l)) {
    auto* q = fromFile<WriteBehindRequest>(l);
    if (loadAcquire(q->state) == request4done || !overlaps(q->position, q->length, position, length)) continue;
    return q;
  }
  return nullptr;
}

std::uint64_t worker4furthestEnd(const QueuedWrites4* held) {
  assert(held->worker != nullptr);
  const List4* list = &held->file->pendingWrites;
  std::uint64_t end = 0;
  for (Link4* l = l4first(list); l != nullptr; l = l4next(list, l)) {
    auto* q = fromFile<WriteBehindRequest>(l);
    if (loadAcquire(q->state) == request4done) continue;
    if (q->position + q->length > end) end = q->position + q->length;
  }
  return end;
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
  q->bytes = buffer;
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
  submit(w, q);
  return 0;
}

namespace {

// The file's pending read ahead into `buffer`, or null.
// REQUIRES: the worker's critical section is held.
ReadAheadRequest* pendingReadInto(File4* f, const void* buffer) {
  for (Link4* link = l4first(&f->pendingReads); link != nullptr; link = l4next(&f->pendingReads, link)) {
    auto* q = fromFile<ReadAheadRequest>(link);
    if (q->bytes == buffer) return q;
  }
  return nullptr;
}

}  // namespace

bool file4readAheadReclaim(File4* f, const void* buffer) {
  Worker4* w = readWorker(f);
  if (!worker4running(w)) return false;
  if (noPendingReads(f)) return false;
  bool reclaimed = false;
  os::criticalEnter(w->critical);
  // Still waiting for the worker: cancelled, so its target is read
  // directly by the one who needs it now.
  ReadAheadRequest* q = pendingReadInto(f, buffer);
  if (q != nullptr && loadAcquire(q->state) == request4queued) {
    endRead(w, q, request4cancelled, 0);
    reclaimed = true;
  }
  os::criticalLeave(w->critical);
  return reclaimed;
}

void file4readAheadCancel(File4* f) {
  Worker4* w = readWorker(f);
  if (!worker4running(w)) return;
  if (noPendingReads(f)) return;
  os::criticalEnter(w->critical);
  for (Link4* link = l4first(&f->pendingReads); link != nullptr;) {
    auto* q = fromFile<ReadAheadRequest>(link);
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

void worker4readAheadEnd(File4* f, const void* buffer) {
  Worker4* w = readWorker(f);
  assert(worker4running(w));
  os::criticalEnter(w->critical);
  ReadAheadRequest* q = pendingReadInto(f, buffer);
  if (q != nullptr && loadAcquire(q->state) == request4queued) {
    endRead(w, q, request4cancelled, 0);
  } else if (q != nullptr) {
    waitWhileBusy(q->state);
    // Read but not yet taken off by the worker: its completion runs now
    // and not a second time.
    if (q->completion != nullptr) {
      q->completion(q);
      q->completion = nullptr;
    }
  }
  os::criticalLeave(w->critical);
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
    auto* q = fromFile<ReadAheadRequest>(link);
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
        std::memcpy(q->bytes, src + (q->position - position), q->length);
        endRead(w, q, request4done, 0);
        link = l4first(&f->pendingReads);
      } else if (isWrite) {
        endRead(w, q, request4cancelled, 0);
        link = l4first(&f->pendingReads);
      }
    }
  }
  // The file's own read-ahead block, which a write the worker makes updates
  // here, under the read-ahead critical section.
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

}  // namespace tessaly
