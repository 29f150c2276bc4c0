/*
 * Makes chosen file operations fail, or ends the process at a chosen one and leaves the files as a
 * power cut might. Both classes install themselves as the process's single fault injector when
 * built and take it out when destroyed, so one is used at a time. FaultInjection counts matching
 * operations and answers true for those that must fail. PowerCut lets operations through while it
 * tracks what each file has for sure on disk; at the cut it rewrites the directory from that and
 * exits. Its writes count as in flight from fail() to done(), so both calls must pair up.
 */
#include "support/fault_injection.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>

namespace testing_support {

FaultInjection::FaultInjection(std::initializer_list<FaultOp> kinds) {
  for (FaultOp k : kinds) kinds_[static_cast<int>(k)] = true;
  // Stored last and with release order, so a thread that loads the pointer with acquire order
  // finds the kinds filled in.
  tessaly::os::faultInjector.store(this, std::memory_order_release);
}

FaultInjection::~FaultInjection() { tessaly::os::faultInjector.store(nullptr, std::memory_order_release); }

bool FaultInjection::fail(FaultOp op, tessaly::os::FileHandle handle) {
  if (!kinds_[static_cast<int>(op)]) return false;
  // The invalid handle stands for every handle. Operations filtered out here or above are not
  // counted, so the numbers run over the matching ones only.
  if (handle_ != tessaly::os::invalidHandle && handle != handle_) return false;
  const long k = ++count_;
  // Runs before the exit and the failure are decided, so it also sees the operation at which the
  // process ends.
  if (before_) before_(op, k);
  if (exitAt_ != 0 && k == exitAt_) ::_exit(86);
  // failAt_ hits one operation and failFrom_ that one and all later ones: 3 fails only the third,
  // or the third, fourth and so on. Counting starts at 1, so 0 switches either off.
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

namespace testing_support {
namespace {

// Uses the system calls directly, so it does not come back into the injector while a caller holds
// mutex_. A file that cannot be opened reads as empty.
std::string readWhole(const std::string& path) {
  std::string bytes;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

void writeWhole(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // The status 87 separates a failed rewrite from the 86 of a completed cut.
  if (fd < 0) ::_exit(87);
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) ::_exit(87);
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

std::string realDirectory(const std::string& dir) {
  char resolved[PATH_MAX];
  return ::realpath(dir.c_str(), resolved) == nullptr ? std::string() : std::string(resolved);
}

constexpr std::size_t sector = 512;

// What a power cut may leave of a file whose disk held `durable` for sure
// and whose system cache held `current`: the old or the new length, and of
// the sectors that differ, none, all or an arbitrary choice of the new.
std::string afterCut(const std::string& durable, const std::string& current, std::mt19937_64& random) {
  const int mode = static_cast<int>(random() % 4);  // 0 none, 1 all, else some
  if (mode == 0) return durable;
  if (mode == 1) return current;
  // With 600 durable and 1500 current bytes and the new length chosen, the old content is padded
  // with zeros to 1500. The sectors at 0, 512 and 1024 are then decided one by one, the last being
  // 476 bytes long.
  const std::size_t length = (random() & 1) != 0 ? current.size() : durable.size();
  std::string out = durable;
  out.resize(length, '\0');
  for (std::size_t at = 0; at < length; at += sector) {
    const std::size_t n = std::min(sector, length - at);
    // Past the end of a file that has shrunk, the new content counts as zeros.
    std::string now = at < current.size() ? current.substr(at, n) : std::string();
    now.resize(n, '\0');
    if (now != out.substr(at, n) && (random() & 1) != 0) out.replace(at, n, now);
  }
  return out;
}

}  // namespace

PowerCut::PowerCut(const std::string& dir, std::uint64_t seed) : dir_(realDirectory(dir)), seed_(seed) {
  if (DIR* listing = ::opendir(dir_.c_str())) {
    while (const dirent* e = ::readdir(listing)) {
      const std::string name = e->d_name;
      struct stat st;
      if (::stat((dir_ + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      File& f = files_[name];
      // What is in the directory at the start counts as safely on disk, both the entry and the
      // content.
      f.durableEntry = true;
      f.durable = readWhole(dir_ + "/" + name);
    }
    ::closedir(listing);
  }
  tessaly::os::faultInjector.store(this, std::memory_order_release);
}

PowerCut::~PowerCut() { tessaly::os::faultInjector.store(nullptr, std::memory_order_release); }

std::string PowerCut::watched(const char* path) const {
  const char* slash = std::strrchr(path, '/');
  // For a path such as /name the slash is the first character, and keeping it gives the root
  // directory instead of an empty name.
  const std::string dir = slash == nullptr ? std::string(".") : std::string(path, slash == path ? 1 : slash - path);
  if (realDirectory(dir) != dir_) return {};
  return slash == nullptr ? std::string(path) : std::string(slash + 1);
}

// Does not lock; every caller already holds mutex_.
void PowerCut::note(const char* kind, const std::string& name, std::uint64_t position, std::uint64_t length) {
  if (record_) {
    events_.push_back(std::string(kind) + " " + name + " " + std::to_string(position) + " " + std::to_string(length));
  }
}

std::vector<std::string> PowerCut::events() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return events_;
}

void PowerCut::waitWhileCutting() {
  // Every other thread stops where it is while the power goes.
  while (cutting_.load()) ::usleep(100000);
}

bool PowerCut::fail(FaultOp op, tessaly::os::FileHandle) {
  if (op == FaultOp::write || op == FaultOp::truncate) {
    // Counted in flight before the look at cutting_, so that a cut either
    // waits for this write or this write waits for ever.
    ++inFlight_;
    if (cutting_.load()) {
      // The count is given back before waiting, because cut() waits until it reaches zero.
      --inFlight_;
      waitWhileCutting();
    }
    // The cut comes before the chosen write is made, so that write never reaches the file. This
    // thread drops its own count first, or cut() would wait for itself.
    if (++writes_ == cutAtWrite_) {
      --inFlight_;
      cut();
    }
    return false;
  }
  waitWhileCutting();
  // Cut before the sync runs, so what it would have secured is still open to loss.
  if (op == FaultOp::sync && ++syncs_ == cutAtSync_) cut();
  return false;
}

void PowerCut::done(FaultOp op, tessaly::os::FileHandle handle, std::uint64_t position, std::uint64_t length,
                    bool ok) {
  if (op == FaultOp::write || op == FaultOp::truncate) {
    if (record_) {
      std::lock_guard<std::mutex> hold(mutex_);
      const auto it = names_.find(handle);
      if (it != names_.end()) note(op == FaultOp::write ? "write" : "truncate", it->second, position, length);
    }
    // Given back whether or not the write succeeded, and only after the event is noted.
    --inFlight_;
    waitWhileCutting();
    return;
  }
  // Only a successful sync or flush moves the durable content forward.
  if ((op != FaultOp::sync && op != FaultOp::flush) || !ok) return;
  std::lock_guard<std::mutex> hold(mutex_);
  const auto it = names_.find(handle);
  if (it == names_.end()) return;
  files_[it->second].durable = readWhole(dir_ + "/" + it->second);
  note("sync", it->second, 0, 0);
}

void PowerCut::opened(tessaly::os::FileHandle handle, const char* path) {
  std::lock_guard<std::mutex> hold(mutex_);
  const std::string name = watched(path);
  if (name.empty()) {
    // The system reuses handle numbers, so one that now belongs to a file elsewhere must lose its
    // old name.
    names_.erase(handle);
    return;
  }
  names_[handle] = name;
  files_[name].exists = true;  // a new one: its entry is not on the disk yet
  note("open", name, 0, 0);
}

void PowerCut::directorySynced(const char* path) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (watched(path).empty()) return;
  // Syncing the directory settles the entries: existing files keep theirs, and removed ones are
  // forgotten because they can no longer come back.
  for (auto it = files_.begin(); it != files_.end();) {
    if (it->second.exists) {
      it->second.durableEntry = true;
      ++it;
    } else {
      it = files_.erase(it);
    }
  }
  note("dirsync", ".", 0, 0);
}

void PowerCut::removing(const char* path) {
  std::lock_guard<std::mutex> hold(mutex_);
  const std::string name = watched(path);
  const auto it = name.empty() ? files_.end() : files_.find(name);
  if (it == files_.end()) return;
  // Until the directory is synced a cut may bring the file back, so its last content is kept while
  // it can still be read.
  if (it->second.durableEntry) it->second.removed = readWhole(dir_ + "/" + name);
  it->second.exists = false;
  note("remove", name, 0, 0);
}

void PowerCut::cut() {
  // Set before the wait, so that new writes step aside and the count can fall to zero.
  cutting_ = true;
  // The writes other threads are making land first: the cut decides what
  // of them stays.
  while (inFlight_.load() > 0) ::usleep(1000);
  // Locked only after the wait: done() may need mutex_ before it gives back its count, and holding
  // it earlier would block both.
  std::lock_guard<std::mutex> hold(mutex_);
  std::mt19937_64 random(seed_);
  for (auto& [name, f] : files_) {
    const std::string path = dir_ + "/" + name;
    // A file whose entry was never synced vanishes whole, even if its content was.
    if (!f.durableEntry) {
      if (f.exists) ::unlink(path.c_str());
      continue;
    }
    // A file removed without a directory sync is written back here, with its content at removal
    // taken as the current one.
    writeWhole(path, afterCut(f.durable, f.exists ? readWhole(path) : f.removed, random));
  }
  ::_exit(86);
}

}  // namespace testing_support
