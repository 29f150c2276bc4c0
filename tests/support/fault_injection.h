// Fault injection for tests: counts the platform layer's operations of the
// chosen kinds (on every thread) and fails the k-th, or ends the process
// there, or runs a callback before each. Installed for the life of the
// object.
#pragma once

#include <atomic>
#include <functional>
#include <initializer_list>

#include "platform/fault.h"

namespace testing_support {

using tessaly::os::FaultOp;

class FaultInjection : public tessaly::os::FaultInjector {
 public:
  // Counts the operations of `kinds`; none fails until told.
  explicit FaultInjection(std::initializer_list<FaultOp> kinds = {FaultOp::read, FaultOp::write, FaultOp::truncate,
                                                                  FaultOp::flush, FaultOp::allocation});
  ~FaultInjection() override;
  FaultInjection(const FaultInjection&) = delete;
  FaultInjection& operator=(const FaultInjection&) = delete;

  // Operations are numbered from 1 after the call that arms them.
  // The k-th counted operation fails; 0: none.
  void failAt(long k) { failAt_ = k == 0 ? 0 : count_.load() + k; }
  // Every counted operation from the k-th on fails (a full disk that stays
  // full); 0: none.
  void failFrom(long k) { failFrom_ = k == 0 ? 0 : count_.load() + k; }
  // The process ends (status 86, nothing flushed) before the k-th counted
  // operation is made.
  void exitAt(long k) { exitAt_ = k == 0 ? 0 : count_.load() + k; }
  // Only operations on this descriptor count (invalid: all).
  void onlyHandle(tessaly::os::FileHandle h) { handle_ = h; }
  // Runs before every counted operation, with its number.
  void before(std::function<void(FaultOp, long)> callback) { before_ = std::move(callback); }
  // Runs after every read (counted or not) of the descriptor given to
  // onlyHandle, or of any descriptor.
  void afterRead(std::function<void()> callback) { afterRead_ = std::move(callback); }

  long count() const { return count_.load(); }
  bool fired() const { return fired_.load(); }
  bool fail(FaultOp op, tessaly::os::FileHandle handle) override;
  void afterRead(tessaly::os::FileHandle handle) override;

 private:
  bool kinds_[5] = {};
  std::atomic<long> count_{0};
  std::atomic<bool> fired_{false};
  // Read by the workers too.
  std::atomic<long> failAt_{0};
  std::atomic<long> failFrom_{0};
  std::atomic<long> exitAt_{0};
  std::atomic<tessaly::os::FileHandle> handle_{tessaly::os::invalidHandle};
  std::function<void(FaultOp, long)> before_;
  std::function<void()> afterRead_;
};

// An injector that fails nothing, installed for the life of the object: a
// base for tests that only watch the platform layer or fix its clock.
class WatchingInjector : public tessaly::os::FaultInjector {
 public:
  WatchingInjector() { tessaly::os::faultInjector.store(this, std::memory_order_release); }
  ~WatchingInjector() override { tessaly::os::faultInjector.store(nullptr, std::memory_order_release); }
  WatchingInjector(const WatchingInjector&) = delete;
  WatchingInjector& operator=(const WatchingInjector&) = delete;
  bool fail(FaultOp, tessaly::os::FileHandle) override { return false; }
};

}  // namespace testing_support
