// Waiting on a shared word: a store with its wake ends the wait, and a
// store without one ends it within the wait's short time limit.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "context/atomic4.h"
#include "platform/platform.h"

namespace {

TEST(WordWait, StoreFromAnotherThreadEndsTheWait) {
  for (int round = 0; round < 200; round++) {
    int word = 0;
    std::thread setter([&] { tessaly::storeRelease(word, 1 + round % 2); });
    EXPECT_EQ(tessaly::waitFor(word, [](int v) { return v != 0; }), 1 + round % 2);
    setter.join();
  }
}

TEST(WordWait, StoreWithoutAWakeIsSeenAfterTheTimeLimit) {
  int word = 0;
  std::thread setter([&] {
    tessaly::os::sleepMs(5);
    std::atomic_ref<int>(word).store(7);  // no wake
  });
  EXPECT_EQ(tessaly::waitFor(word, [](int v) { return v == 7; }), 7);
  setter.join();
  // A word that already differs returns at once.
  tessaly::os::wordWait(&word, 3);
}

}  // namespace
