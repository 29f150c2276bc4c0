// Fault injection seam of the platform layer, for tests.
//
// Before every read, write, length change, flush, sync and engine
// allocation the platform layer asks the installed injector whether the
// operation is to fail; an injector may also end the process there. It also
// tells the injector of every sleep, of the file each handle opens, of the
// end of every write, length change and sync, and of every file it is about
// to delete, so that an injector can keep what would survive a power cut.
// The program never
// installs one: with none installed each check is one load of a null
// pointer.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/platform.h"

namespace tessaly::os {

// sync: a file's or a directory's data made durable (fsync, fdatasync); a
// directory's sync is asked with an invalid handle.
enum class FaultOp { read, write, truncate, flush, allocation, sync };
constexpr int faultOpCount = 6;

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
  // Called once a file is opened or created on `handle`, with its path.
  virtual void opened(FileHandle /*handle*/, const char* /*path*/) {}
  // Called after a write, a length change or a sync of a file asked for
  // (and not failed) by fail(): `position` and `length` are the write's
  // range or the new length (0 for a sync); `ok` whether the system made it.
  virtual void done(FaultOp /*op*/, FileHandle /*handle*/, std::uint64_t /*position*/, std::uint64_t /*length*/,
                    bool /*ok*/) {}
  // Called after the directory holding `path` was synced.
  virtual void directorySynced(const char* /*path*/) {}
  // Called before the file `path` is deleted.
  virtual void removing(const char* /*path*/) {}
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

namespace tessaly::os {

inline void faultOpened(FileHandle handle, const char* path) {
  FaultInjector* injector = faultInjector.load(std::memory_order_acquire);
  if (injector != nullptr) injector->opened(handle, path);
}

inline void faultDone(FaultOp op, FileHandle handle, std::uint64_t position, std::uint64_t length, bool ok) {
  FaultInjector* injector = faultInjector.load(std::memory_order_acquire);
  if (injector != nullptr) injector->done(op, handle, position, length, ok);
}

inline void faultDirectorySynced(const char* path) {
  FaultInjector* injector = faultInjector.load(std::memory_order_acquire);
  if (injector != nullptr) injector->directorySynced(path);
}

inline void faultRemoving(const char* path) {
  FaultInjector* injector = faultInjector.load(std::memory_order_acquire);
  if (injector != nullptr) injector->removing(path);
}

}  // namespace tessaly::os
