// Test helpers: the recording error hook, scratch directories, fixture
// copies and running the built programs.
#pragma once

#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace testing_support {

struct HookLine {
  int code;
  long extended;
  std::string desc1, desc2, desc3;
};

// Every report the engine made since the last clear (thread-safe).
std::vector<HookLine> hookLines();
void clearHook();

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes. `enter` makes it current until the
// object goes.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void enter();

 private:
  std::string path_;
  std::string previous_;
};

// The fixture tables kept in the repository (tests/data/fixtures).
std::string fixturesDir();
// Copies every file of fixture `name` into `dir`; false when it is missing.
bool copyFixture(const std::string& name, const std::string& dir);
// Copies every file of the test data directory `name` (tests/data/<name>,
// beside the fixtures) into `dir`; false when it is missing.
bool copyTestData(const std::string& name, const std::string& dir);

std::string readFile(const std::string& path);
// Every file of `dir` (not its subdirectories' contents) by name, with its
// bytes: what a run left there, to compare or to look for leftovers in.
std::map<std::string, std::string> filesIn(const std::string& dir);
void writeFile(const std::string& path, const std::string& bytes);
bool fileExists(const std::string& path);
// Files this process holds open in `dir` that have no name there (the
// engine's temporary files): their paths as the system shows them.
std::vector<std::string> namelessFilesIn(const std::string& dir);
// The bytes of a file this process holds open on `handle`, named or not.
std::string readOpenFile(int handle);

struct RunResult {
  int exitStatus;  // -1 when the program did not exit normally
  std::string out;
};
// Runs a program with arguments in a directory, capturing standard output.
RunResult runProgram(const std::string& program, const std::vector<std::string>& args, const std::string& dir);

// A second process, forked to hold something (a file open, a lock) the way
// another program would: `setUp` runs in the child, which reports whether it
// succeeded and then stays alive, keeping only what setUp opened, until it
// is released; then `tearDown`, when given, runs in the child before it ends.
class OtherProcess {
 public:
  explicit OtherProcess(const std::function<bool()>& setUp, const std::function<void()>& tearDown = {});
  ~OtherProcess() { release(); }
  OtherProcess(const OtherProcess&) = delete;
  OtherProcess& operator=(const OtherProcess&) = delete;
  bool held() const { return held_; }
  void release();

 private:
  int pid_ = -1;
  int release_ = -1;
  bool held_ = false;
};

// A second process that keeps a file open with a share mode until released.
class OtherProcessHolds : public OtherProcess {
 public:
  OtherProcessHolds(const std::string& path, int shareMode);
};

// The full path of a command found on PATH, empty when there is none.
std::string commandPath(const std::string& name);

// A second process that holds a whole-file flock() on a file the way other
// xBase programs on Linux keep their share modes, until released. held() is
// false when the lock could not be had at once.
class OtherProcessFlocks : public OtherProcess {
 public:
  OtherProcessFlocks(const std::string& path, bool exclusive);
};

// Whether another program could take a flock() on the file right now, never
// waiting (through an open of its own, which any holder's lock excludes).
bool flockFree(const std::string& path, bool exclusive);

// Whether bytes 1 to 3 of a table header (the year modulo 100, month, day)
// are the local date at `before` or at `after`: the clock read before and
// after the run that wrote them, so that a run across midnight passes.
bool headerDatedBetween(const std::string& header, std::time_t before, std::time_t after);

// Generates an ldapext table with the sample generator; true on success.
bool makeTable(const std::string& dir, const std::vector<std::string>& args);

}  // namespace testing_support
