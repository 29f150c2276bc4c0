// Waiting on a shared word: a store with its wake ends the wait, and a
// store without one ends it within the wait's short time limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "context/atomic4.h"
#include "platform/platform.h"

namespace {

using Clock = std::chrono::steady_clock;

TEST(WordWait, StoreFromAnotherThreadEndsTheWait) {
  for (int round = 0; round < 200; round++) {
    int word = 0;
    std::thread setter([&] { tessaly::storeRelease(word, 1 + round % 2); });
    EXPECT_EQ(tessaly::waitFor(word, [](int v) { return v != 0; }), 1 + round % 2);
    setter.join();
  }
}

// Nobody ever wakes the waiter here, so every return of a wait whose word
// still holds the value is the time limit's doing.
TEST(WordWait, WaitWithoutAWakeEndsAtTheTimeLimit) {
  int word = 5;
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < 3; i++) tessaly::os::wordWait(&word, 5);
  // Each wait lasted its time limit (about a millisecond): it did wait.
  EXPECT_GE(Clock::now() - start, std::chrono::microseconds(2500));
}

TEST(WordWait, StoreWithoutAWakeIsSeenAfterTheTimeLimit) {
  int word = 0;
  std::atomic<int> looks{0};
  std::thread setter([&] {
    // Stores only once the waiter has come back from two waits with the
    // word unchanged: the store below is seen through the time limit.
    while (looks.load() < 3) std::this_thread::yield();
    std::atomic_ref<int>(word).store(7);  // no wake
  });
  EXPECT_EQ(tessaly::waitFor(word,
                             [&](int v) {
                               looks++;
                               return v == 7;
                             }),
            7);
  setter.join();
  EXPECT_GE(looks.load(), 4);
}

// A word that already differs returns without waiting: a batch of such
// calls takes less than one time limit, where a batch of waits that did
// wait would take at least 20 of them. The best of a few batches is
// taken, so that the machine's load cannot make it fail.
TEST(WordWait, WordThatAlreadyDiffersReturnsAtOnce) {
  int word = 7;
  Clock::duration best = Clock::duration::max();
  for (int batch = 0; batch < 50 && best >= std::chrono::microseconds(900); batch++) {
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < 20; i++) tessaly::os::wordWait(&word, 3);
    best = std::min(best, Clock::now() - start);
  }
  EXPECT_LT(best, std::chrono::microseconds(900));
}

}  // namespace
