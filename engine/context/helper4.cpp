#include "context/helper4.h"

#include <cassert>
#include <new>

#include "context/atomic4.h"
#include "platform/platform.h"

namespace tessaly {

// The queue and the stop flag are guarded by the critical section. The
// helper resets `go` only under it and when it found nothing to do, and the
// owner sets `go` under it after each change, so no post is missed.
struct Helper4 {
  os::CriticalSection* critical;
  os::Event* go;
  os::Event* ended;
  Helper4job* head;
  Helper4job* tail;
  bool stopping;
};

namespace {

constexpr std::size_t helperStack = 256 * 1024;

void helperMain(void* argument) {
  auto* h = static_cast<Helper4*>(argument);
  for (;;) {
    os::criticalEnter(h->critical);
    Helper4job* job = h->head;
    if (job != nullptr) {
      h->head = job->next;
      if (h->head == nullptr) h->tail = nullptr;
    }
    const bool stop = job == nullptr && h->stopping;
    if (job == nullptr && !stop) os::eventReset(h->go);
    os::criticalLeave(h->critical);
    if (stop) break;
    if (job == nullptr) {
      os::eventWait(h->go);
      continue;
    }
    os::processorTake();
    job->task(job->argument);
    os::processorGive();
    storeRelease(job->done, 1);  // the owner may reuse the job from here on
  }
  // The last thing this thread does with the helper: the owner frees it
  // once its wait returns.
  os::eventSet(h->ended);
}

void freeHelper(Helper4* h) {
  if (h->critical != nullptr) os::criticalDelete(h->critical);
  os::eventClose(h->go);
  os::eventClose(h->ended);
  delete h;
}

}  // namespace

Helper4* helper4start() {
  auto* h = new (std::nothrow) Helper4{};
  if (h == nullptr) return nullptr;
  h->critical = os::criticalCreate();
  h->go = os::eventCreate();
  h->ended = os::eventCreate();
  if (h->critical == nullptr || h->go == nullptr || h->ended == nullptr ||
      !os::threadStart(helperMain, h, helperStack)) {
    freeHelper(h);
    return nullptr;
  }
  return h;
}

void helper4post(Helper4* h, Helper4job* job, Helper4task task, void* argument) {
  assert(h != nullptr && job != nullptr && task != nullptr);
  job->next = nullptr;
  job->task = task;
  job->argument = argument;
  storeRelease(job->done, 0);
  os::criticalEnter(h->critical);
  if (h->tail == nullptr) {
    h->head = job;
  } else {
    h->tail->next = job;
  }
  h->tail = job;
  os::eventSet(h->go);
  os::criticalLeave(h->critical);
}

void helper4wait(Helper4job* job) {
  waitFor(job->done, [](int v) { return v != 0; });
}

void helper4stop(Helper4* h) {
  if (h == nullptr) return;
  os::criticalEnter(h->critical);
  assert(h->head == nullptr);
  h->stopping = true;
  os::eventSet(h->go);
  os::criticalLeave(h->critical);
  os::eventWait(h->ended);
  freeHelper(h);
}

}  // namespace tessaly
