// Byte-range locks: the byte map shared with other processes, the retry
// policy, and the bookkeeping between the handles of one process.
#include "file/lock4.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>

#include "context/code4.h"
#include "start/start4.h"
#include "context/error4.h"
#include "file/file4.h"
#include "index/index4.h"
#include "platform/platform.h"
#include "support/support.h"
#include "record/data4.h"
#include "table/table4.h"

namespace {

using testing_support::clearHook;
using testing_support::hookLines;
using testing_support::readFile;
using testing_support::ScratchDir;

struct Expect {
  std::uint64_t position, length;
};

void expectRange(const tessaly::LockRange& r, Expect e) {
  EXPECT_EQ(r.position, e.position) << std::hex << r.position;
  EXPECT_EQ(r.length, e.length);
}

TEST(LockMap, PositionsOfEachLayout) {
  tessaly::Code4 c4{};
  tessaly::Data4file fox{}, vfp{}, plain{};
  fox.c4 = vfp.c4 = plain.c4 = &c4;
  fox.header[0] = 0xF5;
  fox.flags = 0x01;  // a production index makes the FoxPro layout
  plain.header[0] = 0x03;
  plain.headerLen = 98;
  plain.recWidth = 10;

  expectRange(tessaly::lock4record(&fox, 7), {0x7FFFFFF7, 1});
  // Every Visual FoxPro version byte makes it too, with or without an index.
  for (unsigned char version : {0x30, 0x31, 0x32}) {
    vfp.header[0] = version;
    expectRange(tessaly::lock4record(&vfp, 1), {0x7FFFFFFD, 1});
    expectRange(tessaly::lock4append(&vfp), {0x7FFFFFFE, 1});
  }
  expectRange(tessaly::lock4record(&plain, 7), {0x4000009E, 1});
  expectRange(tessaly::lock4append(&plain), {0x40000000, 1});
  for (const tessaly::Data4file* d : {&fox, &plain}) expectRange(tessaly::lock4file(d), {0x40000000, 0x3FFFFFFF});
  expectRange(tessaly::lock4index(0), {0x7FFFFFFE, 1});
  expectRange(tessaly::lock4memo(0), {0x40000000, 1});

  // Record positions are 64-bit: the carry goes to the high half.
  plain.headerLen = 65535;
  plain.recWidth = 4000;
  expectRange(tessaly::lock4record(&plain, 1000000), {0x40000000ull + 999999ull * 4000 + 65535, 1});

  c4.lockOffsetBase = 0x3FFFFFFF;
  for (const tessaly::Data4file* d : {&fox, &plain}) {
    expectRange(tessaly::lock4record(d, 7), {0x3FFFFFFF00000007ull, 1});
    expectRange(tessaly::lock4append(d), {0x3FFFFFFF00000000ull, 1});
    expectRange(tessaly::lock4file(d), {0x3FFFFFFF00000000ull, 0xFFFFFFFF});
  }
  expectRange(tessaly::lock4index(0x3FFFFFFF), {0x3FFFFFFF7FFFFFFEull, 1});
  expectRange(tessaly::lock4memo(0x3FFFFFFF), {0x3FFFFFFF40000000ull, 1});
}

// Whether another open of the file would find [position, +length) write-locked.
bool writeLocked(const std::string& path, std::uint64_t position, std::uint64_t length = 1) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock fl {};
  fl.l_type = F_RDLCK;  // share locks are read locks: only write locks conflict
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(position);
  fl.l_len = static_cast<off_t>(length);
  const bool locked = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type == F_WRLCK;
  ::close(fd);
  return locked;
}

// A second process that write-locks a range of a file, as another program
// that follows the same byte map would, until it is released.
class OtherProcessLocks : public testing_support::OtherProcess {
 public:
  OtherProcessLocks(const std::string& path, std::uint64_t position, std::uint64_t length = 1)
      : OtherProcess([&] {
          const int fd = ::open(path.c_str(), O_RDWR);
          struct flock fl {};
          fl.l_type = F_WRLCK;
          fl.l_whence = SEEK_SET;
          fl.l_start = static_cast<off_t>(position);
          fl.l_len = static_cast<off_t>(length);
          return fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
        }) {}
};

std::uint32_t le16(const std::string& b, std::size_t at) {
  return static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8;
}

// A table of 20 records in the plain layout, opened shared.
class TableLocks : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing_support::makeTable(dir.path(), {"--records", "20"}));
    path = dir.file("ldapext.dbf");
    const std::string header = readFile(path);
    ASSERT_GE(header.size(), 12u);
    headerLength = le16(header, 8);
    recordLength = le16(header, 10);
    ASSERT_EQ(tessaly::code4init(&c4, nullptr, 6500, 0, 1), 0);
    c4.openShareMode = 0;
    c4.lockWaitTime = 1;
    clearHook();
  }
  void TearDown() override { tessaly::code4initUndo(&c4); }

  tessaly::Data4* open() {
    tessaly::Data4* d = tessaly::d4open(&c4, dir.file("ldapext").c_str());
    EXPECT_NE(d, nullptr);
    return d;
  }
  std::uint64_t recordByte(long n) const {
    return 0x40000000ull + static_cast<std::uint64_t>(n - 1) * recordLength + headerLength;
  }

  ScratchDir dir;
  std::string path;
  std::uint32_t headerLength = 0, recordLength = 0;
  tessaly::Code4 c4{};
};

TEST_F(TableLocks, LocksLandOnTheMappedBytes) {
  tessaly::Data4* d = open();
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(tessaly::d4lock(d, 7, 0), 0);
  EXPECT_TRUE(writeLocked(path, recordByte(7)));
  EXPECT_FALSE(writeLocked(path, recordByte(7) - 1));
  EXPECT_FALSE(writeLocked(path, recordByte(7) + 1));
  EXPECT_EQ(tessaly::d4lockTest(d, 7), 1);
  EXPECT_EQ(tessaly::d4lockTest(d, 8), 0);
  EXPECT_EQ(tessaly::d4unlock(d), 0);
  EXPECT_FALSE(writeLocked(path, recordByte(7)));

  ASSERT_EQ(tessaly::d4lockAppend(d, 0), 0);
  EXPECT_TRUE(writeLocked(path, 0x40000000));
  EXPECT_EQ(tessaly::d4lockTestAppend(d), 1);
  EXPECT_EQ(tessaly::d4unlock(d), 0);
  EXPECT_FALSE(writeLocked(path, 0x40000000));

  ASSERT_EQ(tessaly::d4lockFile(d, 0), 0);
  EXPECT_TRUE(writeLocked(path, 0x40000000));
  EXPECT_TRUE(writeLocked(path, 0x7FFFFFFE));
  EXPECT_FALSE(writeLocked(path, 0x3FFFFFFF));
  EXPECT_FALSE(writeLocked(path, tessaly::os::shareLockByte));
  EXPECT_EQ(tessaly::d4lockTest(d, 12345), 1);
  EXPECT_EQ(tessaly::d4unlock(d), 0);
  EXPECT_FALSE(writeLocked(path, 0x40000000, 0x3FFFFFFF));
  EXPECT_EQ(tessaly::d4close(d), 0);

  // With the large-lock base every lock moves above 4 GiB.
  c4.lockOffsetBase = 0x3FFFFFFF;
  d = open();
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(tessaly::d4lock(d, 7, 0), 0);
  EXPECT_TRUE(writeLocked(path, 0x3FFFFFFF00000007ull));
  EXPECT_FALSE(writeLocked(path, recordByte(7)));
  EXPECT_EQ(tessaly::d4unlock(d), 0);
  ASSERT_EQ(tessaly::d4lockFile(d, 0), 0);
  EXPECT_TRUE(writeLocked(path, 0x3FFFFFFF00000000ull));
  EXPECT_TRUE(writeLocked(path, 0x3FFFFFFFFFFFFFFEull));
  EXPECT_FALSE(writeLocked(path, 0x40000000));
  EXPECT_TRUE(hookLines().empty());
}

// Another process holds record 7: after lockTries attempts the result is 50,
// with no report, and the lock is taken once the other lets go.
TEST_F(TableLocks, RecordHeldByAnotherProcess) {
  tessaly::Data4* d = open();
  ASSERT_NE(d, nullptr);
  OtherProcessLocks other(path, recordByte(7));
  ASSERT_TRUE(other.held());
  for (int tries : {3, 1, 0}) {
    SCOPED_TRACE(tries);
    c4.lockTries = tries;
    EXPECT_EQ(tessaly::d4lock(d, 7, 0), tessaly::r4lockedElsewhere);
    EXPECT_EQ(tessaly::d4lockTest(d, 7), 0);
    EXPECT_EQ(d->locks.nLink, 0u);
    EXPECT_EQ(d->dataFile->recordLockCount, 0);
  }
  // Other records and the append point are free; the whole file is not.
  EXPECT_EQ(tessaly::d4lock(d, 8, 0), 0);
  EXPECT_TRUE(writeLocked(path, recordByte(8)));
  EXPECT_EQ(tessaly::d4lockAppend(d, 0), 0);
  EXPECT_EQ(tessaly::d4unlock(d), 0);
  c4.lockTries = 2;
  EXPECT_EQ(tessaly::d4lockFile(d, 0), tessaly::r4lockedElsewhere);
  EXPECT_EQ(d->dataFile->fileLockHolder, 0);
  EXPECT_TRUE(hookLines().empty());

  other.release();
  EXPECT_EQ(tessaly::d4lock(d, 7, 0), 0);
  EXPECT_TRUE(writeLocked(path, recordByte(7)));
  EXPECT_EQ(tessaly::d4lockTest(d, 7), 1);
  EXPECT_EQ(tessaly::d4unlock(d), 0);
  EXPECT_FALSE(writeLocked(path, recordByte(7)));
  EXPECT_TRUE(hookLines().empty());
}

TEST_F(TableLocks, ExclusiveFilesTakeNoLocks) {
  c4.openShareMode = 1;
  tessaly::Data4* d = open();
  ASSERT_NE(d, nullptr);
  for (long n : {1L, 7L, 100000L}) EXPECT_EQ(tessaly::d4lockTest(d, n), 1) << n;
  EXPECT_EQ(tessaly::d4lock(d, 7, 0), 0);
  EXPECT_EQ(tessaly::d4lockAppend(d, 0), 0);
  EXPECT_EQ(tessaly::d4lockFile(d, 0), 0);
  EXPECT_EQ(tessaly::d4lockTestAppend(d), 1);
  EXPECT_EQ(tessaly::file4lock(&d->dataFile->file, 0x40000000, 0x3FFFFFFF), 0);
  EXPECT_FALSE(writeLocked(path, recordByte(7)));
  EXPECT_FALSE(writeLocked(path, 0x40000000, 0x3FFFFFFF));
  EXPECT_EQ(tessaly::d4unlock(d), 0);
  EXPECT_TRUE(hookLines().empty());
}

TEST_F(TableLocks, FileLockWhileHoldingTheAppendLock) {
  tessaly::Data4* d = open();
  ASSERT_NE(d, nullptr);
  tessaly::Data4file* df = d->dataFile;
  ASSERT_EQ(tessaly::d4lockAppend(d, 0), 0);

  c4.lockTries = 1;
  EXPECT_EQ(tessaly::d4lockFile(d, 0), tessaly::r4lockedElsewhere);
  EXPECT_TRUE(hookLines().empty());
  c4.lockTries = -1;  // waiting on our own lock would never end
  EXPECT_EQ(tessaly::d4lockFile(d, 0), tessaly::e4lock);
  ASSERT_EQ(hookLines().size(), 1u);
  EXPECT_EQ(hookLines()[0].extended, 80074);
  tessaly::error4set(&c4, 0);

  // Asking for the release first: unlockAuto 0 releases nothing.
  c4.lockTries = 1;
  c4.unlockAuto = 0;
  EXPECT_EQ(tessaly::d4lockFile(d, 1), tessaly::r4lockedElsewhere);
  for (short automatic : {short{1}, short{2}}) {
    SCOPED_TRACE(automatic);
    c4.unlockAuto = automatic;
    ASSERT_EQ(tessaly::d4unlock(d), 0);
    ASSERT_EQ(tessaly::d4lockAppend(d, 0), 0);
    EXPECT_EQ(tessaly::d4lockFile(d, 1), 0);
    EXPECT_EQ(df->appendLockHolder, 0);
    EXPECT_EQ(df->fileLockHolder, d->handleId);
    EXPECT_TRUE(writeLocked(path, 0x40000000, 0x3FFFFFFF));
  }
  EXPECT_EQ(hookLines().size(), 1u);
}

// Two handles of one process on one data file: conflicts are settled by the
// engine's own records, since the system would let the same open re-lock.
TEST_F(TableLocks, TwoHandlesInOneProcess) {
  c4.duplicateOpenCheck = 0;
  tessaly::Data4* a = open();
  tessaly::Data4* b = open();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(a->dataFile, b->dataFile);
  ASSERT_NE(a->handleId, b->handleId);

  ASSERT_EQ(tessaly::d4lock(a, 7, 0), 0);
  EXPECT_EQ(tessaly::d4lockTest(b, 7), tessaly::r4lockedElsewhere);
  c4.lockTries = 1;
  EXPECT_EQ(tessaly::d4lock(b, 7, 0), tessaly::r4lockedElsewhere);
  EXPECT_TRUE(hookLines().empty());
  c4.lockTries = -1;
  EXPECT_EQ(tessaly::d4lock(b, 7, 0), tessaly::e4lock);
  ASSERT_EQ(hookLines().size(), 1u);
  EXPECT_EQ(hookLines()[0].extended, 80074);
  tessaly::error4set(&c4, 0);
  clearHook();

  c4.lockTries = 1;
  EXPECT_EQ(tessaly::d4lock(b, 8, 0), 0);
  EXPECT_EQ(tessaly::d4lockTest(a, 8), tessaly::r4lockedElsewhere);
  EXPECT_EQ(a->dataFile->recordLockCount, 2);
  EXPECT_EQ(tessaly::d4lockFile(a, 0), tessaly::r4lockedElsewhere);  // records are held
  EXPECT_EQ(tessaly::d4lockAppend(b, 0), 0);
  EXPECT_EQ(tessaly::d4lockAppend(a, 0), tessaly::r4lockedElsewhere);
  EXPECT_EQ(tessaly::d4lockTestAppend(a), 0);

  // Releasing one handle leaves the other's locks in place.
  EXPECT_EQ(tessaly::d4unlock(b), 0);
  EXPECT_FALSE(writeLocked(path, recordByte(8)));
  EXPECT_TRUE(writeLocked(path, recordByte(7)));
  EXPECT_EQ(tessaly::d4lockTest(b, 7), tessaly::r4lockedElsewhere);

  // With the automatic release of every lock of the context, b may take 7.
  c4.unlockAuto = 1;
  EXPECT_EQ(tessaly::d4lock(b, 7, 1), 0);
  EXPECT_EQ(a->locks.nLink, 0u);
  EXPECT_EQ(tessaly::d4lockTest(a, 7), tessaly::r4lockedElsewhere);
  EXPECT_EQ(tessaly::d4lockTest(b, 7), 1);
  EXPECT_TRUE(writeLocked(path, recordByte(7)));

  // A file lock held by one handle covers every record for it alone.
  EXPECT_EQ(tessaly::d4unlock(b), 0);
  ASSERT_EQ(tessaly::d4lockFile(a, 0), 0);
  EXPECT_EQ(tessaly::d4lockTest(a, 3), 1);
  EXPECT_EQ(tessaly::d4lockTest(b, 3), tessaly::r4lockedElsewhere);
  EXPECT_EQ(tessaly::d4lock(b, 3, 0), tessaly::r4lockedElsewhere);
  EXPECT_EQ(tessaly::d4lockFile(b, 0), tessaly::r4lockedElsewhere);
  EXPECT_EQ(tessaly::d4lockAppend(b, 0), tessaly::r4lockedElsewhere);
  EXPECT_EQ(tessaly::code4unlock(&c4), 0);
  EXPECT_FALSE(writeLocked(path, 0x40000000, 0x3FFFFFFF));
  EXPECT_TRUE(hookLines().empty());
}

TEST_F(TableLocks, ExplicitUnlockWorksWithoutAutomaticRelease) {
  tessaly::Data4* d = open();
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(tessaly::d4lock(d, 7, 0), 0);
  ASSERT_EQ(tessaly::d4lockAppend(d, 0), 0);
  c4.unlockAuto = 0;
  EXPECT_EQ(tessaly::d4unlockAppend(d), 0);
  EXPECT_EQ(d->dataFile->appendLockHolder, d->handleId);
  EXPECT_TRUE(writeLocked(path, 0x40000000));

  EXPECT_EQ(tessaly::d4unlock(d), 0);
  EXPECT_EQ(d->dataFile->appendLockHolder, 0);
  EXPECT_EQ(d->locks.nLink, 0u);
  EXPECT_EQ(d->dataFile->recordLockCount, 0);
  EXPECT_FALSE(writeLocked(path, 0x40000000));
  EXPECT_FALSE(writeLocked(path, recordByte(7)));

  // The explicit unlock left automatic release off: unlocking the append
  // point alone keeps it locked again.
  ASSERT_EQ(tessaly::d4lockAppend(d, 0), 0);
  EXPECT_EQ(tessaly::d4unlockAppend(d), 0);
  EXPECT_TRUE(writeLocked(path, 0x40000000));
  EXPECT_EQ(tessaly::d4unlock(d), 0);
  EXPECT_FALSE(writeLocked(path, 0x40000000));
}

TEST_F(TableLocks, UnlockRunsInTheErrorState) {
  tessaly::Data4* d = open();
  ASSERT_NE(d, nullptr);
  tessaly::File4* f = &d->dataFile->file;
  ASSERT_EQ(tessaly::file4lock(f, recordByte(3), 1), 0);
  tessaly::error4set(&c4, tessaly::e4read);
  EXPECT_EQ(tessaly::file4lock(f, recordByte(4), 1), -1);
  EXPECT_FALSE(writeLocked(path, recordByte(4)));
  EXPECT_EQ(tessaly::d4lockTest(d, 3), -1);
  EXPECT_EQ(tessaly::file4unlock(f, recordByte(3), 1), 0);
  EXPECT_FALSE(writeLocked(path, recordByte(3)));
  EXPECT_TRUE(hookLines().empty());
  tessaly::error4set(&c4, 0);

  // A lock on a closed file, and a lock of nothing.
  tessaly::File4 closed{};
  closed.handle = tessaly::os::invalidHandle;
  closed.context = &c4;
  EXPECT_EQ(tessaly::file4lock(&closed, 5, 1), tessaly::e4parm);
  ASSERT_EQ(hookLines().size(), 1u);
  EXPECT_EQ(hookLines()[0].extended, 80015);
  EXPECT_EQ(c4.currentError, 0);                                    // reported without the context
  EXPECT_EQ(tessaly::file4lock(f, 0x40000000, 0x100000000ull), 0);  // low half 0
  EXPECT_FALSE(writeLocked(path, 0x40000000));
}

// All index files or none: with the second index held elsewhere, the first is
// given back after every pass.
TEST_F(TableLocks, IndexFilesAllOrNothing) {
  tessaly::Data4* d = open();
  ASSERT_NE(d, nullptr);
  tessaly::Data4file* df = d->dataFile;
  tessaly::Index4file first{}, second{};
  const std::string firstName = dir.file("FIRST.CDX"), secondName = dir.file("SECOND.CDX");
  testing_support::writeFile(firstName, "index");
  testing_support::writeFile(secondName, "index");
  ASSERT_EQ(tessaly::file4open(&first.file, &c4, firstName.c_str(), 1), 0);
  ASSERT_EQ(tessaly::file4open(&second.file, &c4, secondName.c_str(), 1), 0);
  first.dataFile = second.dataFile = df;
  tessaly::l4add(&df->indexes, &first.link);
  tessaly::l4add(&df->indexes, &second.link);
  {
    OtherProcessLocks other(secondName, 0x7FFFFFFE);
    ASSERT_TRUE(other.held());
    c4.lockTries = 2;
    EXPECT_EQ(tessaly::dfile4lockIndexes(df, d->handleId), tessaly::r4lockedElsewhere);
    EXPECT_EQ(c4.lockTries, 2);  // the caller's setting is given back
    EXPECT_EQ(first.fileLocked, 0);
    EXPECT_FALSE(writeLocked(firstName, 0x7FFFFFFE));
    c4.lockTries = 0;
    EXPECT_EQ(tessaly::dfile4lockIndexes(df, d->handleId), tessaly::r4lockedElsewhere);
    EXPECT_EQ(c4.lockTries, 0);
    EXPECT_EQ(first.fileLocked, 0);
  }
  EXPECT_EQ(tessaly::dfile4lockIndexes(df, d->handleId), 0);
  EXPECT_EQ(first.fileLocked, d->handleId);
  EXPECT_EQ(second.fileLocked, d->handleId);
  EXPECT_TRUE(writeLocked(firstName, 0x7FFFFFFE));
  EXPECT_TRUE(writeLocked(secondName, 0x7FFFFFFE));
  EXPECT_EQ(tessaly::dfile4unlockIndexes(df, d->handleId), 0);
  EXPECT_EQ(second.fileLocked, 0);
  EXPECT_FALSE(writeLocked(secondName, 0x7FFFFFFE));
  EXPECT_TRUE(hookLines().empty());

  tessaly::l4remove(&df->indexes, &second.link);
  tessaly::l4remove(&df->indexes, &first.link);
  tessaly::file4close(&first.file);
  tessaly::file4close(&second.file);
}

}  // namespace
