// File names and temporary files.
#include "file/name4.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "context/code4.h"
#include "start/start4.h"
#include "context/error4.h"
#include "file/file4.h"
#include "platform/platform.h"
#include "support/fault_injection.h"
#include "support/support.h"

namespace {

using testing_support::clearHook;
using testing_support::hookLines;
using testing_support::ScratchDir;

// Dots in the directory part are ignored, so "/data/a.b/c" still gains an extension. An extension
// already present wins unless replace is set: "/data/Dir/x.dbf" with "CDX" stays X.DBF for 0 and
// becomes X.CDX for 1. Only the part after the last dot is replaced, which is why "x.old.dbf"
// keeps ".OLD". Directories keep their case, and the trailing blank of "ldapext " is dropped.
TEST(NameExt, AddsOrReplacesAndUpperCasesTheFileName) {
  struct Case {
    const char* name;
    const char* extension;
    int replace;
    const char* expected;
  } cases[] = {
      {"ldapext ", "DBF", 0, "LDAPEXT.DBF"},
      {"ldapext", ".dbf", 0, "LDAPEXT.DBF"},
      {"/data/a.b/c", "CDX", 0, "/data/a.b/C.CDX"},
      {"/data/Dir/x.dbf", "CDX", 0, "/data/Dir/X.DBF"},
      {"/data/Dir/x.dbf", "CDX", 1, "/data/Dir/X.CDX"},
      {"x.old.dbf", "fpt", 1, "X.OLD.FPT"},
  };
  for (const Case& c : cases) {
    // u4nameExt edits the name in place, so the literal is first copied to a writable buffer with
    // room for the longer result.
    char buffer[64];
    std::strcpy(buffer, c.name);
    EXPECT_EQ(tessaly::u4nameExt(buffer, sizeof buffer, c.extension, c.replace), 0);
    EXPECT_STREQ(buffer, c.expected) << c.name;
  }
  // The result stays inside the buffer.
  char small[10];
  std::memset(small, '#', sizeof small);
  std::strcpy(small, "abcdef");
  small[9] = '#';
  // The size passed is one less than the array, which makes small[9] a sentinel. "ABCDEF.DBF"
  // would need 11 bytes with its terminator, so the call has to stop at 8 characters plus the
  // terminator.
  tessaly::u4nameExt(small, 9, "DBF", 0);
  EXPECT_LE(std::strlen(small), 8u);
  EXPECT_EQ(small[9], '#');
}

// A ".." removes the component before it, and at the root there is nothing left to remove: in
// "/a/b/../../../d" the first two take away b and a, the third has no effect, and "/D" remains.
// Only components that are exactly "." or ".." count; "ab..", "b." and "..." are ordinary
// directory names.
TEST(NameFix, ResolvesParentAndCurrentDirectories) {
  struct Case {
    const char* name;
    const char* expected;
  } cases[] = {
      {"/a/b/../c.dbf", "/a/C.DBF"},
      {"/a/./c.dbf", "/a/C.DBF"},
      {"/a/b/c/../../d", "/a/D"},
      {"/a/b/./../c", "/a/C"},
      {"/a/b/../../../d", "/D"},  // never above the root
      {"/../x", "/X"},
      {"a/../c", "C"},
      {"/a/b./c.x./d", "/a/b./c.x./D"},  // a dot ending a name is not a component
      {"/dir/ab../c", "/dir/ab../C"},    // nor are two: "ab.." is a directory's name
      {"/dir/ab../../c", "/dir/C"},
      {"a../b", "a../B"},
      {"/x/.../y", "/x/.../Y"},
  };
  clearHook();
  for (const Case& c : cases) {
    // u4nameFix takes no size. It rewrites the name in place, and none of the expected results is
    // longer than its input.
    char buffer[64];
    std::strcpy(buffer, c.name);
    EXPECT_EQ(tessaly::u4nameFix(buffer), 0) << c.name;
    EXPECT_STREQ(buffer, c.expected) << c.name;
  }
  // Climbing past the root is not an error, so even those cases leave the hook without a line.
  EXPECT_TRUE(hookLines().empty());
}

TEST(NameCurrent, RelativeNamesJoinTheCurrentDirectory) {
  ScratchDir dir;
  ::mkdir(dir.file("Sub").c_str(), 0755);
  // Relative names resolve against the working directory of the whole process, so the test moves
  // into its scratch directory before building the expected paths.
  dir.enter();
  const std::string here = dir.path();
  const std::string parent = here.substr(0, here.rfind('/'));
  struct Case {
    const char* name;
    std::string expected;
  } cases[] = {
      {"ldapext.dbf", here + "/LDAPEXT.DBF"}, {"Sub/ldapext", here + "/Sub/LDAPEXT"},
      {"./Sub/./x.dbf", here + "/Sub/X.DBF"}, {"Sub/../y", here + "/Y"},
      {"../z.cdx", parent + "/Z.CDX"},        {"./../z.cdx", parent + "/Z.CDX"},
      {"/abs/Dir/../f.fpt", "/abs/F.FPT"},    {"", here},
  };
  for (const Case& c : cases) {
    char result[1024];
    EXPECT_EQ(tessaly::u4nameCurrent(result, sizeof result, c.name), 0) << c.name;
    EXPECT_EQ(std::string(result), c.expected) << c.name;
  }
  // Enough leading "../" reach the root and stop there.
  std::string up;
  // One "../" for each character of the path is more than enough, since a path cannot have more
  // components than characters.
  for (std::size_t i = 0; i < here.size(); i++) up += "../";
  char result[4096];
  ASSERT_EQ(tessaly::u4nameCurrent(result, sizeof result, (up + "top").c_str()), 0);
  EXPECT_STREQ(result, "/TOP");

  // A directory is kept as the system spells it, even with a trailing blank.
  ::mkdir(dir.file("Sub ").c_str(), 0755);
  // "Sub" exists beside "Sub ", so a trimmed blank would silently name a different, real
  // directory. This is unlike a file name, where u4nameExt drops the trailing blank.
  ASSERT_EQ(::chdir(dir.file("Sub ").c_str()), 0);
  ASSERT_EQ(tessaly::u4nameCurrent(result, sizeof result, "ldapext"), 0);
  EXPECT_EQ(std::string(result), here + "/Sub /LDAPEXT");
}

TEST(NameCurrent, OverlongNamesAreRefused) {
  ScratchDir dir;
  dir.enter();
  const std::string here = dir.path();
  const std::string longName(3000, 'n');
  struct Case {
    std::string name;
    // The size the function is told, terminator included. The real buffer is 16 bytes longer.
    std::size_t size;
  } cases[] = {
      {longName, 1024},          // relative name too long
      {"/" + longName, 1024},    // absolute name too long
      {"x", here.size()},        // the directory alone does not fit
      {"abc", here.size() + 4},  // one short of "/ABC" and its end
  };
  for (const Case& c : cases) {
    clearHook();
    // The extra 16 '#' bytes are owned by the test, so an overrun changes them visibly instead of
    // damaging other memory.
    std::string buffer(c.size + 16, '#');
    EXPECT_EQ(tessaly::u4nameCurrent(buffer.data(), c.size, c.name.c_str()), tessaly::e4parm) << c.size;
    // This has to be an ASSERT, because the next line indexes the first entry.
    ASSERT_EQ(hookLines().size(), 1u);
    EXPECT_EQ(hookLines()[0].extended, 90346);
    EXPECT_EQ(buffer.substr(c.size), std::string(16, '#')) << "wrote past the buffer";
  }
  // The smallest size that works: the directory, "/", "ABC" and the terminator take here.size() +
  // 5 bytes. The last refused case above is one byte smaller, so the two together pin the limit
  // exactly.
  char exact[1024];
  ASSERT_LT(here.size() + 5, sizeof exact);
  EXPECT_EQ(tessaly::u4nameCurrent(exact, here.size() + 5, "abc"), 0);
  EXPECT_EQ(std::string(exact), here + "/ABC");
}

// Here a short buffer is not an error, unlike in u4nameCurrent: with size 5, "LDAPEXT.DBF" is cut
// to "LDAP" plus the terminator and the call still returns 0. The dot in "/dir.x" must not be
// taken for the start of an extension.
TEST(NamePiece, PathAndExtensionAreOptional) {
  struct Case {
    const char* name;
    int withPath, withExtension;
    std::size_t size;
    const char* expected;
  } cases[] = {
      {"/dir.x/file", 0, 0, 64, "FILE"},
      {"/dir.x/file.dbf", 0, 0, 64, "FILE"},
      {"/dir.x/file.dbf", 0, 1, 64, "FILE.DBF"},
      {"/dir.x/file.dbf", 1, 0, 64, "/dir.x/FILE"},
      {"/dir.x/file.dbf", 1, 1, 64, "/dir.x/FILE.DBF"},
      {"ldapext", 0, 0, 64, "LDAPEXT"},
      {"/dir/ldapext.dbf", 0, 1, 5, "LDAP"},
      {"", 1, 1, 64, ""},
  };
  for (const Case& c : cases) {
    char result[64];
    // With the buffer prefilled, the empty name can only give "" if the function writes the
    // terminator itself.
    std::memset(result, '#', sizeof result);
    EXPECT_EQ(tessaly::u4namePiece(result, c.size, c.name, c.withPath, c.withExtension), 0);
    EXPECT_STREQ(result, c.expected) << c.name;
  }
}

// The extension starts after the first dot of the file name, so "b.tar.gz" gives "TAR.GZ";
// u4nameExt, by contrast, replaces from the last dot. The return value counts the characters
// stored, not those available: size 3 leaves room for "CD" and returns 2.
TEST(NameRetExt, CharactersAfterTheFirstDot) {
  struct Case {
    const char* name;
    std::size_t size;
    int count;
    const char* expected;
  } cases[] = {
      {"/a/b.cdx", 10, 3, "CDX"},
      {"/a.d/b", 10, 0, ""},
      {"/a/b.tar.gz", 10, 6, "TAR.GZ"},
      {"/a/b.cdx", 3, 2, "CD"},
  };
  for (const Case& c : cases) {
    char result[16];
    std::memset(result, '#', sizeof result);
    EXPECT_EQ(tessaly::u4nameRetExt(result, c.size, c.name), c.count) << c.name;
    EXPECT_STREQ(result, c.expected) << c.name;
  }
  clearHook();
  // Starts non-empty, so the check for "" shows that the refused call clears the result. Size 2 is
  // refused outright, whereas size 3 above merely cuts the extension.
  char result[4] = "xyz";
  EXPECT_EQ(tessaly::u4nameRetExt(result, 2, "/a/b.cdx"), tessaly::e4parm);
  EXPECT_STREQ(result, "");
  EXPECT_EQ(tessaly::u4nameRetExt(nullptr, 10, "/a/b.cdx"), tessaly::e4parm);
  ASSERT_EQ(hookLines().size(), 2u);
  EXPECT_EQ(hookLines()[1].extended, 90343);
}

// A separator is added only when the directory lacks one, and an absolute name ignores the
// directory. A name that does not fit is cut: size 12 holds the 11 characters of "/tmp/dir/TE". A
// directory that does not fit gives an empty result rather than a cut path, which could name some
// other directory.
TEST(NameMake, JoinsDirectoryAndName) {
  struct Case {
    const char* directory;
    const char* name;
    std::size_t size;
    const char* expected;
  } cases[] = {
      {"/t/", "TEMP0001.TMP", 64, "/t/TEMP0001.TMP"},
      {"/t", "TEMP0001.TMP", 64, "/t/TEMP0001.TMP"},
      {"work", "F.DBF", 64, "work/F.DBF"},
      {"", "F.DBF", 64, "F.DBF"},
      {nullptr, "F.DBF", 64, "F.DBF"},
      {"/t", "/abs/F.DBF", 64, "/abs/F.DBF"},
      {"/tmp/dir", "TEMP0001.TMP", 12, "/tmp/dir/TE"},
      {"/a/very/long/directory", "F", 10, ""},
  };
  for (const Case& c : cases) {
    char result[80];
    std::memset(result, '#', sizeof result);
    tessaly::u4nameMake(result, c.size, nullptr, c.directory, c.name);
    EXPECT_STREQ(result, c.expected) << (c.directory ? c.directory : "(null)") << " " << c.name;
    // The byte just past the stated size must be untouched; the array has 80 bytes, so this index
    // is valid even for size 64.
    EXPECT_EQ(result[c.size], '#');
  }
}

// Sets or unsets an environment variable for the length of a test.
class EnvironmentValue {
 public:
  EnvironmentValue(const char* name, const char* value) : name_(name) {
    // The old value is copied at once, because the pointer from getenv may no longer be valid
    // after setenv or unsetenv.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvironmentValue() {
    // No saved value means the variable was unset before, and it is unset again instead of being
    // left as an empty string.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, and the destructor uses it again, so the name must outlive this
  // object. The tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

class TempFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(tessaly::code4init(&c4, nullptr, 6500, 0, 1), 0);
    // Comes after code4init so that the tests count only the lines they cause themselves.
    clearHook();
  }
  void TearDown() override { tessaly::code4initUndo(&c4); }

  // The digits a name made now may carry: (seconds * 1000 + ms) mod 10000.
  static int stamp() {
    const tessaly::os::LocalTime t = tessaly::os::localTime();
    return (t.second * 1000 + t.millisecond) % 10000;
  }
  static bool within(int digits, int before, int after) {
    return before <= after ? (digits >= before && digits <= after) : (digits >= before || digits <= after);
  }

  tessaly::Code4 c4{};
};

// A temporary file deleted on close goes to the TEMP directory, else the
// TMP one, else the current one, and has no name there: nobody can open it
// or take it over, and a process that dies leaves nothing behind. Its name
// for messages is the directory and "TEMP", four digits, ".TMP".
TEST_F(TempFiles, PlacedByTempThenTmpThenCurrentDirectoryWithoutAName) {
  ScratchDir temp, tmp, current;
  // The cases that fall back to the current directory then create their file in a scratch
  // directory too.
  current.enter();
  const std::string tmpWithSlash = tmp.path() + "/";
  struct Case {
    const char* tempValue;
    const char* tmpValue;
    int useTempDirectory;
    std::string shownDir;  // as the name shows it
    std::string holder;    // the directory that holds the file
  } cases[] = {
      {temp.path().c_str(), tmp.path().c_str(), 1, temp.path() + "/", temp.path()},
      {nullptr, tmpWithSlash.c_str(), 1, tmp.path() + "/", tmp.path()},  // no doubled separator
      {nullptr, nullptr, 1, "", current.path()},
      {temp.path().c_str(), nullptr, 0, "", current.path()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.holder);
    // Both variables are set or unset in each case, so values from the environment of the test run
    // cannot decide the outcome.
    EnvironmentValue a("TEMP", c.tempValue), b("TMP", c.tmpValue);
    tessaly::File4 f{};
    ASSERT_EQ(tessaly::file4temp(&f, &c4, 1, c.useTempDirectory, nullptr), 0);
    const std::string name = f.name;
    // Twelve characters follow the directory: "TEMP", four digits and ".TMP".
    ASSERT_EQ(name.size(), c.shownDir.size() + 12) << name;
    EXPECT_EQ(name.substr(0, c.shownDir.size()), c.shownDir);
    const std::string tail = name.substr(c.shownDir.size());
    EXPECT_EQ(tail.substr(0, 4), "TEMP");
    // Searching from index 4, the first character that is no digit must be at 8, so there are
    // exactly four digits.
    EXPECT_EQ(tail.find_first_not_of("0123456789", 4), 8u) << tail;
    EXPECT_EQ(tail.substr(8), ".TMP");
    EXPECT_EQ(f.isTemporary, 1);
    EXPECT_EQ(f.shareMode, 1);
    EXPECT_EQ(testing_support::namelessFilesIn(c.holder).size(), 1u);
    EXPECT_TRUE(testing_support::filesIn(c.holder).empty()) << "no name in the directory";
    ASSERT_EQ(tessaly::file4write(&f, 0, "spool", 5), 0);
    char back[5] = {};
    EXPECT_EQ(tessaly::file4read(&f, 0, back, 5), 5u);
    EXPECT_EQ(std::string(back, 5), "spool");
    EXPECT_EQ(tessaly::file4close(&f), 0);
    EXPECT_TRUE(testing_support::namelessFilesIn(c.holder).empty());
  }
  // The settings the creation borrowed are given back.
  EXPECT_EQ(c4.openShareMode, 0);
  EXPECT_EQ(c4.createErrorReport, 1);
  EXPECT_TRUE(hookLines().empty());
}

// Counts the sleeps of every thread while installed.
class SleepWatch : public testing_support::WatchingInjector {
 public:
  void sleeping(unsigned) override { sleeps++; }
  std::atomic<int> sleeps{0};
};

// A sort makes its spool files back to back: each gets a file of its own
// at once, without waiting.
TEST_F(TempFiles, BackToBackCreatesGetFilesWithoutWaiting) {
  ScratchDir temp;
  EnvironmentValue a("TEMP", temp.path().c_str());
  SleepWatch watch;
  // The vector gets its full size up front and never grows, so the File4 objects stay at the
  // addresses given to file4temp.
  std::vector<tessaly::File4> files(30);
  for (tessaly::File4& f : files) ASSERT_EQ(tessaly::file4temp(&f, &c4, 1, 1, nullptr), 0);
  // Thirty separate files must exist while all handles are open; two handles sharing one file
  // would lower the count.
  EXPECT_EQ(testing_support::namelessFilesIn(temp.path()).size(), files.size());
  EXPECT_EQ(watch.sleeps.load(), 0);
  for (tessaly::File4& f : files) EXPECT_EQ(tessaly::file4close(&f), 0);
  EXPECT_TRUE(hookLines().empty());
}

// A temporary directory that is missing or is no directory fails at once,
// with a line that names it and says why; nothing is tried again.
TEST_F(TempFiles, AnUnusableDirectoryFailsAtOnceNamingItAndTheReason) {
  ScratchDir scratch;
  testing_support::writeFile(scratch.file("plain"), "x");
  struct Case {
    std::string directory;
    const char* reason;
  } cases[] = {
      {scratch.file("missing"), "No such file or directory"},
      {scratch.file("plain"), "Not a directory"},
  };
  for (const Case& c : cases) {
    // Both kinds of temporary file must fail alike, whether nameless or created under a visible
    // name.
    for (const int deleteOnClose : {1, 0}) {
      SCOPED_TRACE(c.directory + (deleteOnClose ? " deleted on close" : " kept"));
      EnvironmentValue a("TEMP", c.directory.c_str());
      SleepWatch watch;
      clearHook();
      tessaly::File4 f{};
      EXPECT_EQ(tessaly::file4temp(&f, &c4, deleteOnClose, 1, nullptr), tessaly::e4create);
      EXPECT_EQ(f.handle, tessaly::os::invalidHandle);
      EXPECT_EQ(watch.sleeps.load(), 0);
      const auto lines = hookLines();
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].code, tessaly::e4create);
      EXPECT_EQ(lines[0].desc1, c.directory);
      EXPECT_EQ(lines[0].desc2, c.reason);
      // Clears the error code so that a failure in one pass cannot affect the next, which uses the
      // same context.
      c4.currentError = 0;
    }
  }
  EXPECT_EQ(c4.openShareMode, 0);
  EXPECT_EQ(c4.createErrorReport, 1);
}

TEST_F(TempFiles, KeptWhenNotDeletedOnCloseAndExtensionUsed) {
  ScratchDir temp;
  EnvironmentValue a("TEMP", temp.path().c_str());
  tessaly::File4 f{};
  ASSERT_EQ(tessaly::file4temp(&f, &c4, 0, 1, "SRT"), 0);
  const std::string name = f.name;
  EXPECT_EQ(name.substr(name.size() - 4), ".SRT");
  EXPECT_EQ(f.isTemporary, 0);
  EXPECT_EQ(tessaly::file4write(&f, 0, "spool", 5), 0);
  EXPECT_EQ(tessaly::file4close(&f), 0);
  // Reading by name after the close shows that the file outlived its handle.
  EXPECT_EQ(testing_support::readFile(name), "spool");

  // A create without a name makes a temporary file by the context's setting.
  c4.createAsTemporary = 1;
  // A null name is accepted here because createAsTemporary is set; the file goes to the TEMP
  // directory just as with file4temp.
  ASSERT_EQ(tessaly::file4create(&f, &c4, nullptr, 0), 0);
  const std::string made = f.name;
  // The five extra characters are "/TEMP"; the digits after them vary and are not compared.
  EXPECT_EQ(made.substr(0, temp.path().size() + 5), temp.path() + "/TEMP");
  EXPECT_EQ(f.isTemporary, 1);
  EXPECT_EQ(tessaly::file4close(&f), 0);
  EXPECT_FALSE(testing_support::fileExists(made));
  EXPECT_TRUE(hookLines().empty());
}

TEST_F(TempFiles, AnOverlongDirectoryIsRefused) {
  // The directory is refused for its length, with e4parm, and not as a missing one, which would
  // give e4create.
  const std::string longDir = "/tmp/" + std::string(300, 'd');
  EnvironmentValue a("TEMP", longDir.c_str());
  tessaly::File4 f{};
  EXPECT_EQ(tessaly::file4temp(&f, &c4, 1, 1, nullptr), tessaly::e4parm);
  ASSERT_EQ(hookLines().size(), 1u);
  EXPECT_EQ(hookLines()[0].code, tessaly::e4parm);
  EXPECT_EQ(f.handle, tessaly::os::invalidHandle);
  EXPECT_EQ(c4.openShareMode, 0);
  EXPECT_EQ(c4.createErrorReport, 1);
}

TEST(Environ, MissingVariables) {
  EnvironmentValue a("TESSALY_ABSENT", nullptr);
  clearHook();
  // The second argument chooses whether a missing variable is reported: 0 returns null silently, 1
  // returns null and adds a line. The hook is checked between the two calls to tell them apart.
  EXPECT_EQ(tessaly::u4environ("TESSALY_ABSENT", 0), nullptr);
  EXPECT_TRUE(hookLines().empty());
  EXPECT_EQ(tessaly::u4environ("TESSALY_ABSENT", 1), nullptr);
  EXPECT_EQ(tessaly::u4environ(nullptr, 1), nullptr);
  const auto lines = hookLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].code, tessaly::e4info);
  EXPECT_EQ(lines[0].extended, 80176);
  EXPECT_EQ(lines[0].desc1, "TESSALY_ABSENT");
  EXPECT_EQ(lines[1].code, tessaly::e4parmNull);
}

}  // namespace
