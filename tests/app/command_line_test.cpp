// The program's command line and exit status, through the built program:
// the options that must leave the table alone, -C, --check, and the
// statuses a scheduler acts on.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "support/support.h"
#include "table/table_builder.h"

namespace {

using testing_support::readFile;
using testing_support::ScratchDir;

struct Captured {
  int status = -1;  // -1: did not exit normally
  std::string out, err;
};

// Runs the program in `dir` with standard output and standard error on
// pipes of their own (so standard error is not a terminal).
Captured run(const std::vector<std::string>& args, const std::string& dir) {
  int outPipe[2], errPipe[2];
  if (::pipe(outPipe) != 0 || ::pipe(errPipe) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) ::close(fd);
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    std::vector<char*> argv{const_cast<char*>(TESSALY_LDAPMAINT)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(TESSALY_LDAPMAINT, argv.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  Captured c;
  // Standard error is read after standard output closes: what the program
  // writes there is a line or two, well inside a pipe's buffer.
  char buf[4096];
  for (ssize_t n; (n = ::read(outPipe[0], buf, sizeof buf)) > 0;) c.out.append(buf, static_cast<std::size_t>(n));
  for (ssize_t n; (n = ::read(errPipe[0], buf, sizeof buf)) > 0;) c.err.append(buf, static_cast<std::size_t>(n));
  ::close(outPipe[0]);
  ::close(errPipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  c.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return c;
}

// Every file of a directory: its bytes and its modification time.
struct FileState {
  std::string bytes;
  long long mtimeNs;
  bool operator==(const FileState&) const = default;
};
std::map<std::string, FileState> snapshot(const std::string& dir) {
  std::map<std::string, FileState> files;
  DIR* d = ::opendir(dir.c_str());
  while (struct dirent* e = d == nullptr ? nullptr : ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string path = dir + "/" + e->d_name;
    struct stat st{};
    ::stat(path.c_str(), &st);
    files[e->d_name] = {readFile(path), st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
  }
  if (d != nullptr) ::closedir(d);
  return files;
}

std::string hookLine(int code, long extended, const std::string& name) {
  return "Tessaly error - " + std::to_string(code) + " - " + std::to_string(extended) + " - " + name + " -  - \n";
}

// A fixture table with an index, a memo file and deleted records, which
// any run that reached the table would change.
void tableWithIndex(const ScratchDir& dir) { ASSERT_TRUE(testing_support::copyFixture("cdx", dir.path())); }

const char usage[] = "usage: ldapmaint [-C DIR] [--check] | -h | --help | --version\n";

TEST(CommandLine, OptionsThatDoNotRunLeaveTheTableAlone) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string outStart;  // the beginning of standard output
    std::string err;       // all of standard error
  };
  const std::string help = "usage: ldapmaint [-C DIR] [--check]\n       ldapmaint -h | --help | --version\n";
  const std::vector<Case> cases = {
      {{"--help"}, 0, help, ""},
      {{"-h"}, 0, help, ""},
      {{"--version"}, 0, "ldapmaint (Tessaly) ", ""},
      {{"--bogus"}, 2, "", std::string("ldapmaint: unknown option '--bogus'\n") + usage},
      {{"-x"}, 2, "", std::string("ldapmaint: unknown option '-x'\n") + usage},
      {{"pack"}, 2, "", std::string("ldapmaint: unexpected argument 'pack'\n") + usage},
      {{"-"}, 2, "", std::string("ldapmaint: unexpected argument '-'\n") + usage},
      {{"-C"}, 2, "", std::string("ldapmaint: option -C needs a directory\n") + usage},
      // A refusal anywhere on the line wins over help, and over -C.
      {{"--help", "--bogus"}, 2, "", std::string("ldapmaint: unknown option '--bogus'\n") + usage},
      {{"-C", ".", "--check", "extra"}, 2, "", std::string("ldapmaint: unexpected argument 'extra'\n") + usage},
      // After "--" nothing is an option.
      {{"--", "--help"}, 2, "", std::string("ldapmaint: unexpected argument '--help'\n") + usage},
  };
  ScratchDir dir;
  tableWithIndex(dir);
  const auto before = snapshot(dir.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
    const Captured r = run(c.args, dir.path());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out.substr(0, c.outStart.size()), c.outStart);
    if (c.status == 2) {
      EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(snapshot(dir.path()), before);
  }
  // The version is one line: the name and a version number.
  const Captured version = run({"--version"}, dir.path());
  EXPECT_EQ(std::count(version.out.begin(), version.out.end(), '\n'), 1);
  EXPECT_GT(version.out.size(), std::string("ldapmaint (Tessaly) \n").size());
}

// -C runs in the directory as if started there: the fixture's exact output
// and its table changed there; a directory that cannot be entered is a
// failure before anything is opened.
TEST(CommandLine, DirectoryOption) {
  ScratchDir table, elsewhere;
  tableWithIndex(table);
  const std::string expected = readFile(testing_support::fixturesDir() + "/cdx/expected-output.txt");
  const auto before = snapshot(table.path());
  const Captured r = run({"-C", table.path()}, elsewhere.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, "");
  EXPECT_NE(snapshot(table.path()).at("ldapext.dbf").bytes, before.at("ldapext.dbf").bytes);
  EXPECT_TRUE(snapshot(elsewhere.path()).empty());

  // Joined to its argument, and relative to the directory before it.
  ScratchDir again;
  tableWithIndex(again);
  const std::string parent = again.path().substr(0, again.path().rfind('/'));
  const std::string leaf = again.path().substr(again.path().rfind('/') + 1);
  const Captured joined = run({"-C" + parent, "-C", leaf}, elsewhere.path());
  EXPECT_EQ(joined.status, 0);
  EXPECT_EQ(joined.out, expected);

  const Captured missing = run({"-C", table.file("absent")}, elsewhere.path());
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "ldapmaint: cannot change to directory '" + table.file("absent") + "'\n");
  EXPECT_TRUE(snapshot(elsewhere.path()).empty());
}

// A table whose _CLASS field is missing: the run does its job and prints
// its three lines, but the repair pass reports the missing field (and
// fixes nothing); a run that printed an error line does not end with 0.
TEST(ExitStatus, AnErrorLineInTheRepairPassFailsTheRun) {
  table_builder::TableShape t;
  t.fields = {{"CN", 'C', 20}, {"_OBJECTID", 'C', 16}, {"_OWNER", 'C', 10}, {"_PUBLIC", 'C', 1}, {"_TYPE", 'C', 1}};
  t.records = {table_builder::record(t, ' ', {"alice", "", "", "", ""}),
               table_builder::record(t, '*', {"bob", "", "", "", ""})};
  ScratchDir dir;
  testing_support::writeFile(dir.file("ldapext.dbf"), table_builder::build(t));
  const Captured r = run({}, dir.path());
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(r.out.substr(0, 34), "Database Pack succeeded\n1 Records\n");
  EXPECT_NE(r.out.find("Tessaly error - -210 - "), std::string::npos);
  EXPECT_EQ(r.out.substr(r.out.size() - 14), "Records fixed\n");
  EXPECT_EQ(r.err, "");
}

// Files another program has open: the exclusive open is refused and the
// status says "try again later", whichever of the table's files it is.
TEST(ExitStatus, AFileInUseElsewhereAsksForALaterRun) {
  for (const char* held : {"ldapext.dbf", "ldapext.cdx", "ldapext.fpt"}) {
    SCOPED_TRACE(held);
    ScratchDir dir;
    tableWithIndex(dir);
    const auto before = snapshot(dir.path());
    testing_support::OtherProcessHolds other(dir.file(held), 2);
    ASSERT_TRUE(other.held());
    const Captured r = run({}, dir.path());
    EXPECT_EQ(r.status, 75) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - 23), "Error opening database\n");
    EXPECT_NE(r.out.find("Tessaly error - -61 - "), std::string::npos) << r.out;
    EXPECT_EQ(snapshot(dir.path()), before);
  }
}

TEST(Check, SoundTableIsReportedAndLeftAlone) {
  ScratchDir dir;
  tableWithIndex(dir);
  ASSERT_EQ(run({}, dir.path()).status, 0);  // a run leaves the index sound
  // A log file beside the table is left alone too.
  testing_support::writeFile(dir.file("C4.LOG"), "");
  const auto before = snapshot(dir.path());
  const Captured r = run({"--check"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "ldapext is sound: 444 records, 9 tags\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(snapshot(dir.path()), before);

  // A table without an index is checked all the same.
  ScratchDir plain;
  ASSERT_TRUE(testing_support::copyFixture("plain", plain.path()));
  const Captured p = run({"--check"}, plain.path());
  EXPECT_EQ(p.status, 0) << p.out;
  EXPECT_EQ(p.out, "ldapext is sound: 200 records, 0 tags\n");
}

TEST(Check, FaultsGiveALineEachAndStatusOne) {
  ScratchDir dir;
  // The generator writes the tags empty: every record's key is missing.
  ASSERT_TRUE(testing_support::makeTable(dir.path(), {"--records", "3", "--index"}));
  const auto before = snapshot(dir.path());
  const Captured r = run({"--check"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("CN: record's key missing from the tag (record 1)\n"), std::string::npos) << r.out;
  const std::size_t lastLine = r.out.rfind('\n', r.out.size() - 2);
  EXPECT_EQ(r.out.substr(lastLine + 1), "ldapext has " +
                                            std::to_string(std::count(r.out.begin(), r.out.end(), '\n') - 1) +
                                            " faults\n");
  EXPECT_EQ(snapshot(dir.path()), before);
}

// Records that no index check would notice: a deletion mark that is neither
// blank nor '*', and memo references into the memo file's header, past its
// end, and to a value whose length runs past its end.
TEST(Check, RecordAndMemoFaults) {
  using table_builder::memoRef;
  table_builder::TableShape t;
  t.version = 0xF5;
  t.fields = {{"CN", 'C', 20}, {"DESCR", 'M', 10}};
  std::vector<std::uint32_t> blocks;
  std::string memo = table_builder::memoFile(64, {"hello", "a longer value"}, &blocks);
  table_builder::put32be(memo, blocks[1] * 64 + 4, 100000);
  t.records = {table_builder::record(t, ' ', {"sound", memoRef(blocks[0])}),
               table_builder::record(t, 'X', {"mark"}),
               table_builder::record(t, ' ', {"header", memoRef(2)}),
               table_builder::record(t, ' ', {"beyond", memoRef(1000)}),
               table_builder::record(t, ' ', {"too long", memoRef(blocks[1])}),
               table_builder::record(t, '*', {"deleted", memoRef(blocks[0])})};
  ScratchDir dir;
  testing_support::writeFile(dir.file("ldapext.dbf"), table_builder::build(t));
  testing_support::writeFile(dir.file("ldapext.fpt"), memo);
  const auto before = snapshot(dir.path());
  const Captured r = run({"--check"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "records: record 2: deletion mark 0x58 is neither blank nor '*' (a pack drops the record)\n"
                   "records: record 3, field DESCR: memo reference into the memo file's header (block 2)\n"
                   "records: record 4, field DESCR: memo reference past the end of the memo file (block 1000)\n"
                   "records: record 5, field DESCR: memo value runs past the end of the memo file (block " +
                       std::to_string(blocks[1]) + ")\n"
                   "ldapext has 4 faults\n");
  EXPECT_EQ(snapshot(dir.path()), before);

  // The same table mended is sound.
  t.records[1][0] = '*';
  t.records.resize(2);
  testing_support::writeFile(dir.file("ldapext.dbf"), table_builder::build(t));
  const Captured mended = run({"--check"}, dir.path());
  EXPECT_EQ(mended.status, 0) << mended.out;
  EXPECT_EQ(mended.out, "ldapext is sound: 2 records, 0 tags\n");
}

TEST(Check, TableThatCannotBeOpened) {
  ScratchDir dir;
  const Captured none = run({"--check"}, dir.path());
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, hookLine(-64, 90071, dir.path() + "/LDAPEXT.DBF") + "Error opening database\n");

  // The maintenance run has it: the check is asked to come back later.
  tableWithIndex(dir);
  const auto before = snapshot(dir.path());
  testing_support::OtherProcessHolds other(dir.file("ldapext.dbf"), 1);
  ASSERT_TRUE(other.held());
  const Captured busy = run({"--check"}, dir.path());
  EXPECT_EQ(busy.status, 75) << busy.out;
  EXPECT_EQ(snapshot(dir.path()), before);
}

}  // namespace
