#include "support/fault_injection.h"

#include <unistd.h>

namespace testing_support {

FaultInjection::FaultInjection(std::initializer_list<FaultOp> kinds) {
  for (FaultOp k : kinds) kinds_[static_cast<int>(k)] = true;
  tessaly::os::faultInjector.store(this, std::memory_order_release);
}

FaultInjection::~FaultInjection() { tessaly::os::faultInjector.store(nullptr, std::memory_order_release); }

bool FaultInjection::fail(FaultOp op, tessaly::os::FileHandle handle) {
  if (!kinds_[static_cast<int>(op)]) return false;
  if (handle_ != tessaly::os::invalidHandle && handle != handle_) return false;
  const long k = ++count_;
  if (before_) before_(op, k);
  if (exitAt_ != 0 && k == exitAt_) ::_exit(86);
  if ((failAt_ != 0 && k == failAt_) || (failFrom_ != 0 && k >= failFrom_)) {
    fired_ = true;
    return true;
  }
  return false;
}

void FaultInjection::afterRead(tessaly::os::FileHandle handle) {
  if (handle_ != tessaly::os::invalidHandle && handle != handle_) return;
  if (afterRead_) afterRead_();
}

}  // namespace testing_support
