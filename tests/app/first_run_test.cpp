// The program's first steps end to end: no table, or a table that another
// process has open.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/platform.h"
#include "support/support.h"

namespace {

using testing_support::runProgram;
using testing_support::ScratchDir;

// The hook prints each description cut to 100 characters.
std::string hookLine(int code, const std::string& name) {
  return "Tessaly error - " + std::to_string(code) + " - 90071 - " + name.substr(0, 100) + " -  - \n";
}

using testing_support::OtherProcessHolds;

TEST(FirstRun, NoTableInTheDirectory) {
  ScratchDir dir;
  const auto run = runProgram(TESSALY_LDAPMAINT, {}, dir.path());
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.out, hookLine(-64, dir.path() + "/LDAPEXT.DBF") + "Error opening database\n");
  // Nothing is left behind: no table, no log, no temporary file.
  DIR* d = ::opendir(dir.path().c_str());
  ASSERT_NE(d, nullptr);
  int entries = 0;
  while (struct dirent* e = ::readdir(d)) entries += e->d_name[0] != '.';
  ::closedir(d);
  EXPECT_EQ(entries, 0);
}

// Another process has the data file open: the exclusive open is refused as
// a sharing violation, and the run still ends with status 0.
TEST(FirstRun, TableOpenElsewhere) {
  for (int theirMode : {1, 0, 2}) {
    SCOPED_TRACE(theirMode);
    ScratchDir dir;
    ASSERT_TRUE(testing_support::makeTable(dir.path(), {"--records", "10"}));
    const std::string before = testing_support::readFile(dir.file("ldapext.dbf"));
    {
      OtherProcessHolds other(dir.file("ldapext.dbf"), theirMode);
      ASSERT_TRUE(other.held());
      const auto run = runProgram(TESSALY_LDAPMAINT, {}, dir.path());
      EXPECT_EQ(run.exitStatus, 0);
      EXPECT_EQ(run.out, hookLine(-61, dir.path() + "/LDAPEXT.DBF") + "Error opening database\n");
    }
    EXPECT_EQ(testing_support::readFile(dir.file("ldapext.dbf")), before);

    // Once the other process is gone the same table is maintained.
    const auto run = runProgram(TESSALY_LDAPMAINT, {}, dir.path());
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out.substr(0, 24), "Database Pack succeeded\n");
  }
}

// Another xBase program that keeps its share mode with a whole-file flock()
// has the table open: the tool refuses it the same way and packs nothing.
TEST(FirstRun, TableFlockedElsewhere) {
  ScratchDir dir;
  ASSERT_TRUE(testing_support::makeTable(dir.path(), {"--records", "10"}));
  const std::string before = testing_support::readFile(dir.file("ldapext.dbf"));
  for (bool exclusive : {true, false}) {
    SCOPED_TRACE(exclusive);
    testing_support::OtherProcessFlocks other(dir.file("ldapext.dbf"), exclusive);
    ASSERT_TRUE(other.held());
    const auto run = runProgram(TESSALY_LDAPMAINT, {}, dir.path());
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, hookLine(-61, dir.path() + "/LDAPEXT.DBF") + "Error opening database\n");
  }
  EXPECT_EQ(testing_support::readFile(dir.file("ldapext.dbf")), before);
}

}  // namespace
