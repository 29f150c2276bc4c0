// Words shared between the application thread and the workers.
//
// Request states, completion flags and the workers' started and stop words
// are plain ints inside pooled records (which are cleared and reused as raw
// memory). Every access from more than one thread goes through these
// helpers: the writer publishes with release, the poller reads with acquire.
#pragma once

#include <atomic>

namespace tessaly {

inline int loadAcquire(const int& word) {
  return std::atomic_ref<int>(const_cast<int&>(word)).load(std::memory_order_acquire);
}

inline void storeRelease(int& word, int value) {
  std::atomic_ref<int>(word).store(value, std::memory_order_release);
}

inline int atomicIncrement(int& word) {
  return std::atomic_ref<int>(word).fetch_add(1, std::memory_order_acq_rel) + 1;
}

inline int atomicDecrement(int& word) {
  return std::atomic_ref<int>(word).fetch_sub(1, std::memory_order_acq_rel) - 1;
}

}  // namespace tessaly
