// Words shared between the application thread and the workers.
//
// Request states, completion flags and the workers' started and stop words
// are plain ints inside pooled records (which are cleared and reused as raw
// memory). Every access from more than one thread goes through these
// helpers: the writer publishes (sequentially consistent, so that its wake
// and a waiter's sleep cannot miss each other) and wakes the threads that
// wait for the word; the poller reads with acquire or waits with waitFor.
#pragma once

#include <atomic>

#include "platform/platform.h"

namespace tessaly {

inline int loadAcquire(const int& word) {
  return std::atomic_ref<int>(const_cast<int&>(word)).load(std::memory_order_acquire);
}

inline void storeRelease(int& word, int value) {
  std::atomic_ref<int>(word).store(value, std::memory_order_seq_cst);
  os::wordWake(&word);
}

// Waits until `done` says yes to the word's value; returns that value.
template <typename Done>
int waitFor(const int& word, Done done) {
  int value;
  while (!done(value = loadAcquire(word))) os::wordWait(&word, value);
  return value;
}

inline int atomicIncrement(int& word) {
  const int value = std::atomic_ref<int>(word).fetch_add(1, std::memory_order_seq_cst) + 1;
  os::wordWake(&word);
  return value;
}

inline int atomicDecrement(int& word) {
  const int value = std::atomic_ref<int>(word).fetch_sub(1, std::memory_order_seq_cst) - 1;
  os::wordWake(&word);
  return value;
}

}  // namespace tessaly
