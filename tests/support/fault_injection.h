// Fault injection for tests: counts the platform layer's operations of the
// chosen kinds (on every thread) and fails the k-th, or ends the process
// there, or runs a callback before each. Installed for the life of the
// object.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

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
  bool kinds_[tessaly::os::faultOpCount] = {};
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

namespace testing_support {

// A power cut, simulated in the manner of LevelDB's fault-injection
// environment: for the files of one directory it keeps what is on the disk
// for sure (each file's bytes as of its last sync, and which files exist as
// of the directory's last sync). At the cut it puts every file in a state a
// power cut could leave: of the 512-byte sectors that changed since the
// file's last sync an arbitrary (seeded) choice keeps the new bytes (none,
// all or some, in any order), the length is the old or the new one, files
// created since the directory's last sync are gone and files deleted since
// then come back. Then the process ends (status 86). Installed for the life
// of the object; files outside the directory are not watched.
class PowerCut : public tessaly::os::FaultInjector {
 public:
  // `dir` holds the files to watch, all on the disk for sure as it is now.
  PowerCut(const std::string& dir, std::uint64_t seed);
  ~PowerCut() override;
  PowerCut(const PowerCut&) = delete;
  PowerCut& operator=(const PowerCut&) = delete;

  // The power goes before the k-th sync (of a file or a directory), or
  // before the k-th write or length change, counted from the call; 0: never.
  void cutAtSync(long k) { cutAtSync_ = k == 0 ? 0 : syncs_.load() + k; }
  void cutAtWrite(long k) { cutAtWrite_ = k == 0 ? 0 : writes_.load() + k; }
  // The power goes now.
  [[noreturn]] void cut();

  long syncs() const { return syncs_.load(); }
  long writes() const { return writes_.load(); }

  // What happened to the watched files, in order, as lines "<kind> <file
  // name> <position> <length>", kind one of write, truncate, sync,
  // dirsync, remove, open. Kept only when `record` is set.
  void record(bool on) { record_ = on; }
  std::vector<std::string> events() const;

  bool fail(FaultOp op, tessaly::os::FileHandle handle) override;
  void done(FaultOp op, tessaly::os::FileHandle handle, std::uint64_t position, std::uint64_t length,
            bool ok) override;
  void opened(tessaly::os::FileHandle handle, const char* path) override;
  void directorySynced(const char* path) override;
  void removing(const char* path) override;

 private:
  struct File {
    bool durableEntry = false;  // its directory entry is on the disk for sure
    bool exists = true;
    std::string durable;        // its bytes on the disk for sure
    std::string removed;        // its bytes when it was deleted
  };
  // The watched name of a path, empty for a file outside the directory.
  std::string watched(const char* path) const;
  void note(const char* kind, const std::string& name, std::uint64_t position, std::uint64_t length);
  void waitWhileCutting();

  std::string dir_;
  std::uint64_t seed_;
  mutable std::mutex mutex_;
  std::map<std::string, File> files_;             // by name within the directory
  std::map<tessaly::os::FileHandle, std::string> names_;
  std::vector<std::string> events_;
  std::atomic<bool> record_{false};
  std::atomic<long> syncs_{0};
  std::atomic<long> writes_{0};
  std::atomic<long> cutAtSync_{0};
  std::atomic<long> cutAtWrite_{0};
  std::atomic<long> inFlight_{0};  // writes between their check and their end
  std::atomic<bool> cutting_{false};
};

}  // namespace testing_support
