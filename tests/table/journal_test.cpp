// Overwrites of records in a table held alone: held until a journal's
// commit, seen by reads meanwhile, and after a failure at any step either
// all in the file or none of them, decided by the next open.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "context/error4.h"
#include "support/fault_injection.h"
#include "table/engine_fixture.h"

namespace {

using table_builder::TableShape;
using testing_support::FaultInjection;
using testing_support::FaultOp;
using testing_support::hookLines;
using testing_support::PowerCut;

class JournalTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    c4.openShareMode = tessaly::share4exclusive;
  }
  // `n` records of `width` bytes: a flag and one C field.
  void makeTable(int n, unsigned width) {
    shape = TableShape{};
    shape.fields = {{"TEXT", 'C', width - 1}};
    for (int i = 0; i < n; i++) shape.records.push_back(table_builder::record(shape, ' ', {value(i + 1, "old")}));
    path = put("T", shape);
  }
  static std::string value(long n, const char* what) { return std::string(what) + " " + std::to_string(n); }
  // The field of record n as it lies in the file (or in `file`, the
  // file's bytes read before).
  std::string onDisk(long n, const std::string& file) {
    const unsigned width = table_builder::recordWidth(shape);
    return trimmed(file.substr(table_builder::headerLength(shape) + (n - 1) * width + 1, width - 1));
  }
  std::string onDisk(long n) { return onDisk(n, bytesOf("T")); }
  static std::string trimmed(std::string s) { return s.substr(0, s.find_last_not_of(' ') + 1); }
  std::string read(tessaly::Data4* d, long n) {
    EXPECT_EQ(tessaly::d4go(d, n), 0);
    tessaly::Field4* f = tessaly::d4field(d, "TEXT");
    return trimmed(std::string(tessaly::f4ptr(f), f->len));
  }
  static int change(tessaly::Data4* d, long n, const std::string& tail = "") {
    if (tessaly::d4go(d, n) != 0) return -1;
    const std::string v = value(n, "new") + tail;
    if (tessaly::f4assignN(tessaly::d4field(d, "TEXT"), v.data(), static_cast<unsigned>(v.size())) != 0) return -1;
    return tessaly::d4write(d, n, 0, 0);
  }
  std::string journalName() { return dir.file("T.DBF-redo"); }
  bool journalCommitted() {
    if (!testing_support::fileExists(journalName())) return false;
    return testing_support::readFile(journalName()).compare(0, 8, std::string("TSJRNL1\0", 8)) == 0;
  }

  TableShape shape;
  std::string path;
};

TEST_F(JournalTest, OverwritesReachTheFileOnlyThroughTheCommit) {
  makeTable(6, 40);
  tessaly::Data4* d = open(path);
  ASSERT_NE(d, nullptr);
  for (long n : {2, 5, 2}) ASSERT_EQ(change(d, n), 0);
  EXPECT_EQ(onDisk(2), value(2, "old")) << "written before its commit";
  EXPECT_EQ(read(d, 2), value(2, "new")) << "a read does not see the held record";
  EXPECT_EQ(read(d, 3), value(3, "old"));
  EXPECT_FALSE(testing_support::fileExists(journalName()));

  ASSERT_EQ(tessaly::d4flush(d), 0);
  EXPECT_EQ(onDisk(2), value(2, "new"));
  EXPECT_EQ(onDisk(5), value(5, "new"));
  // Kept for the next commit, its header wiped.
  EXPECT_TRUE(testing_support::fileExists(journalName()));
  EXPECT_FALSE(journalCommitted());

  ASSERT_EQ(change(d, 6), 0);
  ASSERT_EQ(tessaly::d4close(d), 0);
  EXPECT_EQ(onDisk(6), value(6, "new"));
  EXPECT_FALSE(testing_support::fileExists(journalName()));
  EXPECT_TRUE(hookLines().empty());
}

// Records of 2,000 bytes: the journal holds about 524 of them, so 1,200
// overwrites commit twice on their own before the close.
TEST_F(JournalTest, AFullJournalCommitsByItself) {
  makeTable(1200, 2000);
  tessaly::Data4* d = open(path);
  ASSERT_NE(d, nullptr);
  for (long n = 1; n <= 1200; n++) ASSERT_EQ(change(d, n), 0);
  EXPECT_EQ(onDisk(1), value(1, "new"));
  EXPECT_EQ(onDisk(1200), value(1200, "old"));
  for (long n : {1, 600, 1200}) EXPECT_EQ(read(d, n), value(n, "new"));
  ASSERT_EQ(tessaly::d4close(d), 0);
  const std::string file = bytesOf("T");
  for (long n = 1; n <= 1200; n++) ASSERT_EQ(onDisk(n, file), value(n, "new")) << n;
  EXPECT_TRUE(hookLines().empty());
}

// The power goes before each sync of 1,100 overwrites of 2,000-byte records
// (two commits on their own, then the close's), each record written twice
// while held, its head and then its tail. The next open finds each commit
// whole or absent, in order: the records new are 0, 524, 1,048 or all 1,100
// of the first ones, each whole.
TEST_F(JournalTest, APowerCutKeepsEachCommitWholeOrAbsent) {
  constexpr long count = 1100;
  makeTable(count, 2000);
  const std::string before = bytesOf("T");
  constexpr int closed = 87;  // the run went through: no sync was left
  const std::string tail = " and a tail";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr long step = 4;  // each run takes seconds there
#else
  constexpr long step = 1;
#endif
  for (long k = 1;; k += step) {
    SCOPED_TRACE("sync " + std::to_string(k));
    put("T", before);
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
      PowerCut power(dir.path(), static_cast<std::uint64_t>(k));
      power.cutAtSync(k);
      tessaly::Code4 own{};
      if (tessaly::code4init(&own, nullptr, 6500, 0, 1) != 0) ::_exit(1);
      own.openShareMode = tessaly::share4exclusive;
      tessaly::Data4* d = tessaly::d4open(&own, path.c_str());
      if (d == nullptr) ::_exit(1);
      for (long n = 1; n <= count; n++) {
        if (change(d, n) != 0 || change(d, n, tail) != 0) ::_exit(1);
      }
      if (tessaly::d4close(d) != 0) ::_exit(1);
      ::_exit(closed);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    const int code = WEXITSTATUS(status);
    ASSERT_TRUE(code == 86 || code == closed) << code;
    tessaly::Data4* d = open(path);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(tessaly::d4close(d), 0);
    EXPECT_FALSE(testing_support::fileExists(journalName()));
    const std::string file = bytesOf("T");
    long firstOld = 1;
    while (firstOld <= count && onDisk(firstOld, file) == value(firstOld, "new") + tail) firstOld++;
    for (long n = firstOld; n <= count; n++) ASSERT_EQ(onDisk(n, file), value(n, "old")) << n;
    EXPECT_TRUE(firstOld == 1 || firstOld == 525 || firstOld == 1049 || firstOld == count + 1) << firstOld;
    if (code == closed) {
      EXPECT_EQ(firstOld, count + 1);
      EXPECT_GT(k, 6) << "fewer syncs than two commits take";
    }
    if (HasFailure() || code == closed) break;
  }
}

// Without syncs a journal guards nothing: records go to the file at once.
TEST_F(JournalTest, NoneWhileSyncingIsOff) {
  makeTable(3, 20);
  c4.syncToDisk = 0;
  tessaly::Data4* d = open(path);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(change(d, 2), 0);
  EXPECT_EQ(onDisk(2), value(2, "new"));
  ASSERT_EQ(tessaly::d4close(d), 0);
  EXPECT_FALSE(testing_support::fileExists(journalName()));
}

// Every operation of a commit (writes, syncs, length changes, reads) fails
// in turn. The flush reports it, later writes are refused, and the next
// open finds every record as before or every one as written: a committed
// journal is written again, one never committed dropped, none left over.
TEST_F(JournalTest, AFailureAtAnyStepLeavesAllOrNone) {
  const std::vector<long> changed = {1, 3, 4, 7};
  bool sawBefore = false;
  bool sawAfter = false;
  long k = 1;
  for (;; k++) {
    SCOPED_TRACE("operation " + std::to_string(k));
    makeTable(8, 700);
    testing_support::clearHook();
    tessaly::Data4* d = open(path);
    ASSERT_NE(d, nullptr);
    for (long n : changed) ASSERT_EQ(change(d, n), 0);
    int rc = 0;
    {
      FaultInjection faults({FaultOp::read, FaultOp::write, FaultOp::truncate, FaultOp::sync});
      faults.failAt(k);
      rc = tessaly::d4flush(d);
    }
    if (rc == 0) {
      ASSERT_EQ(tessaly::d4close(d), 0);
      break;
    }
    EXPECT_FALSE(hookLines().empty()) << "a failed commit reported nothing";
    c4.currentError = 0;
    // A failure once the records are in place (the header's write) leaves
    // the journal working; one before refuses every later write.
    const bool taken = change(d, 8) == 0;
    c4.currentError = 0;
    tessaly::d4close(d);
    c4.currentError = 0;

    tessaly::Data4* again = open(path);
    ASSERT_NE(again, nullptr);
    ASSERT_EQ(tessaly::d4close(again), 0);
    EXPECT_FALSE(testing_support::fileExists(journalName()));
    const bool after = onDisk(1) == value(1, "new");
    for (long n = 1; n <= 7; n++) {
      const bool isChanged = std::find(changed.begin(), changed.end(), n) != changed.end();
      EXPECT_EQ(onDisk(n), value(n, after && isChanged ? "new" : "old")) << n;
    }
    EXPECT_EQ(onDisk(8), value(8, taken ? "new" : "old"));
    if (!after) {
      EXPECT_FALSE(taken) << "a write taken after a failed commit";
    }
    (after ? sawAfter : sawBefore) = true;
    if (HasFailure()) break;
  }
  EXPECT_GT(k, 8);
  EXPECT_TRUE(sawBefore);
  EXPECT_TRUE(sawAfter) << "no failure came after the commit";
}

// A committed journal is written again only into the table it was made
// for: one whose table changed length since is refused (-200) and kept.
TEST_F(JournalTest, ACommittedJournalThatDoesNotFitIsRefused) {
  makeTable(8, 700);
  // Fail the operations of the commit in turn until one leaves the journal
  // committed with the records not yet all in place.
  bool committed = false;
  for (long k = 1; k < 40 && !committed; k++) {
    makeTable(8, 700);
    tessaly::Data4* d = open(path);
    ASSERT_NE(d, nullptr);
    for (long n : {2, 6}) ASSERT_EQ(change(d, n), 0);
    {
      FaultInjection faults({FaultOp::write, FaultOp::sync});
      faults.failAt(k);
      tessaly::d4flush(d);
    }
    c4.currentError = 0;
    tessaly::d4close(d);
    c4.currentError = 0;
    committed = journalCommitted() && onDisk(6) == value(6, "old");
  }
  ASSERT_TRUE(committed);
  const std::string table = bytesOf("T");
  testing_support::clearHook();
  put("T", table + std::string(700, ' '));
  EXPECT_EQ(open(path), nullptr);
  EXPECT_EQ(c4.currentError, tessaly::e4data);
  EXPECT_FALSE(hookLines().empty());
  EXPECT_TRUE(journalCommitted());
  c4.currentError = 0;

  put("T", table);
  tessaly::Data4* d = open(path);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(read(d, 6), value(6, "new"));
  ASSERT_EQ(tessaly::d4close(d), 0);
  EXPECT_FALSE(testing_support::fileExists(journalName()));
}

}  // namespace
