// Runs of the maintenance program that cannot open the table (none there,
// a damaged one, one another program holds): the exact hook line, "Error
// opening database", exit status 1 (75 when another program holds it:
// try again later), and every file left as it was.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <string>
#include <vector>

#include "context/code4.h"
#include "context/error4.h"
#include "record/data4.h"
#include "start/start4.h"
#include "support/support.h"
#include "table/table4.h"
#include "table/table_builder.h"

namespace {

using testing_support::readFile;
using testing_support::writeFile;

std::string hookLine(int code, long extended, const std::string& d1, const std::string& d2 = "",
                     const std::string& d3 = "") {
  return "Tessaly error - " + std::to_string(code) + " - " + std::to_string(extended) + " - " + d1 + " - " + d2 +
         " - " + d3 + "\n";
}

// Offset of the descriptor terminator of a data file.
std::size_t terminatorAt(const std::string& b) {
  std::size_t at = 32;
  while (b[at] != 0x0D) at += 32;
  return at;
}

struct DamageCase {
  const char* label;
  const char* fixture;
  std::function<void(std::string& dbf)> damage;
  bool dropMemo;
  int code;
  long extended;
  bool namesMemo;  // the line names the memo file, not the table
};

TEST(DamagedTable, OpenFailsWithOneHookLineAndTouchesNothing) {
  using table_builder::put16;
  using table_builder::put32;
  const std::vector<DamageCase> cases = {
      {"count one below the records", "plain", [](std::string& b) { put32(b, 4, table_builder::get32(b, 4) - 1); },
       false, tessaly::e4data, 80137, false},
      {"one record more than the count", "plain",
       [](std::string& b) {
         const std::size_t width = table_builder::get16(b, 10);
         b.insert(b.size() - 1, b.substr(table_builder::get16(b, 8), width));
       },
       false, tessaly::e4data, 80137, false},
      {"record length 0", "plain", [](std::string& b) { put16(b, 10, 0); }, false, tessaly::e4data, 80137, false},
      {"count of all ones", "plain", [](std::string& b) { put32(b, 4, 0xFFFFFFFFu); }, false, tessaly::e4data, 80137,
       false},
      {"no descriptor terminator", "plain", [](std::string& b) { b[terminatorAt(b)] = ' '; }, false, tessaly::e4data,
       80137, false},
      {"unknown field type", "plain", [](std::string& b) { b[32 + 8 * 32 + 11] = 'X'; }, false, tessaly::e4fieldType,
       80006, false},
      {"B field in a FoxPro 2 table", "plain", [](std::string& b) { b[32 + 8 * 32 + 11] = 'B'; }, false,
       tessaly::e4data, 80006, false},
      {"descriptors one byte short", "plain", [](std::string& b) { b[32 + 0 * 32 + 16] = 39; }, false, tessaly::e4data,
       90130, false},
      {"memo file missing", "memo", [](std::string&) {}, true, tessaly::e4fileFind, 90071, true},
      // Read at the wrong offset, every record would look deleted to the pack.
      {"header length one byte too large", "plain", [](std::string& b) { put16(b, 8, table_builder::get16(b, 8) + 1); },
       false, tessaly::e4data, 80137, false},
      {"header length one byte too large, with memo", "memo",
       [](std::string& b) { put16(b, 8, table_builder::get16(b, 8) + 1); }, false, tessaly::e4data, 80137, false},
      {"Visual FoxPro header cut from 904 to 836", "vfp", [](std::string& b) { put16(b, 8, 836); }, false,
       tessaly::e4data, 80137, false},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.label);
    testing_support::ScratchDir dir;
    if (!testing_support::copyFixture(c.fixture, dir.path())) FAIL() << "fixture missing";
    // The Visual FoxPro fixture keeps its names in capitals.
    const std::string dbfName = testing_support::fileExists(dir.file("ldapext.dbf")) ? "ldapext.dbf" : "LDAPEXT.DBF";
    std::string dbf = readFile(dir.file(dbfName));
    c.damage(dbf);
    writeFile(dir.file(dbfName), dbf);
    if (c.dropMemo) {
      ASSERT_EQ(std::remove(dir.file("ldapext.fpt").c_str()), 0);
    }
    const auto before = testing_support::filesIn(dir.path());

    const testing_support::RunResult run = testing_support::runProgram(TESSALY_LDAPMAINT, {}, dir.path());
    EXPECT_EQ(run.exitStatus, 1);
    const std::string line = c.namesMemo ? hookLine(c.code, c.extended, dir.file("LDAPEXT.FPT"))
                                         : hookLine(c.code, c.extended, "ldapext", dir.file("LDAPEXT.DBF"));
    EXPECT_EQ(run.out, line + "Error opening database\n");
    EXPECT_EQ(testing_support::filesIn(dir.path()), before);
  }
}

TEST(DamagedTable, NoTableInTheDirectory) {
  testing_support::ScratchDir dir;
  const testing_support::RunResult run = testing_support::runProgram(TESSALY_LDAPMAINT, {}, dir.path());
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.out, hookLine(tessaly::e4fileFind, 90071, dir.file("LDAPEXT.DBF")) + "Error opening database\n");
  EXPECT_TRUE(testing_support::filesIn(dir.path()).empty());
}

TEST(DamagedTable, DescriptionsAreCutTo100Characters) {
  testing_support::ScratchDir base;
  std::string deep = base.path();
  while (deep.size() < 130) {
    deep += "/directory-of-some-length";
    ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0);
  }
  const testing_support::RunResult run = testing_support::runProgram(TESSALY_LDAPMAINT, {}, deep);
  const std::string full = deep + "/LDAPEXT.DBF";
  EXPECT_EQ(run.out, hookLine(tessaly::e4fileFind, 90071, full.substr(0, 100)) + "Error opening database\n");
}

// Directories whose names end in dots, and a working directory as long as
// the system allows, are ordinary places for a table.
TEST(DamagedTable, OddButLegitimateDirectories) {
  testing_support::ScratchDir base;
  std::string deep = base.path() + "/ab..";
  ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0);
  std::vector<std::string> dirs = {deep};
  // PATH_MAX counts the NUL: the pack image's name ("LDAPEXT.DBF-pack",
  // the longest name a run forms) takes all of it.
  const std::size_t longest = 4096 - 1 - std::string("/LDAPEXT.DBF-pack").size();
  while (deep.size() < longest) {
    deep += "/" + std::string(std::min<std::size_t>(200, longest - deep.size() - 1), 'd');
    ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0) << deep.size();
  }
  ASSERT_EQ(deep.size(), longest);
  dirs.push_back(deep);
  for (const std::string& dir : dirs) {
    SCOPED_TRACE(dir.size());
    ASSERT_TRUE(testing_support::makeTable(dir, {"--records", "10", "--deleted", "2"}));
    const testing_support::RunResult run = testing_support::runProgram(TESSALY_LDAPMAINT, {}, dir);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out.substr(0, run.out.find('\n') + 1), "Database Pack succeeded\n") << run.out;
  }
}

// A name that cannot be formed fails the open itself: one hook line and
// "Error opening database", never a later step working on no table.
TEST(DamagedTable, NameTooLongFailsTheOpen) {
  testing_support::ScratchDir base;
  std::string deep = base.path();
  // The data file's name does not fit, then already the log file's.
  for (const std::size_t tooLong : {4096 - 1 - std::string("/LDAPEXT").size(), std::size_t{4096 - 4}}) {
    SCOPED_TRACE(tooLong);
    while (deep.size() < tooLong) {
      deep += "/" + std::string(std::min<std::size_t>(200, tooLong - deep.size() - 1), 'd');
      ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0) << deep.size();
    }
    const testing_support::RunResult run = testing_support::runProgram(TESSALY_LDAPMAINT, {}, deep);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.out, hookLine(tessaly::e4parm, 90346, "") + "Error opening database\n");
  }
}

// The data file held by the engine in this process, opened exclusively.
class EngineHolds {
 public:
  explicit EngineHolds(const std::string& dir) {
    if (tessaly::code4init(&c4_, nullptr, 6500, 0, 1) != 0) return;
    c4_.openShareMode = 1;
    d_ = tessaly::d4open(&c4_, (dir + "/ldapext").c_str());
  }
  ~EngineHolds() { tessaly::code4initUndo(&c4_); }
  EngineHolds(const EngineHolds&) = delete;
  EngineHolds& operator=(const EngineHolds&) = delete;
  bool held() const { return d_ != nullptr; }

 private:
  tessaly::Code4 c4_{};
  tessaly::Data4* d_ = nullptr;
};

template <typename Holder, typename... Args>
std::shared_ptr<void> holding(Args&&... args) {
  auto holder = std::make_shared<Holder>(std::forward<Args>(args)...);
  if (!holder->held()) return nullptr;
  return holder;
}

// Another program has the table open, whichever way it holds it: the
// exclusive open is refused as a permission error, the run ends with
// status 75 (try again later) and touches no file; once the other lets go,
// the same table is maintained.
TEST(DamagedTable, TableHeldElsewhereIsAPermissionError) {
  using testing_support::OtherProcessFlocks;
  using testing_support::OtherProcessHolds;
  const struct {
    const char* label;
    std::function<std::shared_ptr<void>(const std::string& dir)> hold;
  } holders[] = {
      {"another process, share mode 1", [](const std::string& dir) { return holding<OtherProcessHolds>(dir + "/ldapext.dbf", 1); }},
      {"another process, share mode 0", [](const std::string& dir) { return holding<OtherProcessHolds>(dir + "/ldapext.dbf", 0); }},
      {"another process, share mode 2", [](const std::string& dir) { return holding<OtherProcessHolds>(dir + "/ldapext.dbf", 2); }},
      {"another program's exclusive flock",
       [](const std::string& dir) { return holding<OtherProcessFlocks>(dir + "/ldapext.dbf", true); }},
      {"another program's shared flock",
       [](const std::string& dir) { return holding<OtherProcessFlocks>(dir + "/ldapext.dbf", false); }},
      {"this process's engine, exclusive", [](const std::string& dir) { return holding<EngineHolds>(dir); }},
  };
  for (const auto& h : holders) {
    SCOPED_TRACE(h.label);
    testing_support::ScratchDir dir;
    ASSERT_TRUE(testing_support::makeTable(dir.path(), {"--records", "10", "--deleted", "2"}));
    const auto before = testing_support::filesIn(dir.path());
    {
      const std::shared_ptr<void> held = h.hold(dir.path());
      ASSERT_NE(held, nullptr) << "the table could not be held";
      const testing_support::RunResult run = testing_support::runProgram(TESSALY_LDAPMAINT, {}, dir.path());
      EXPECT_EQ(run.exitStatus, 75);
      EXPECT_EQ(run.out, hookLine(tessaly::e4permiss, 90071, dir.file("LDAPEXT.DBF")) + "Error opening database\n");
    }
    EXPECT_TRUE(testing_support::filesIn(dir.path()) == before) << "a file was changed";

    const testing_support::RunResult run = testing_support::runProgram(TESSALY_LDAPMAINT, {}, dir.path());
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out.substr(0, 24), "Database Pack succeeded\n") << run.out;
  }
}

}  // namespace
