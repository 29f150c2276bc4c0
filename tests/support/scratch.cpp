// Scratch directories, fixtures and child programs for tests.
#include <fcntl.h>
#include <ftw.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/platform.h"
#include "support/support.h"

namespace testing_support {

ScratchDir::ScratchDir() {
  const char* base = std::getenv("TMPDIR");
  // An unset and an empty TMPDIR both fall back to /tmp. mkdtemp replaces the six X's in place,
  // hence the writable, terminated copy below.
  std::string pattern = std::string(base != nullptr && *base ? base : "/tmp") + "/tessaly-test-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // Symbolic links are resolved so that paths built here match those the system reports; if that
  // fails, the name from mkdtemp is kept.
  char real[PATH_MAX];
  path_ = ::realpath(buf.data(), real) != nullptr ? real : buf.data();
}

// Leaves the directory before deleting it. FTW_DEPTH visits the contents before their directory,
// which remove() can only delete once empty; FTW_PHYS removes symbolic links themselves instead of
// following them out of the tree.
ScratchDir::~ScratchDir() {
  if (!previous_.empty()) {
    if (::chdir(previous_.c_str()) != 0) std::perror("chdir");
  }
  ::nftw(
      path_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

void ScratchDir::enter() {
  char cwd[PATH_MAX];
  // Only the first call records the old directory; a second would otherwise record the scratch
  // directory as the place to return to.
  if (previous_.empty() && ::getcwd(cwd, sizeof cwd) != nullptr) previous_ = cwd;
  if (::chdir(path_.c_str()) != 0) throw std::runtime_error("chdir failed");
}

std::string fixturesDir() { return TESSALY_FIXTURES; }

// A file that cannot be opened gives an empty string, the same as an empty file; use fileExists to
// tell them apart.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

namespace {

// Copies the files of directory `from` (not expected-output.txt) into `dir`,
// writable there.
bool copyFiles(const std::string& from, const std::string& dir) {
  DIR* d = ::opendir(from.c_str());
  if (d == nullptr) return false;
  while (struct dirent* e = ::readdir(d)) {
    // The dot test drops "." and ".." and hidden files as well.
    if (e->d_name[0] == '.' || std::strcmp(e->d_name, "expected-output.txt") == 0) continue;
    std::string bytes = readFile(from + "/" + e->d_name);
    writeFile(dir + "/" + e->d_name, bytes);
    ::chmod((dir + "/" + e->d_name).c_str(), 0644);
  }
  ::closedir(d);
  return true;
}

}  // namespace

bool copyFixture(const std::string& name, const std::string& dir) {
  const std::string root = fixturesDir();
  // With an empty root the path would become "/" plus the name, at the top of the file system, so
  // that case counts as missing.
  return !root.empty() && copyFiles(root + "/" + name, dir);
}

bool copyTestData(const std::string& name, const std::string& dir) {
  const std::string root = fixturesDir();
  return !root.empty() && copyFiles(root + "/../" + name, dir);
}

// Standard error is not captured and goes where the caller's goes. Status 127 also stands for a
// failed chdir or execv in the child.
RunResult runProgram(const std::string& program, const std::vector<std::string>& args, const std::string& dir) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return {-1, ""};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  // The pipe is drained to its end before waitpid: a child with more output than the pipe holds
  // would block in write and never exit.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// The child sends one byte through `ready` to report setUp's result. Nothing is ever written to
// `release`: closing its write end is the signal to finish, so the child also ends when the parent
// dies.
OtherProcess::OtherProcess(const std::function<bool()>& setUp, const std::function<void()>& tearDown) {
  int ready[2], release[2];
  if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only the child's own opens: nothing inherited keeps a lock alive.
    for (int fd = 3; fd < 1024; fd++) {
      // This also closes the child's own copy of release[1]; while that stayed open, the read
      // below would never see end of file. It must precede setUp, whose descriptors have to
      // survive.
      if (fd != ready[1] && fd != release[0]) ::close(fd);
    }
    const char ok = setUp() ? 1 : 0;
    if (::write(ready[1], &ok, 1) != 1) ::_exit(2);
    char c;
    while (::read(release[0], &c, 1) > 0) {
    }
    if (tearDown) tearDown();
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char ok = 0;
  // A child that dies before reporting gives end of file here, so held_ stays false instead of the
  // constructor hanging.
  held_ = ::read(ready[0], &ok, 1) == 1 && ok == 1;
  ::close(ready[0]);
  release_ = release[1];
}

// Closing comes before waiting, since the child waits for that close. On return tearDown has run
// and the child's descriptors are gone. Both members are reset, so the destructor may call this
// again.
void OtherProcess::release() {
  if (release_ >= 0) ::close(release_);
  release_ = -1;
  if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

OtherProcessHolds::OtherProcessHolds(const std::string& path, int shareMode)
    : OtherProcess([&] {
        // The handle is deliberately left open: it lives in the child until that process exits.
        tessaly::os::FileHandle h = tessaly::os::invalidHandle;
        return tessaly::os::fileOpen(path.c_str(), true, shareMode, false, &h) == tessaly::os::Fail::none;
      }) {}

std::string commandPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    // Empty entries are skipped. For "/usr/bin::/bin" the spans are 0-8, 9-9 (skipped) and 10-14;
    // then start is 15, past the size of 14, and the loop ends.
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

OtherProcessFlocks::OtherProcessFlocks(const std::string& path, bool exclusive)
    : OtherProcess([&] {
        // The lock belongs to this open, so the descriptor stays open until the child exits.
        const int fd = ::open(path.c_str(), O_RDWR);
        return fd >= 0 && ::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0;
      }) {}

bool flockFree(const std::string& path, bool exclusive) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A file that cannot be opened counts as not free.
  if (fd < 0) return false;
  const bool free = ::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0;
  ::close(fd);  // lets go of the lock with the last descriptor of the open
  return free;
}

std::map<std::string, std::string> filesIn(const std::string& dir) {
  std::map<std::string, std::string> files;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return files;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    // Unlike copyFiles, this keeps hidden files, so leftovers with a leading dot show up too.
    if (name != "." && name != "..") files[name] = readFile(dir + "/" + name);
  }
  ::closedir(d);
  return files;
}

std::vector<std::string> namelessFilesIn(const std::string& dir) {
  std::vector<std::string> found;
  char real[PATH_MAX];
  if (::realpath(dir.c_str(), real) == nullptr) return found;
  // The links under /proc/self/fd show resolved paths, so the directory is resolved first. The
  // closing slash keeps /tmp/a from matching files in /tmp/ab.
  const std::string prefix = std::string(real) + "/";
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return found;
  while (const dirent* e = ::readdir(d)) {
    char target[PATH_MAX];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string path(target, static_cast<std::size_t>(n));
    const std::string deleted = " (deleted)";
    // The size test comes first because the subtraction after it is unsigned and would wrap on a
    // short path.
    if (path.rfind(prefix, 0) == 0 && path.size() > deleted.size() &&
        path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
      found.push_back(path);
    }
  }
  ::closedir(d);
  return found;
}

// Opening through /proc makes a separate open of a regular file, so reading starts at byte 0 and
// leaves the handle's own position alone.
std::string readOpenFile(int handle) { return readFile("/proc/self/fd/" + std::to_string(handle)); }

bool headerDatedBetween(const std::string& header, std::time_t before, std::time_t after) {
  if (header.size() < 4) return false;
  for (const std::time_t when : {before, after}) {
    std::tm local{};
    localtime_r(&when, &local);
    // tm_year counts from 1900 and tm_mon from 0: 31 December 2024 has 124 and 11, giving bytes
    // 24, 12, 31.
    if (header[1] == static_cast<char>((local.tm_year + 1900) % 100) && header[2] == static_cast<char>(local.tm_mon + 1) &&
        header[3] == static_cast<char>(local.tm_mday)) {
      return true;
    }
  }
  return false;
}

bool makeTable(const std::string& dir, const std::vector<std::string>& args) {
  RunResult r = runProgram(TESSALY_MKLDAPEXT, args, dir);
  return r.exitStatus == 0;
}

}  // namespace testing_support
