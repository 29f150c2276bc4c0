// The maintenance program beside a log file: the entries a run appends to
// a closed log, the logs its opening check refuses (with nothing changed),
// and a log another process is using.
#include <gtest/gtest.h>

#include <dirent.h>

#include <ctime>
#include <map>
#include <string>

#include "log/log_file.h"
#include "platform/platform.h"
#include "support/support.h"

namespace {

using log_file::Entry;
using log_file::entry;
using log_file::userData;
using table_builder::get16;
using table_builder::get32;
using testing_support::readFile;
using testing_support::writeFile;

class LogRun : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(testing_support::copyFixture("plain", dir.path())); }
  std::string expectedOutput() { return readFile(testing_support::fixturesDir() + "/plain/expected-output.txt"); }
  std::string logName() { return log_file::realDir(dir.path()) + "/C4.LOG"; }
  testing_support::RunResult run() { return testing_support::runProgram(TESSALY_LDAPMAINT, {}, dir.path()); }

  testing_support::ScratchDir dir;
};

TEST_F(LogRun, NoLogFileIsNoLogAndNoneIsMade) {
  const testing_support::RunResult r = run();
  EXPECT_EQ(r.out, expectedOutput());
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_FALSE(testing_support::fileExists(dir.file("C4.LOG")));
}

TEST_F(LogRun, ClosedLogGetsTheRunsEntriesAppended) {
  const std::string before = log_file::closedLog();
  writeFile(dir.file("C4.LOG"), before);
  // Read before the run, so the header values compared below are those the program found when it
  // opened the table.
  const std::string table = readFile(dir.file("ldapext.dbf"));
  const std::int64_t started = tessaly::os::timeSeconds();
  const testing_support::RunResult r = run();
  const std::int64_t ended = tessaly::os::timeSeconds();
  EXPECT_EQ(r.out, expectedOutput());
  EXPECT_EQ(r.exitStatus, 0);

  const std::string after = readFile(dir.file("C4.LOG"));
  // Fatal on purpose: the cut at before.size() on the next line yields whole entries only if the
  // old bytes are still in front.
  ASSERT_EQ(after.substr(0, before.size()), before) << "entries are only appended";
  std::vector<Entry> added = log_file::readBackwards(after.substr(before.size()));
  // The closing 16 is what a later run needs to find at the end; the shared log further down ends
  // its additions at 18.
  ASSERT_EQ(log_file::types(added), (std::vector<unsigned>{15, 1, 12, 3, 18, 16}));

  EXPECT_EQ(added[0].data, userData("PUBLIC"));
  const std::string open = added[1].data;
  const std::string name = log_file::realDir(dir.path()) + "/LDAPEXT.DBF";
  // Layout after the name, counted from its end: record length at 0 (4 bytes), field count at 4
  // (2), record count at 6 (4), access time at 10 (4), update date at 14 (3). That makes 17 bytes,
  // plus the 2-byte name length in front.
  ASSERT_EQ(open.size(), 2 + name.size() + 4 + 2 + 4 + 4 + 3);
  EXPECT_EQ(get16(open, 0), name.size());
  EXPECT_EQ(open.substr(2, name.size()), name);
  std::size_t at = 2 + name.size();
  EXPECT_EQ(get32(open, at), get16(table, 10)) << "record length";
  EXPECT_EQ(get16(open, at + 4), 12u) << "fields (no memo field in this table)";
  EXPECT_EQ(get32(open, at + 6), get32(table, 4)) << "record count as opened";
  const std::uint32_t accessed = get32(open, at + 10);
  // Only an upper bound can be tied to the run, since the file may have been accessed before it
  // started.
  EXPECT_GT(accessed, 0u);
  EXPECT_LE(accessed, static_cast<std::uint32_t>(ended));
  EXPECT_EQ(open.substr(at + 14, 3), table.substr(1, 3)) << "date of the last update";
  for (std::size_t i = 2; i < added.size(); i++) EXPECT_EQ(added[i].data, "") << "entry " << added[i].type;

  // The number itself is not fixed, so it is taken from the type 1 entry; entries 12 and 3 must
  // repeat it in both ids, and the others carry 0.
  const std::uint32_t handle = added[1].id1;
  EXPECT_NE(handle, 0u);
  for (const Entry& e : added) {
    SCOPED_TRACE(e.type);
    EXPECT_EQ(e.client, 0u);
    EXPECT_EQ(e.transaction, 0u);
    const bool tableEntry = e.type == 1 || e.type == 12 || e.type == 3;
    EXPECT_EQ(e.id1, tableEntry ? handle : 0u);
    EXPECT_EQ(e.id2, tableEntry ? handle : 0u);
    // Entry times run 3600 seconds ahead of timeSeconds(), so both bounds are shifted; the access
    // time above is compared with the clock directly.
    EXPECT_GE(e.time, static_cast<std::uint32_t>(started + 3600));
    EXPECT_LE(e.time, static_cast<std::uint32_t>(ended + 3600));
  }

  // The log is closed again: a second run is let in and appends the same.
  const testing_support::RunResult again = run();
  EXPECT_EQ(again.exitStatus, 0);
  // Cutting at after.size() leaves only the second run's entries, without those of the first.
  EXPECT_EQ(log_file::types(log_file::readBackwards(readFile(dir.file("C4.LOG")).substr(after.size()))),
            (std::vector<unsigned>{15, 1, 12, 3, 18, 16}));
}

// Logs nobody uses that were not closed cleanly: the opening check refuses
// them, the table is not opened and no file changes.
TEST_F(LogRun, RefusedLogsFailTheOpenAndChangeNothing) {
  const std::string user = entry(15, 0, userData("PUBLIC"));
  struct Case {
    const char* what;
    std::string log;
    int code;
    long extended;
  };
  // Code -70 goes with logs that do not start with a whole entry of length 30: empty, four bytes
  // long, or starting with a longer entry. The others start properly and give -1210. An entry
  // without data takes 30 bytes, so the 59-byte log is one byte short of two entries.
  const Case cases[] = {
      {"left open by a process that is gone", entry(16) + user + entry(1, 0, "x"), -1210, 80133},
      {"empty", "", -70, 90282},
      {"one entry of 30 bytes", entry(16), -1210, 80133},
      {"59 bytes", entry(16) + entry(18, 0, std::string(29, 'x')).substr(0, 29), -1210, 80133},
      {"first entry marks a backed-up log", entry(17) + user + entry(18) + entry(16), -1210, 80147},
      {"first length is not 30", user + entry(18) + entry(16), -70, 90282},
      {"last entry of type 16 carries data", entry(16) + user + entry(16, 0, "x"), -1210, 80133},
      {"too short for an entry", std::string("\x1E\0\0\0", 4), -70, 90282},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(dir.file("C4.LOG"), c.log);
    // Taken after the log is written, so the comparison covers the log as well as the table. As a
    // refused run changes nothing, the next case starts from the same files.
    const auto before = testing_support::filesIn(dir.path());
    const testing_support::RunResult r = run();
    EXPECT_EQ(r.out, "Tessaly error - " + std::to_string(c.code) + " - " + std::to_string(c.extended) + " - " +
                         logName() + " -  - \nError opening database\n");
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(testing_support::filesIn(dir.path()), before);
  }
}

// While another process holds a client byte the log is in use and taken as
// sound, however it ends; this run takes the next client number, and as it
// is not the last user it does not mark the log closed.
TEST_F(LogRun, LogInUseByAnotherProcessIsSharedAndLeftOpen) {
  // Has the same shape as the first refused log above, with no closing 16; only the lock held by
  // the other process makes the run accept it.
  const std::string before = entry(16) + entry(15, 0, userData("PUBLIC")) + entry(1, 0, "x");
  writeFile(dir.file("C4.LOG"), before);
  const std::string path = dir.file("C4.LOG");
  // The handle is not closed in the callback, because the byte has to stay locked while the
  // program runs.
  testing_support::OtherProcess other([&] {
    tessaly::os::FileHandle h = tessaly::os::invalidHandle;
    return tessaly::os::fileOpen(path.c_str(), true, 0, false, &h) == tessaly::os::Fail::none &&
           tessaly::os::lockRange(h, 1000001001, 1) == tessaly::os::LockResult::ok;
  });
  // Without the lock the log would count as abandoned and the run would be refused, so there is no
  // point in going on.
  ASSERT_TRUE(other.held());
  const testing_support::RunResult r = run();
  EXPECT_EQ(r.out, expectedOutput());
  std::vector<Entry> added = log_file::readBackwards(readFile(path).substr(before.size()));
  EXPECT_EQ(log_file::types(added), (std::vector<unsigned>{15, 1, 12, 3, 18}));
  // A run that has the log to itself writes client 0, as the appending test shows.
  for (const Entry& e : added) EXPECT_EQ(e.client, 1u);
}

}  // namespace
