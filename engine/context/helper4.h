// A helper thread that runs tasks beside the thread that owns it, one at a
// time and in the order they were posted. Tasks work on memory the owner
// hands over, and at most on files it hands over with it, read and written
// as the background workers do (through the file's guard, reporting only by
// result); they never call the engine's error path or pools, so every
// failure is reported on the owner's thread.
//
// Threads: only the owner calls these functions. From a post until the wait
// for that job returns, the job and the task's memory belong to the helper.
#pragma once

namespace tessaly {

struct Helper4;
using Helper4task = void (*)(void* argument);

// One posted task; the owner keeps it in place until its wait returns.
struct Helper4job {
  Helper4job* next;  // in the helper's queue, under its critical section
  Helper4task task;
  void* argument;
  int done;  // 1 once the task has run: atomic access only
};

// Null when no thread can be had; the owner then does all of the work.
Helper4* helper4start();
void helper4post(Helper4* helper, Helper4job* job, Helper4task task, void* argument);
// Returns once the job's task has run.
void helper4wait(Helper4job* job);
// Ends the thread and frees the helper; null does nothing.
// REQUIRES: every posted job waited for (checked only for jobs not yet
// started).
void helper4stop(Helper4* helper);

}  // namespace tessaly
