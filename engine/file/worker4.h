// The two background workers: write-behind carries out writes the
// application no longer waits for, read-ahead fills buffers the application
// will want soon. Both serve a first-in-first-out queue in the context.
//
// Threads: the application thread submits, settles and reconciles; each
// worker takes requests from its own queue. A worker holds its queue's
// critical section only for list operations and never together with a
// file's guard. Request states are plain ints read and written only through
// loadAcquire/storeRelease; every other request field is filled in before
// the request is queued under the critical section and is not changed while
// a worker may be transferring it.
#pragma once

#include <cstdint>

#include "context/list4.h"
#include "file/file4.h"

namespace tessaly {

struct Code4;
struct Worker4;

// Request states.
constexpr int request4queued = 1;
constexpr int request4busy = 2;
constexpr int request4done = 3;
constexpr int request4cancelled = 4;

struct WriteBehindRequest {
  Link4 queueLink;
  Link4 fileLink;
  File4* file;
  const void* data;
  std::uint64_t position;
  std::uint32_t length;
  int state;   // shared with the worker: atomic access only
  int result;
  WriteCompletion completion;
  void* completionData;
};

struct ReadAheadRequest;
using ReadCompletion = void (*)(ReadAheadRequest* request);

struct ReadAheadRequest {
  Link4 queueLink;
  Link4 fileLink;
  File4* file;
  void* buffer;
  std::uint32_t position;
  std::uint32_t length;
  int state;   // shared with the worker: atomic access only
  int result;
  ReadCompletion completion;
  void* completionData;
};

// Starting and stopping, called by the context.
void writeBehindWorker(void* context);
void readAheadWorker(void* context);
void worker4start(Code4* c4, Worker4* w, void (*proc)(void*));
void worker4stop(Code4* c4, Worker4* w);
void worker4releasePools(Code4* c4);
bool worker4running(const Worker4* w);

// Queues a write (7), or writes at once when the worker does not run. The
// completion runs exactly once, after the write was made or superseded.
int file4writeDelay(File4* f, std::uint64_t position, const void* data, std::uint32_t length,
                    WriteCompletion completion, void* completionData);
// Ends the file's queued writes (written when writeNow is 1, dropped
// otherwise) and waits until the worker has finished the one it holds.
// Returns 0, or the error of the first write that failed (reported here,
// on the application thread, also when the worker made it).
int file4writeDelaySettle(File4* f, int writeNow);
int file4readAheadQueue(File4* f, std::uint32_t position, void* buffer, std::uint32_t length,
                        ReadCompletion completion, void* completionData);
void file4readAheadCancel(File4* f);
// A sequential reader or writer that needs a half whose request the worker
// has not started yet does the transfer itself rather than wait for the
// worker to wake: the read-ahead into `buffer` is cancelled (its completion
// runs), or the queued write of `data` is made now. True when reclaimed.
bool file4readAheadReclaim(File4* f, const void* buffer);
bool file4writeDelayReclaim(File4* f, const void* data);
// Makes queued and finished read-aheads agree with bytes just read or about
// to be written.
void file4readAheadUpdate(File4* f, std::uint64_t position, std::uint32_t length, const void* bytes, int isWrite);
// The file's own read-ahead block, kept while the block cache runs: the
// read-ahead worker reads the cache block that holds `position` (`length`
// bytes of it, at most a block) into the file's buffer, where the file's
// reads find it. A block read ahead earlier goes to the cache as clean data
// first. Does nothing without the cache or the worker, for a block the
// cache holds, or for the block already being read or held.
void file4readAheadBlock(File4* f, std::uint32_t position, std::uint32_t length);
// Empties the file's own read-ahead block (ending a fill of it), for when
// another process may have changed the file.
void file4readAheadBlockDrop(File4* f);
// Copies a transfer that lies wholly inside the file's own read-ahead block
// from it, once a fill under way has ended; false when the block does not
// hold it.
bool file4readAheadBlockServe(File4* f, std::uint64_t position, void* buffer, std::uint32_t length);

// Coherence with queued writes, used by the direct paths of File4.
//
// worker4readPending is entered with the file's guard held: when the file
// has queued writes it reads the range itself, laying their bytes over the
// disk's (served true); otherwise the caller reads the disk.
std::uint32_t worker4readPending(File4* f, std::uint64_t position, void* buffer, std::uint32_t length,
                                 bool* served);
// Settles queued writes that overlap a direct write about to be made:
// superseded when covered, written first otherwise. Called without the
// guard, since it may wait for a write the worker is making. Returns the
// first failure of the writes made (reported), else 0.
int worker4reconcileWrite(File4* f, std::uint64_t position, std::uint32_t length);
// Drops queued writes that start beyond a new length and shortens those
// that end beyond it. Called without the guard, for the same reason.
void worker4trimPending(File4* f, std::uint64_t newLength);
// The end of the furthest queued write of the file; 0 when there is none.
std::uint64_t worker4pendingEnd(File4* f);

}  // namespace tessaly
