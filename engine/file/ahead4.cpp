#include "file/ahead4.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

#include "context/atomic4.h"
#include "file/worker4.h"

namespace tessaly {
namespace {

constexpr int blockEmpty = 1;
constexpr int blockFilling = 2;
constexpr int blockValid = 3;

// The block has been read, or its read was cancelled. Runs on the worker,
// or on the thread that ends the request.
void blockDone(ReadAheadRequest* q) {
  File4* f = q->file;
  if (loadAcquire(q->state) == request4cancelled) {
    storeRelease(f->readAheadState, blockEmpty);
    return;
  }
  if (loadAcquire(f->readAheadState) == blockFilling) {
    storeRelease(f->readAheadState,
                 static_cast<std::uint32_t>(q->result) == f->readAheadLen ? blockValid : blockEmpty);
  }
}

// Ends a fill in progress: a queued one is dropped, one being read is
// waited for and its completion run now. The state is then 1 or 3. Only
// the application thread starts a fill, so a state of 2 it does not see
// is not begun meanwhile.
void endFill(File4* f) {
  if (loadAcquire(f->readAheadState) == blockFilling) worker4readAheadEnd(f, f->readAheadBuffer);
}

}  // namespace

bool ahead4ready(File4* f, std::uint32_t start, std::uint32_t length) {
  assert(worker4running(worker4readAhead(f->context)));
  if (f->readAheadBuffer == nullptr) {
    storeRelease(f->readAheadUsed, 1);
    f->readAheadBuffer = static_cast<char*>(std::malloc(length));
    if (f->readAheadBuffer == nullptr) return false;
    storeRelease(f->readAheadState, blockEmpty);
    f->readAheadLen = length;
    return true;
  }
  if (length > f->readAheadLen) return false;
  const int state = loadAcquire(f->readAheadState);
  return !((state == blockFilling || state == blockValid) && f->readAheadPos == start);
}

bool ahead4holds(const File4* f, std::uint32_t* position) {
  if (loadAcquire(f->readAheadState) != blockValid) return false;
  *position = f->readAheadPos;
  return true;
}

bool ahead4release(File4* f) {
  // Once the state is 1 (changed under the read-ahead critical section,
  // where the workers' writes update the block) nothing else touches it.
  Worker4* w = worker4readAhead(f->context);
  os::criticalEnter(w->critical);
  const bool held = loadAcquire(f->readAheadState) == blockValid;
  storeRelease(f->readAheadState, blockEmpty);
  os::criticalLeave(w->critical);
  return held;
}

void ahead4fill(File4* f, std::uint32_t start) {
  assert(f->readAheadBuffer != nullptr);
  endFill(f);
  Worker4* w = worker4readAhead(f->context);
  os::criticalEnter(w->critical);
  f->readAheadPos = start;
  storeRelease(f->readAheadState, blockFilling);
  os::criticalLeave(w->critical);
  if (file4readAheadQueue(f, start, f->readAheadBuffer, f->readAheadLen, blockDone, nullptr) != 0) {
    storeRelease(f->readAheadState, blockEmpty);
  }
}

bool file4readAheadBlockServe(File4* f, std::uint64_t position, void* buffer, std::uint32_t length) {
  int state = loadAcquire(f->readAheadState);
  if ((state != blockFilling && state != blockValid) || f->readAheadPos > position ||
      position + length > std::uint64_t{f->readAheadPos} + f->readAheadLen) {
    return false;
  }
  state = waitFor(f->readAheadState, [](int v) { return v != blockFilling; });
  if (state != blockValid) return false;
  // The copy is made under the read-ahead critical section: a write the
  // worker makes updates the block under it.
  Worker4* w = worker4readAhead(f->context);
  const bool locked = worker4running(w);
  if (locked) os::criticalEnter(w->critical);
  const bool valid = loadAcquire(f->readAheadState) == blockValid;
  if (valid) std::memcpy(buffer, f->readAheadBuffer + (position - f->readAheadPos), length);
  if (locked) os::criticalLeave(w->critical);
  return valid;
}

void file4readAheadBlockDrop(File4* f) {
  if (f == nullptr || f->readAheadBuffer == nullptr) return;
  if (worker4running(worker4readAhead(f->context))) endFill(f);
  storeRelease(f->readAheadState, blockEmpty);
}

void ahead4free(File4* f) {
  assert(f->pendingWrites.nLink == 0);
  std::free(f->readAheadBuffer);
  f->readAheadBuffer = nullptr;
}

}  // namespace tessaly
