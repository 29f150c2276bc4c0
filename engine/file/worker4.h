// The two background workers and their queues: write-behind carries out
// writes the application no longer waits for, read-ahead fills buffers the
// application will want soon. Each serves a first-in-first-out queue of
// requests; a file keeps its own requests on lists of its own as well.
//
// This room starts and stops the threads, takes requests in (submit),
// settles a file's queued writes against new writes, length changes,
// flushes and closes, cancels read-aheads, and keeps queued and finished
// read-aheads (the file's read-ahead block among them) up to date with the
// bytes that are read and written. Below it only the handle room
// (file/file4low.h).
//
// Threads: the application thread submits, settles, cancels and
// reconciles; each worker takes requests from its own queue. A worker holds
// its queue's critical section only for list operations and never together
// with a file's guard. The application takes a file's guard before the
// write-behind critical section (a read of the queued writes), and settles
// queued writes holding neither (a write it makes takes the guard, and one
// the worker makes may have to be waited for). Request states are plain
// ints read and written only through loadAcquire/storeRelease; every other
// request field is filled in before the request is queued under the
// critical section and is not changed while a worker may be transferring
// it.
#pragma once

#include <cstdint>

#include "context/list4.h"
#include "context/mem4.h"
#include "file/file4low.h"
#include "platform/platform.h"

namespace tessaly {

struct Code4;

// Control block of one background worker.
struct Worker4 {
  int started;                      // set by the worker itself once running
  os::CriticalSection* critical;    // guards the queue and request states
  os::Event* wake;                  // manual reset
  os::Event* end;                   // signalled by the worker as it ends
  int stopRequest;                  // raised atomically to ask it to stop
  List4 queue;                      // requests, oldest first
  Mem4* requestPool;                // where requests come from
};

// The workers of a context (Code4::workers), from its start to its teardown.
struct Workers4 {
  Worker4 writeBehind;
  Worker4 readAhead;
};

// Request states.
constexpr int request4queued = 1;
constexpr int request4busy = 2;
constexpr int request4done = 3;
constexpr int request4cancelled = 4;

// A request to a worker. Both kinds share the shape; they differ in the
// direction of their bytes: a write carries the bytes to write, a
// read-ahead the buffer it fills (a read-ahead lies below 4 GiB).
template <typename Bytes>
struct Request4 {
  Link4 queueLink;     // on the worker's queue
  Link4 fileLink;      // on the file's list of its requests of this kind
  File4* file;
  Bytes* bytes;
  std::uint64_t position;
  std::uint32_t length;
  int state;   // shared with the worker: atomic access only
  int result;  // a write: 0 or its failure; a read-ahead: the bytes read
  void (*completion)(Request4* request);  // runs exactly once
  void* completionData;
};
using WriteBehindRequest = Request4<const void>;
using ReadAheadRequest = Request4<void>;
using WriteCompletion = void (*)(WriteBehindRequest* request);
using ReadCompletion = void (*)(ReadAheadRequest* request);

// ---- starting and stopping, for the file layer's own start and stop ----

// Makes the context's (idle) worker state; -1 without memory.
int worker4create(Code4* c4);
// Starts both threads, write-behind first; a worker that cannot be started
// is left out and the context goes on without it.
void worker4startThreads(Code4* c4);
// Stops the threads once their queues are empty, drops the request pools
// and frees the state.
void worker4free(Code4* c4);

// The context's workers; null once the context is torn down.
Worker4* worker4writeBehind(const Code4* c4);
Worker4* worker4readAhead(const Code4* c4);
bool worker4running(const Worker4* w);

// ---- write-behind ----

// Queues a write (r4delay), or makes it at once when the worker does not
// run (its result). Queued writes of the same bytes are settled first and
// read-aheads of them brought up to date. The completion runs exactly once,
// after the write was made or superseded.
int file4writeDelay(File4* f, std::uint64_t position, const void* data, std::uint32_t length,
                    WriteCompletion completion, void* completionData);
// Ends the file's queued writes (written when writeNow is 1, dropped
// otherwise) and waits until the worker has finished the one it holds.
// Returns 0, or the error of the first write that failed (reported here,
// on the application thread, also when the worker made it).
int file4writeDelaySettle(File4* f, int writeNow);
// Reports a failure of a queued write (-120 with the file name) on the
// calling application thread and returns it; 0 when none failed.
int file4queuedWriteResult(File4* f);
// Drops queued writes that start beyond a new length and shortens those
// that end beyond it. Called without the guard, since it may wait for a
// write the worker is making.
void worker4trimPending(File4* f, std::uint64_t newLength);

// The write itself, as the write-behind worker makes it: the read-aheads
// are brought up to date, then the bytes written. 0, or e4write without a
// report (the worker never touches the context).
int file4writeLow(File4* f, std::uint64_t position, const void* buffer, std::uint32_t length);
// The unbuffered write on the application thread: with reconcilePending,
// queued writes of the same bytes are settled first; a data file's log
// entries are flushed first; a failure is reported. With flushAfter and
// write-through, the file's queued writes are settled and its handle
// flushed after (the block cache's own write-back is the entry points'
// business).
int file4writeDirect(File4* f, std::uint64_t position, const void* buffer, std::uint32_t length,
                     int reconcilePending, int flushAfter);
// Settles the file's queued writes and flushes its handle; a failed queued
// write makes it fail (-1), a failed flush is reported (-630).
int file4lowFlush(File4* f);

// ---- read-ahead ----

// Queues a read-ahead of bytes below 4 GiB into `buffer`. Without the
// worker nothing is queued (the requester reads directly); a read-ahead of
// bytes a queued write is about to change ends at once as cancelled.
int file4readAheadQueue(File4* f, std::uint32_t position, void* buffer, std::uint32_t length,
                        ReadCompletion completion, void* completionData);
// Cancels the file's queued read-aheads and waits for the one being read.
void file4readAheadCancel(File4* f);
// A sequential reader or writer that needs a half whose request the worker
// has not started yet does the transfer itself rather than wait for the
// worker to wake: the read-ahead into `buffer` is cancelled (its completion
// runs), or the queued write of `data` is made now. True when reclaimed.
bool file4readAheadReclaim(File4* f, const void* buffer);
bool file4writeDelayReclaim(File4* f, const void* data);
// Ends the read-ahead into `buffer` now: cancelled while queued, else
// waited for with its completion run at once (and not again).
void worker4readAheadEnd(File4* f, const void* buffer);
// Makes queued and finished read-aheads, and the file's read-ahead block,
// agree with bytes just read or about to be written.
void file4readAheadUpdate(File4* f, std::uint64_t position, std::uint32_t length, const void* bytes, int isWrite);

// ---- the file's queued writes, for reads coherent with them ----

// The file's queued writes, held still under the write-behind critical
// section: nothing is queued or taken off meanwhile (the worker may still
// finish the one it is writing).
struct QueuedWrites4 {
  File4* file;
  Worker4* worker;
};
// Holds the file's queued writes when it may have some (the worker runs);
// false when it has none, and nothing is held.
bool worker4holdWrites(File4* f, QueuedWrites4* held);
void worker4releaseWrites(QueuedWrites4* held);
// The first queued write not yet done that overlaps the range, or null.
WriteBehindRequest* worker4firstOverlapping(const QueuedWrites4* held, std::uint64_t position,
                                            std::uint32_t length);
// The furthest end of the queued writes not yet known to be on the disk.
std::uint64_t worker4furthestEnd(const QueuedWrites4* held);

}  // namespace tessaly
