// File handles: open and create under the share rules, transfers at 64-bit
// positions, lengths, and the reports of each failure.
#include "file/file4.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

#include "context/code4.h"
#include "start/start4.h"
#include "context/error4.h"
#include "platform/platform.h"
#include "support/support.h"

namespace {

using tessaly::File4;
using testing_support::clearHook;
using testing_support::hookLines;
using testing_support::readFile;
using testing_support::ScratchDir;
using testing_support::writeFile;

using testing_support::OtherProcessHolds;

// Exercises the file handle calls on real files in a scratch directory, judging each failure by
// its return code, the lines caught by the error hook and the code left in the context. The tests
// share one context without workers and one handle, f, which a test closes before using it for
// another file. Hook lines pile up until clearHook, so a count covers everything since the last
// clearing. A failure can leave its code in currentError, and the tests set that back to 0 before
// judging the next call on its own.
class File4Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // The last argument is noWorkers, so 1 starts the context without background workers. The hook
    // is cleared afterwards, so a test counts its own lines and not those of an earlier one.
    ASSERT_EQ(tessaly::code4init(&c4, nullptr, 6500, 0, 1), 0);
    clearHook();
  }
  // The handle goes first because it was opened through c4. This also runs after a failed ASSERT
  // or when the test has closed f itself, which is fine because closing a closed record returns 0.
  void TearDown() override {
    tessaly::file4close(&f);
    tessaly::code4initUndo(&c4);
  }
  tessaly::Code4 c4{};
  File4 f{};
  ScratchDir dir;
};

TEST_F(File4Test, CreateWriteReadLengthClose) {
  const std::string name = dir.file("DATA.DBF");
  ASSERT_EQ(tessaly::file4create(&f, &c4, name.c_str(), 1), 0);
  EXPECT_STREQ(f.name, name.c_str());
  EXPECT_NE(f.name, name.c_str());  // a copy of its own
  EXPECT_EQ(tessaly::file4write(&f, 0, "0123456789", 10), 0);
  // Writing at 20 leaves a gap from 10 to 19; the length is the end of the furthest write, 20 + 2
  // = 22.
  EXPECT_EQ(tessaly::file4write(&f, 20, "xy", 2), 0);
  EXPECT_EQ(tessaly::file4len(&f), 22u);
  char buffer[32] = {};
  EXPECT_EQ(tessaly::file4readAll(&f, 2, buffer, 5), 0);
  EXPECT_EQ(std::string(buffer, 5), "23456");
  EXPECT_EQ(tessaly::file4lenSet(&f, 4), 0);
  EXPECT_EQ(tessaly::file4len(&f), 4u);
  EXPECT_EQ(tessaly::file4read(&f, 0, buffer, sizeof buffer), 4u);
  EXPECT_EQ(tessaly::file4flush(&f), 0);
  EXPECT_EQ(tessaly::file4close(&f), 0);
  EXPECT_EQ(f.handle, tessaly::os::invalidHandle);
  EXPECT_EQ(f.name, nullptr);
  EXPECT_EQ(readFile(name), "0123");

  // Closing a closed record is harmless and silent.
  EXPECT_EQ(tessaly::file4close(&f), 0);
  EXPECT_TRUE(hookLines().empty());
  EXPECT_EQ(tessaly::file4close(nullptr), tessaly::e4parmNull);
  EXPECT_EQ(hookLines().size(), 1u);
}

TEST_F(File4Test, PositionsBeyondFourGigabytes) {
  const std::string name = dir.file("BIG.DBF");
  ASSERT_EQ(tessaly::file4create(&f, &c4, name.c_str(), 0), 0);
  // This is 2^32 + 256. A position cut to 32 bits would become 256 and give a length of 259, which
  // the check on file4len would catch.
  const std::uint64_t far = 0x100000100ull;
  EXPECT_EQ(tessaly::file4write(&f, far, "far", 3), 0);
  EXPECT_EQ(tessaly::file4len(&f), far + 3);
  EXPECT_EQ(tessaly::file4close(&f), 0);

  ASSERT_EQ(tessaly::file4open(&f, &c4, name.c_str(), 0), 0);
  EXPECT_EQ(f.isLarge, 1);
  char buffer[3];
  EXPECT_EQ(tessaly::file4readAll(&f, far, buffer, 3), 0);
  EXPECT_EQ(std::string(buffer, 3), "far");
  EXPECT_EQ(tessaly::file4write(&f, far + 1, "AR", 2), 0);
  EXPECT_EQ(tessaly::file4read(&f, far, buffer, 3), 3u);
  EXPECT_EQ(std::string(buffer, 3), "fAR");
  // isLarge follows the current length: it was 1 after opening a file of more than 4 GB and must
  // fall back to 0 once the file is cut to 100 bytes.
  EXPECT_EQ(tessaly::file4lenSet(&f, 100), 0);
  EXPECT_EQ(f.isLarge, 0);
  EXPECT_EQ(tessaly::file4len(&f), 100u);
  EXPECT_TRUE(hookLines().empty());
}

// A short read: file4read returns what there is, file4readAll reports -70
// with the position and the length in two 19-character fields.
TEST_F(File4Test, ShortReadsAndTheirReport) {
  // In both cases 4 bytes remain after the position. 0x80000004 is 2147483652, and its 32 bits
  // read as a signed number give 2147483652 - 4294967296 = -2147483644, the text expected in the
  // report.
  struct Case {
    std::uint64_t fileLength;
    std::uint64_t position;
    const char* positionText;
  } cases[] = {
      {100, 96, "96"}, {0x80000008ull, 0x80000004ull, "-2147483644"},  // the low half, taken as signed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.positionText);
    const std::string name = dir.file("SHORT.DBF");
    writeFile(name, "");
    // Extending an empty file with truncate gives a length just above 2 GB without writing that
    // many bytes; the added part reads as zeros.
    ASSERT_EQ(::truncate(name.c_str(), static_cast<off_t>(c.fileLength)), 0);
    ASSERT_EQ(tessaly::file4open(&f, &c4, name.c_str(), 0), 0);
    char buffer[10];
    EXPECT_EQ(tessaly::file4read(&f, c.position, buffer, 10), 4u);
    clearHook();
    EXPECT_EQ(tessaly::file4readAll(&f, c.position, buffer, 10), tessaly::e4read);
    const auto lines = hookLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].code, tessaly::e4read);
    EXPECT_EQ(lines[0].extended, 90077);
    EXPECT_EQ(lines[0].desc1, name);
    const std::string text = lines[0].desc2;
    // 19 characters for the position, a space, and 19 for the length make 39. Both numbers are
    // right-aligned: "96" follows 17 spaces, "-2147483644" follows 8.
    ASSERT_EQ(text.size(), 39u);
    EXPECT_EQ(text.substr(0, 19), std::string(19 - std::strlen(c.positionText), ' ') + c.positionText);
    EXPECT_EQ(text[19], ' ');
    EXPECT_EQ(text.substr(20), std::string(17, ' ') + "10");
    EXPECT_EQ(lines[0].desc3, "file4readAllLow");
    EXPECT_EQ(c4.currentError, tessaly::e4read);
    tessaly::error4set(&c4, 0);
    EXPECT_EQ(tessaly::file4close(&f), 0);
  }
}

TEST_F(File4Test, OpenFailures) {
  writeFile(dir.file("exists.dbf"), "abc");
  ::mkdir(dir.file("folder").c_str(), 0755);
  // A name one character longer than NAME_MAX cannot exist, and it is reported as not found, like
  // a missing file, a missing directory or a folder. The bad share modes give e4open whether or
  // not the file exists.
  struct Case {
    std::string name;
    int shareMode;
    int code;
  } cases[] = {
      {dir.file("missing.dbf"), 0, tessaly::e4fileFind},
      {dir.file("folder"), 0, tessaly::e4fileFind},
      {dir.file("nodir/x.dbf"), 1, tessaly::e4fileFind},
      {dir.file(std::string(NAME_MAX + 1, 'n')), 0, tessaly::e4fileFind},
      {dir.file("exists.dbf"), 3, tessaly::e4open},   // no such share mode
      {dir.file("missing.dbf"), 3, tessaly::e4open},  // decided before the disk is asked
      {dir.file("exists.dbf"), -1, tessaly::e4open},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.substr(dir.path().size()) + " mode " + std::to_string(c.shareMode));
    c4.openShareMode = static_cast<char>(c.shareMode);
    clearHook();
    EXPECT_EQ(tessaly::file4open(&f, &c4, c.name.c_str(), 0), c.code);
    EXPECT_EQ(f.handle, tessaly::os::invalidHandle);
    const auto lines = hookLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].code, c.code);
    EXPECT_EQ(lines[0].extended, 90071);
    EXPECT_EQ(lines[0].desc1, c.name);
    EXPECT_EQ(c4.currentError, c.code);
    tessaly::error4set(&c4, 0);
  }

  // Without reports: 70, stored in the context, nothing said; the next open
  // starts afresh.
  c4.openShareMode = 0;
  c4.openErrorReport = 0;
  clearHook();
  EXPECT_EQ(tessaly::file4open(&f, &c4, dir.file("missing.dbf").c_str(), 0), tessaly::r4noOpen);
  EXPECT_EQ(c4.currentError, tessaly::r4noOpen);
  EXPECT_TRUE(hookLines().empty());
  // No error4set comes before this call, on purpose: the stored 70 must neither stop the open nor
  // outlive it.
  EXPECT_EQ(tessaly::file4open(&f, &c4, dir.file("exists.dbf").c_str(), 0), 0);
  EXPECT_EQ(c4.currentError, 0);
}

TEST_F(File4Test, NamesMatchWithoutRegardToCase) {
  struct Case {
    const char* onDisk;
    const char* asked;
  } cases[] = {
      {"ldapext.dbf", "LDAPEXT.DBF"},
      {"ldapext.dbf", "Ldapext.Dbf"},
      {"LDAPEXT.DBF", "ldapext.dbf"},
      {"Ldapext.Dbf", "LDAPEXT.DBF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.onDisk) + " as " + c.asked);
    // A new directory for each case keeps a single spelling on disk; a file left by the case
    // before could match instead.
    ScratchDir here;
    writeFile(here.file(c.onDisk), "contents");
    const std::string asked = here.file(c.asked);
    ASSERT_EQ(tessaly::file4open(&f, &c4, asked.c_str(), 1), 0);
    EXPECT_STREQ(f.name, asked.c_str());  // the name as the engine spells it
    EXPECT_EQ(tessaly::file4len(&f), 8u);
    EXPECT_EQ(tessaly::file4write(&f, 0, "C", 1), 0);
    EXPECT_EQ(tessaly::file4close(&f), 0);
    // Reading back under the spelling on disk shows that the write reached the existing file and
    // that no second one was made under the asked name.
    EXPECT_EQ(readFile(here.file(c.onDisk)), "Contents");
  }
  EXPECT_TRUE(hookLines().empty());
}

TEST_F(File4Test, ReadOnlyAttribute) {
  const std::string name = dir.file("RO.DBF");
  writeFile(name, "fixed");
  ASSERT_EQ(::chmod(name.c_str(), 0444), 0);
  ASSERT_EQ(tessaly::file4open(&f, &c4, name.c_str(), 0), 0);
  EXPECT_EQ(f.readOnly, 1);
  // A read-only file opens without an error and refuses later, with a different code for each
  // call: e4write for a write, e4parm for a change of length. The reset in between lets the second
  // be judged alone.
  EXPECT_EQ(tessaly::file4write(&f, 0, "x", 1), tessaly::e4write);
  tessaly::error4set(&c4, 0);
  EXPECT_EQ(tessaly::file4lenSet(&f, 1), tessaly::e4parm);
  const auto lines = hookLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].extended, 80013);
  EXPECT_EQ(lines[1].extended, 80014);
  EXPECT_EQ(readFile(name), "fixed");

  // openReadOnly asks for the same of a writable file.
  tessaly::error4set(&c4, 0);
  EXPECT_EQ(tessaly::file4close(&f), 0);
  writeFile(dir.file("RW.DBF"), "free");
  c4.openReadOnly = 1;
  ASSERT_EQ(tessaly::file4open(&f, &c4, dir.file("RW.DBF").c_str(), 0), 0);
  EXPECT_EQ(f.readOnly, 1);
}

TEST_F(File4Test, CreateOverAnExistingFile) {
  const std::string name = dir.file("OLD.DBF");
  writeFile(name, "old contents");

  // Refused while createCheckExisting is set: -20, or 60 without a report.
  EXPECT_EQ(tessaly::file4create(&f, &c4, name.c_str(), 0), tessaly::e4create);
  ASSERT_EQ(hookLines().size(), 1u);
  EXPECT_EQ(hookLines()[0].extended, 90058);
  EXPECT_EQ(hookLines()[0].desc1, name);
  tessaly::error4set(&c4, 0);
  c4.createErrorReport = 0;
  // The name is asked in lower case while the disk holds OLD.DBF, so the check for an existing
  // file must ignore case too. With reports off the count of hook lines stays at 1.
  EXPECT_EQ(tessaly::file4create(&f, &c4, dir.file("old.dbf").c_str(), 0), tessaly::r4noCreate);
  EXPECT_EQ(c4.currentError, tessaly::r4noCreate);
  EXPECT_EQ(hookLines().size(), 1u);
  EXPECT_EQ(readFile(name), "old contents");

  // Without the check the file is cut, unless another process has it open.
  c4.createCheckExisting = 0;
  c4.createErrorReport = 1;
  clearHook();
  {
    // The inner block bounds the life of this object: the other process must have let go of the
    // file before the create below, which is expected to succeed.
    OtherProcessHolds other(name, 0);
    ASSERT_TRUE(other.held());
    EXPECT_EQ(tessaly::file4create(&f, &c4, name.c_str(), 0), tessaly::e4create);
    EXPECT_EQ(hookLines().size(), 1u);
    // The refusal has to come before the file is cut, or the other process would lose its data.
    EXPECT_EQ(readFile(name), "old contents");
    tessaly::error4set(&c4, 0);
  }
  ASSERT_EQ(tessaly::file4create(&f, &c4, name.c_str(), 0), 0);
  EXPECT_EQ(tessaly::file4len(&f), 0u);
  EXPECT_EQ(hookLines().size(), 1u);
}

// Another process has the file open: an exclusive open here is refused with
// -61, whatever share mode the other took.
TEST_F(File4Test, SharingAcrossProcesses) {
  const std::string name = dir.file("SHARED.DBF");
  writeFile(name, "table");
  // Share modes 1 and 2 on the other side also refuse a mode 0 open here, so either side can cause
  // the conflict. Of the pairs listed, just 0 with 0 gets through.
  struct Case {
    int theirs, ours;
    int expected;
  } cases[] = {
      {1, 1, tessaly::e4permiss}, {0, 1, tessaly::e4permiss}, {2, 1, tessaly::e4permiss},
      {1, 0, tessaly::e4permiss}, {2, 0, tessaly::e4permiss}, {0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("theirs " + std::to_string(c.theirs) + ", ours " + std::to_string(c.ours));
    OtherProcessHolds other(name, c.theirs);
    ASSERT_TRUE(other.held());
    clearHook();
    c4.openShareMode = static_cast<char>(c.ours);
    EXPECT_EQ(tessaly::file4open(&f, &c4, name.c_str(), 0), c.expected);
    if (c.expected != 0) {
      ASSERT_EQ(hookLines().size(), 1u);
      EXPECT_EQ(hookLines()[0].extended, 90071);
      EXPECT_EQ(hookLines()[0].desc1, name);
    } else {
      EXPECT_EQ(f.shareMode, 0);
    }
    tessaly::error4set(&c4, 0);
    tessaly::file4close(&f);
  }
  // Once the other process is gone the file is free.
  c4.openShareMode = 1;
  EXPECT_EQ(tessaly::file4open(&f, &c4, name.c_str(), 0), 0);
  EXPECT_EQ(f.shareMode, 1);
}

TEST_F(File4Test, TooManyOpenFiles) {
  const std::string name = dir.file("ANY.DBF");
  writeFile(name, "x");
  // The limit is lowered in a child because it holds for a whole process and would upset the tests
  // that follow. The child leaves through _exit, so it runs no destructors and cannot remove the
  // scratch directory the parent still uses.
  const pid_t pid = ::fork();
  if (pid == 0) {
    struct rlimit limit {};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // With a soft limit of 0 no new descriptor can be had, while those already open stay valid.
    limit.rlim_cur = 0;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    clearHook();
    const int rc = tessaly::file4open(&f, &c4, name.c_str(), 0);
    const auto lines = hookLines();
    ::_exit(rc == tessaly::e4numFiles && lines.size() == 1 && lines[0].desc1 == name ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The child's verdict is its exit status; WIFEXITED also turns a child killed by a signal into a
  // failure.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(File4Test, NullArguments) {
  EXPECT_EQ(tessaly::file4open(&f, &c4, nullptr, 0), tessaly::e4parm);
  tessaly::error4set(&c4, 0);
  EXPECT_EQ(tessaly::file4create(nullptr, &c4, "x", 0), tessaly::e4parmNull);
  EXPECT_EQ(tessaly::file4lenSet(nullptr, 0), tessaly::e4parmNull);
  const auto lines = hookLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].extended, 90071);
  EXPECT_EQ(lines[1].extended, 90058);
  EXPECT_EQ(lines[2].extended, 90062);
  // The two calls with a null record report through the hook but leave currentError at 0, even
  // file4create, which was given c4.
  EXPECT_EQ(c4.currentError, 0);

  // A length whose high half is all ones is no length.
  const std::string name = dir.file("L.DBF");
  ASSERT_EQ(tessaly::file4create(&f, &c4, name.c_str(), 0), 0);
  EXPECT_EQ(tessaly::file4lenSet(&f, tessaly::lengthFailed | 5), tessaly::e4parmNull);
}

}  // namespace
