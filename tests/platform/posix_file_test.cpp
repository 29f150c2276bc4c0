// Files, share modes and byte-range locks on POSIX.
//
// Open-file-description locks conflict between two opens of the same file
// even inside one process, so most cases here need no second process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <string>

#include "platform/platform.h"
#include "support/support.h"

namespace {

namespace os = tessaly::os;
using testing_support::ScratchDir;
using testing_support::writeFile;

// Who holds [position, position + length) as another open would see it:
// F_UNLCK when nobody, else the kind of the lock in the way.
int probe(const std::string& path, std::uint64_t position, std::uint64_t length, short kind = F_WRLCK) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  struct flock fl {};
  fl.l_type = kind;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(position);
  fl.l_len = static_cast<off_t>(length);
  const int r = ::fcntl(fd, F_OFD_GETLK, &fl);
  ::close(fd);
  return r == 0 ? fl.l_type : -1;
}

struct Opened {
  os::FileHandle h = os::invalidHandle;
  os::Fail fail = os::Fail::other;
  Opened(const std::string& name, bool readWrite, int mode) {
    fail = os::fileOpen(name.c_str(), readWrite, mode, false, &h);
  }
  ~Opened() {
    if (h != os::invalidHandle) os::fileClose(h);
  }
};

TEST(ShareModes, SecondOpenAgainstFirst) {
  ScratchDir dir;
  const std::string name = dir.file("t.dbf");
  writeFile(name, "0123456789");
  // Mode 0 takes a read lock on the share byte, modes 1 and 2 a write lock.
  const bool allowed[3][3] = {{true, false, false}, {false, false, false}, {false, false, false}};
  for (int first = 0; first < 3; first++) {
    for (int second = 0; second < 3; second++) {
      SCOPED_TRACE("first " + std::to_string(first) + ", second " + std::to_string(second));
      Opened a(name, true, first);
      ASSERT_EQ(a.fail, os::Fail::none);
      Opened b(name, true, second);
      EXPECT_EQ(b.fail, allowed[first][second] ? os::Fail::none : os::Fail::denied);
      EXPECT_EQ(probe(name, os::shareLockByte, 1), first == 0 ? F_RDLCK : F_WRLCK);
    }
  }
  // Closing gives the file back.
  Opened again(name, true, 1);
  EXPECT_EQ(again.fail, os::Fail::none);
}

// Another program that keeps share modes with a whole-file flock() and we
// see each other in every mode.
TEST(ShareModes, FlockOfAnotherProgramBothWays) {
  ScratchDir dir;
  const std::string name = dir.file("f.dbf");
  writeFile(name, "0123456789");
  for (bool theirsExclusive : {false, true}) {
    for (int mode = 0; mode < 3; mode++) {
      for (bool readWrite : {true, false}) {
        SCOPED_TRACE(std::string(theirsExclusive ? "they -x" : "they -s") + ", our mode " + std::to_string(mode) +
                     (readWrite ? " rw" : " ro"));
        testing_support::OtherProcessFlocks other(name, theirsExclusive);
        ASSERT_TRUE(other.held());
        Opened ours(name, readWrite, mode);
        EXPECT_EQ(ours.fail, mode == 0 && !theirsExclusive ? os::Fail::none : os::Fail::denied);
        // A refused open leaves no lock of its own behind.
        if (ours.fail != os::Fail::none) {
          EXPECT_EQ(probe(name, os::shareLockByte, 1), F_UNLCK);
        }
      }
    }
  }
  for (int mode = 0; mode < 3; mode++) {
    for (bool readWrite : {true, false}) {
      SCOPED_TRACE("our mode " + std::to_string(mode) + (readWrite ? " rw" : " ro"));
      Opened ours(name, readWrite, mode);
      ASSERT_EQ(ours.fail, os::Fail::none);
      EXPECT_EQ(testing_support::flockFree(name, false), mode == 0);
      EXPECT_FALSE(testing_support::flockFree(name, true));
      testing_support::OtherProcessFlocks other(name, false);
      EXPECT_EQ(other.held(), mode == 0);
    }
  }
  EXPECT_TRUE(testing_support::flockFree(name, true));
}

// A process that holds only the share byte (the other kind of xBase
// program) and we see each other in every mode.
TEST(ShareModes, ShareByteOfAnotherProcessBothWays) {
  ScratchDir dir;
  const std::string name = dir.file("b.dbf");
  writeFile(name, "0123456789");
  auto byteLock = [&](short kind) {
    return [&name, kind] {
      const int fd = ::open(name.c_str(), O_RDWR);
      struct flock fl {};
      fl.l_type = kind;
      fl.l_whence = SEEK_SET;
      fl.l_start = static_cast<off_t>(os::shareLockByte);
      fl.l_len = 1;
      return fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
    };
  };
  for (short theirs : {F_RDLCK, F_WRLCK}) {
    for (int mode = 0; mode < 3; mode++) {
      SCOPED_TRACE(std::string(theirs == F_RDLCK ? "they read" : "they write") + ", our mode " +
                   std::to_string(mode));
      testing_support::OtherProcess other(byteLock(theirs));
      ASSERT_TRUE(other.held());
      Opened ours(name, true, mode);
      EXPECT_EQ(ours.fail, mode == 0 && theirs == F_RDLCK ? os::Fail::none : os::Fail::denied);
      // A refused open leaves no flock() of its own behind.
      if (ours.fail != os::Fail::none) {
        EXPECT_TRUE(testing_support::flockFree(name, true));
      }
    }
  }
  for (int mode = 0; mode < 3; mode++) {
    SCOPED_TRACE("our mode " + std::to_string(mode));
    Opened ours(name, true, mode);
    ASSERT_EQ(ours.fail, os::Fail::none);
    testing_support::OtherProcess reader(byteLock(F_RDLCK));
    EXPECT_EQ(reader.held(), mode == 0);
    reader.release();
    testing_support::OtherProcess writer(byteLock(F_WRLCK));
    EXPECT_FALSE(writer.held());
  }
}

// A file opened for reading only still keeps others out in modes 1 and 2,
// and its byte-range locks are exclusive.
TEST(ShareModes, ReadOnlyOpensHoldWriteLocks) {
  ScratchDir dir;
  const std::string name = dir.file("ro.dbf");
  writeFile(name, "0123456789");
  EXPECT_FALSE(os::fileIsReadOnly(name.c_str()));
  {
    Opened exclusive(name, false, 1);
    ASSERT_EQ(exclusive.fail, os::Fail::none);
    EXPECT_EQ(probe(name, os::shareLockByte, 1), F_WRLCK);
    Opened other(name, false, 0);
    EXPECT_EQ(other.fail, os::Fail::denied);
  }
  Opened shared(name, false, 0);
  ASSERT_EQ(shared.fail, os::Fail::none);
  ASSERT_EQ(os::lockRange(shared.h, 0x7FFFFFF7, 1), os::LockResult::ok);
  EXPECT_EQ(probe(name, 0x7FFFFFF7, 1, F_RDLCK), F_WRLCK);

  ASSERT_EQ(::chmod(name.c_str(), 0444), 0);
  EXPECT_TRUE(os::fileIsReadOnly(dir.file("RO.DBF").c_str()));
}

TEST(FileNames, CaseInsensitiveLookupOfTheLastComponent) {
  ScratchDir dir;
  writeFile(dir.file("ldapext.dbf"), "lower");
  for (const char* asked : {"ldapext.dbf", "LDAPEXT.DBF", "Ldapext.Dbf"}) {
    SCOPED_TRACE(asked);
    const std::string name = dir.file(asked);
    Opened f(name, true, 0);
    ASSERT_EQ(f.fail, os::Fail::none);
    char buffer[8] = {};
    EXPECT_EQ(os::fileRead(f.h, 0, buffer, sizeof buffer), 5);
    EXPECT_STREQ(buffer, "lower");
    EXPECT_TRUE(os::fileExists(name.c_str()));
  }
  // The directories are matched as spelled.
  std::string wrongDir = dir.path();
  for (char& ch : wrongDir) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  Opened f(wrongDir + "/LDAPEXT.DBF", true, 0);
  EXPECT_EQ(f.fail, os::Fail::notFound);

  // The exact name wins over another spelling.
  writeFile(dir.file("LDAPEXT.DBF"), "UPPER");
  Opened exact(dir.file("LDAPEXT.DBF"), true, 0);
  char buffer[8] = {};
  EXPECT_EQ(os::fileRead(exact.h, 0, buffer, 5), 5);
  EXPECT_STREQ(buffer, "UPPER");
}

TEST(FileNames, CreateRespectsOtherSpellings) {
  ScratchDir dir;
  writeFile(dir.file("memo.fpt"), "old contents");
  os::FileHandle h = os::invalidHandle;
  EXPECT_NE(os::fileCreate(dir.file("MEMO.FPT").c_str(), true, 0, false, &h), os::Fail::none);
  EXPECT_EQ(h, os::invalidHandle);

  // Create-or-truncate cuts the file that is there instead of adding a second.
  ASSERT_EQ(os::fileCreate(dir.file("MEMO.FPT").c_str(), false, 0, false, &h), os::Fail::none);
  EXPECT_EQ(os::fileSize(h), 0);
  os::fileClose(h);
  EXPECT_EQ(testing_support::readFile(dir.file("memo.fpt")), "");
  EXPECT_FALSE(testing_support::fileExists(dir.file("MEMO.FPT")));

  EXPECT_TRUE(os::fileRemove(dir.file("Memo.Fpt").c_str()));
  EXPECT_FALSE(os::fileExists(dir.file("memo.fpt").c_str()));
}

TEST(FileErrors, ConditionsAreToldApart) {
  ScratchDir dir;
  writeFile(dir.file("plain"), "x");
  ::mkdir(dir.file("sub").c_str(), 0755);
  ASSERT_EQ(::symlink("loop2", dir.file("loop1").c_str()), 0);
  ASSERT_EQ(::symlink("loop1", dir.file("loop2").c_str()), 0);
  struct Case {
    std::string name;
    os::Fail expected;
  } cases[] = {
      {dir.file("missing"), os::Fail::notFound},
      {dir.file("nodir/x"), os::Fail::notFound},
      {dir.file("plain/x"), os::Fail::notFound},  // not a directory
      {dir.file("sub"), os::Fail::notFound},      // is a directory
      {dir.file(std::string(NAME_MAX + 20, 'n')), os::Fail::notFound},
      {dir.file("loop1"), os::Fail::other},  // none of the conditions above
  };
  for (const Case& c : cases) {
    for (bool readWrite : {false, true}) {
      os::FileHandle h = 12345;
      EXPECT_EQ(os::fileOpen(c.name.c_str(), readWrite, 0, false, &h), c.expected) << c.name.substr(0, 80);
      EXPECT_EQ(h, os::invalidHandle);
    }
  }
  os::FileHandle h = os::invalidHandle;
  EXPECT_EQ(os::fileCreate(dir.file("sub").c_str(), false, 0, false, &h), os::Fail::notFound);
}

TEST(FileErrors, TooManyOpenFiles) {
  ScratchDir dir;
  writeFile(dir.file("f"), "x");
  const pid_t pid = ::fork();
  if (pid == 0) {
    struct rlimit none {};
    ::getrlimit(RLIMIT_NOFILE, &none);
    none.rlim_cur = 0;
    ::setrlimit(RLIMIT_NOFILE, &none);
    os::FileHandle h = os::invalidHandle;
    const os::Fail fail = os::fileOpen(dir.file("f").c_str(), true, 0, false, &h);
    ::_exit(fail == os::Fail::tooManyFiles && h == os::invalidHandle ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(FileErrors, WriteToAFullDevice) {
  os::FileHandle h = os::invalidHandle;
  if (os::fileOpen("/dev/full", true, 0, false, &h) != os::Fail::none) GTEST_SKIP() << "no /dev/full";
  EXPECT_EQ(os::fileWrite(h, 0, "abc", 3), -1);
  EXPECT_EQ(os::lastFail(), os::Fail::diskFull);
  os::fileClose(h);
}

TEST(FileIo, SixtyFourBitPositionsSizesAndFlush) {
  ScratchDir dir;
  const std::string name = dir.file("big");
  os::FileHandle h = os::invalidHandle;
  ASSERT_EQ(os::fileCreate(name.c_str(), true, 0, false, &h), os::Fail::none);
  const std::uint64_t far = 0x140000010ull;  // beyond 4 GiB, in a sparse file
  ASSERT_EQ(os::fileWrite(h, far, "tail", 4), 4);
  EXPECT_EQ(os::fileSize(h), static_cast<std::int64_t>(far + 4));
  char buffer[8] = {};
  EXPECT_EQ(os::fileRead(h, far - 2, buffer, 8), 6);  // stops at the end
  EXPECT_EQ(std::string(buffer, 6), std::string("\0\0tail", 6));
  EXPECT_EQ(os::fileRead(h, far + 10, buffer, 8), 0);
  EXPECT_TRUE(os::fileSetSize(h, 3));
  EXPECT_EQ(os::fileSize(h), 3);
  EXPECT_TRUE(os::fileFlush(h));
  EXPECT_TRUE(os::fileClose(h));
}

TEST(Locks, RangesConflictBetweenOpensAndSurviveOtherCloses) {
  ScratchDir dir;
  const std::string name = dir.file("l.dbf");
  writeFile(name, "data");
  Opened a(name, true, 0), b(name, true, 0);
  ASSERT_EQ(a.fail, os::Fail::none);
  ASSERT_EQ(b.fail, os::Fail::none);

  struct Range {
    std::uint64_t position, length;
  } ranges[] = {{0x7FFFFFF7ull, 1},
                {0x40000000ull, 0x3FFFFFFFull},
                {0x3FFFFFFF00000007ull, 1},
                {0x3FFFFFFF00000000ull, 0xFFFFFFFFull}};
  for (const Range& r : ranges) {
    SCOPED_TRACE(r.position);
    ASSERT_EQ(os::lockRange(a.h, r.position, r.length), os::LockResult::ok);
    EXPECT_EQ(os::lockRange(a.h, r.position, r.length), os::LockResult::ok);  // the holder may ask again
    EXPECT_EQ(os::lockRange(b.h, r.position + r.length - 1, 1), os::LockResult::heldElsewhere);
    EXPECT_EQ(os::lockRange(b.h, r.position - 1, 1), os::LockResult::ok);
    EXPECT_TRUE(os::unlockRange(b.h, r.position - 1, 1));

    // Opening and closing the file elsewhere in this process keeps the lock
    // (a classic record lock would be dropped by that close).
    { Opened c(name, true, 0); }
    EXPECT_EQ(probe(name, r.position, 1, F_RDLCK), F_WRLCK);

    EXPECT_TRUE(os::unlockRange(a.h, r.position, r.length));
    EXPECT_EQ(os::lockRange(b.h, r.position, 1), os::LockResult::ok);
    EXPECT_TRUE(os::unlockRange(b.h, r.position, 1));
  }
  // The share byte is apart from every lock of the map.
  EXPECT_EQ(probe(name, os::shareLockByte, 1), F_RDLCK);
  EXPECT_EQ(os::lockRange(os::invalidHandle, 5, 1), os::LockResult::failed);
}

TEST(InUse, OnlyWhileSomebodyHoldsTheShareByte) {
  ScratchDir dir;
  const std::string name = dir.file("u.dbf");
  writeFile(name, "data");
  EXPECT_FALSE(os::fileInUse(name.c_str()));
  EXPECT_FALSE(os::fileInUse(dir.file("absent").c_str()));
  {
    Opened shared(name, true, 0);
    EXPECT_TRUE(os::fileInUse(dir.file("U.DBF").c_str()));
  }
  EXPECT_FALSE(os::fileInUse(name.c_str()));
  // A whole-file flock() of another program counts as well.
  for (bool exclusive : {false, true}) {
    testing_support::OtherProcessFlocks other(name, exclusive);
    ASSERT_TRUE(other.held());
    EXPECT_TRUE(os::fileInUse(name.c_str()));
  }
  EXPECT_FALSE(os::fileInUse(name.c_str()));
}

// With the standard descriptors closed, a file opened or created never
// lands on one of them (what the program prints would go into it), and the
// slots it would have taken hold /dev/null. Checked in a child, whose
// descriptors may be closed freely.
TEST(PosixFile, FilesNeverLandOnTheStandardDescriptors) {
  ScratchDir dir;
  const std::string path = dir.path() + "/table";
  writeFile(path, "header");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(0);
    ::close(1);
    ::close(2);
    os::FileHandle opened = os::invalidHandle;
    os::FileHandle created = os::invalidHandle;
    if (os::fileOpen(path.c_str(), true, 1, false, &opened) != os::Fail::none) ::_exit(1);
    if (os::fileCreate((path + "2").c_str(), false, 0, false, &created) != os::Fail::none) ::_exit(2);
    if (opened <= 2 || created <= 2) ::_exit(3);
    struct stat null {}, slot {};
    if (::stat("/dev/null", &null) != 0) ::_exit(4);
    for (int fd = 0; fd <= 2; fd++) {
      if (::fstat(fd, &slot) != 0 || slot.st_rdev != null.st_rdev) ::_exit(5);
    }
    if (::write(1, "printed", 7) != 7) ::_exit(6);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(testing_support::readFile(path), "header");
}

TEST(PosixFile, ClosedStandardStreamsAreReopenedOnDevNull) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(1);
    ::close(2);
    os::standardStreamsOpen();
    struct stat null {}, slot {};
    if (::stat("/dev/null", &null) != 0) ::_exit(4);
    for (int fd = 1; fd <= 2; fd++) {
      if (::fstat(fd, &slot) != 0 || slot.st_rdev != null.st_rdev) ::_exit(5);
    }
    ::_exit(::fcntl(0, F_GETFD) == -1 ? 6 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
