// Fault injection seam of the platform layer, for tests.
//
// Before every read, write, length change, flush and engine allocation the
// platform layer asks the installed injector whether the operation is to
// fail; an injector may also end the process there. It also tells the
// injector of every sleep. The program never
// installs one: with none installed each check is one load of a null
// pointer.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/platform.h"

namespace tessaly::os {

enum class FaultOp { read, write, truncate, flush, allocation };

class FaultInjector {
 public:
  virtual ~FaultInjector() = default;
  // Called on the thread that makes the operation, before it is made; true
  // makes it fail as the system would (a write as a full disk).
  virtual bool fail(FaultOp op, FileHandle handle) = 0;
  // Called after a read was made, so that a test can order another
  // thread's work between the read and what follows it.
  virtual void afterRead(FileHandle /*handle*/) {}
  // Lets a test fix the millisecond clock, so that runs which stamp values
  // from it write the same bytes; false leaves the real clock.
  virtual bool clock(std::uint32_t* /*now*/) { return false; }
  // Called before the calling thread sleeps for a number of milliseconds.
  virtual void sleeping(unsigned /*milliseconds*/) {}
};

// Null except while a test has one installed.
extern std::atomic<FaultInjector*> faultInjector;

inline bool faultAt(FaultOp op, FileHandle handle = invalidHandle) {
  FaultInjector* injector = faultInjector.load(std::memory_order_acquire);
  return injector != nullptr && injector->fail(op, handle);
}

inline void faultSleeping(unsigned milliseconds) {
  FaultInjector* injector = faultInjector.load(std::memory_order_acquire);
  if (injector != nullptr) injector->sleeping(milliseconds);
}

inline void faultAfterRead(FileHandle handle) {
  FaultInjector* injector = faultInjector.load(std::memory_order_acquire);
  if (injector != nullptr) injector->afterRead(handle);
}

}  // namespace tessaly::os
