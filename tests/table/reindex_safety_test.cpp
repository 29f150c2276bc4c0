// The rebuild under failure: an operation that fails, or a process that
// ends, at any point of a rebuild leaves an index that the next exclusive
// open sees byte for byte as before the rebuild or as after it; an image
// left beside the index that no longer fits it is refused and kept.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "context/code4.h"
#include "context/error4.h"
#include "index/index4.h"
#include "record/data4.h"
#include "start/start4.h"
#include "support/fault_injection.h"
#include "support/support.h"
#include "table/table4.h"

namespace {

using testing_support::FaultInjection;
using testing_support::FaultOp;
using testing_support::readFile;
using testing_support::ScratchDir;

// Files in `dir` whose names end in "-reindex".
std::vector<std::string> imagesIn(const std::string& dir) {
  std::vector<std::string> found;
  if (DIR* listing = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(listing)) {
      const std::string name = e->d_name;
      if (name.size() > 8 && name.compare(name.size() - 8, 8, "-reindex") == 0) found.push_back(name);
    }
    ::closedir(listing);
  }
  return found;
}

enum class Cut { fail, exit };

// Opens the table exclusively in a fresh context, rebuilds its index with
// the k-th counted operation of the rebuild failing (or the process ending
// there; 0: neither), and closes it, all in a child process. Returns how
// many operations the rebuild counted (on a run without a cut), or -1.
long rebuildIn(const std::string& dir, Cut cut, long k) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipeFds[0]);
    tessaly::Code4 c4{};
    if (tessaly::code4init(&c4, nullptr, 6500, 0, 0) != 0) ::_exit(1);
    c4.openShareMode = 1;
    tessaly::Data4* d = tessaly::d4open(&c4, (dir + "/ldapext").c_str());
    if (d == nullptr) ::_exit(1);
    long counted = 0;
    {
      FaultInjection faults = cut == Cut::exit ? FaultInjection({FaultOp::write, FaultOp::truncate})
                                               : FaultInjection();
      if (cut == Cut::exit) faults.exitAt(k);
      if (cut == Cut::fail) faults.failAt(k);
      tessaly::d4reindex(d);
      counted = faults.count();
    }
    c4.currentError = 0;
    tessaly::d4close(d);
    tessaly::code4initUndo(&c4);
    if (::write(pipeFds[1], &counted, sizeof counted) != sizeof counted) ::_exit(1);
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  long counted = -1;
  if (::read(pipeFds[0], &counted, sizeof counted) != sizeof counted) counted = -1;
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return counted;
}

// Opens the table exclusively (which finishes or drops a rebuild cut short)
// and closes it; whether the open succeeded.
bool reopen(const std::string& dir, int* error = nullptr) {
  tessaly::Code4 c4{};
  EXPECT_EQ(tessaly::code4init(&c4, nullptr, 6500, 0, 1), 0);
  c4.openShareMode = 1;
  tessaly::Data4* d = tessaly::d4open(&c4, (dir + "/ldapext").c_str());
  if (error != nullptr) *error = c4.currentError;
  const bool opened = d != nullptr;
  if (opened) {
    EXPECT_EQ(tessaly::d4close(d), 0);
  }
  c4.currentError = 0;
  tessaly::code4initUndo(&c4);
  return opened;
}

class RebuildSafety : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::clearHook();
    ASSERT_TRUE(testing_support::copyFixture("cdx", reference.path()));
    before = readFile(reference.file("ldapext.cdx"));
    data = readFile(reference.file("ldapext.dbf"));
    counts[0] = rebuildIn(reference.path(), Cut::fail, 0);
    ScratchDir counting;
    ASSERT_TRUE(testing_support::copyFixture("cdx", counting.path()));
    counts[1] = rebuildIn(counting.path(), Cut::exit, 0);
    ASSERT_GT(counts[0], 20);
    ASSERT_GT(counts[1], 5);
    after = readFile(reference.file("ldapext.cdx"));
    ASSERT_NE(after, before);
  }

  ScratchDir reference;
  std::string before;  // the fixture's index
  std::string after;   // the index a whole rebuild leaves
  std::string data;
  long counts[2] = {};  // operations of a rebuild; writes and cuts of one
};

TEST_F(RebuildSafety, ACutAnywhereLeavesTheOldIndexOrTheNewOne) {
  for (const Cut cut : {Cut::fail, Cut::exit}) {
    const long total = counts[cut == Cut::fail ? 0 : 1];
    // Every write; a spread of the (many more) operations.
    const long step = cut == Cut::exit ? 1 : std::max(1L, total / 60);
    bool sawOld = false;
    bool sawNew = false;
    for (long k = 1; k <= total; k += step) {
      SCOPED_TRACE((cut == Cut::fail ? "failing operation " : "ending at write ") + std::to_string(k));
      ScratchDir dir;
      ASSERT_TRUE(testing_support::copyFixture("cdx", dir.path()));
      rebuildIn(dir.path(), cut, k);
      const std::string left = readFile(dir.file("ldapext.cdx"));
      // An index that is neither is only ever a copy the next open finishes.
      if (left != before && left != after) {
        EXPECT_EQ(imagesIn(dir.path()).size(), 1u);
      }
      ASSERT_TRUE(reopen(dir.path()));
      const std::string reopened = readFile(dir.file("ldapext.cdx"));
      EXPECT_TRUE(reopened == before || reopened == after);
      sawOld = sawOld || reopened == before;
      sawNew = sawNew || reopened == after;
      EXPECT_TRUE(imagesIn(dir.path()).empty());
      EXPECT_EQ(readFile(dir.file("ldapext.dbf")), data);
      if (HasFailure()) return;
    }
    EXPECT_TRUE(sawOld);
    EXPECT_TRUE(sawNew);
  }
}

// An image committed for an index that has changed since is refused at the
// open (and kept, with the index); once the index is back as the image
// expects, the open finishes the rebuild.
TEST_F(RebuildSafety, AnImageThatNoLongerFitsIsRefusedAndKept) {
  ScratchDir dir;
  std::vector<std::string> images;
  // The first write after the commit: the copy has not begun.
  for (long k = 1; k <= counts[1] && images.empty(); k++) {
    ASSERT_TRUE(testing_support::copyFixture("cdx", dir.path()));
    rebuildIn(dir.path(), Cut::exit, k);
    images = imagesIn(dir.path());
    if (!images.empty() && readFile(dir.file(images[0])).compare(0, 7, "TSINDX1") != 0) images.clear();
  }
  ASSERT_EQ(images.size(), 1u);
  const std::string image = readFile(dir.file(images[0]));
  // Grown past both the old and the new length by another program.
  testing_support::writeFile(dir.file("ldapext.cdx"), before + std::string(before.size() + after.size(), '\0'));
  int error = 0;
  EXPECT_FALSE(reopen(dir.path(), &error));
  EXPECT_EQ(error, tessaly::e4index);
  EXPECT_EQ(readFile(dir.file(images[0])), image);
  EXPECT_EQ(readFile(dir.file("ldapext.cdx")).size(), 2 * before.size() + after.size());

  testing_support::writeFile(dir.file("ldapext.cdx"), before);
  EXPECT_TRUE(reopen(dir.path()));
  EXPECT_EQ(readFile(dir.file("ldapext.cdx")), after);
  EXPECT_TRUE(imagesIn(dir.path()).empty());
}

// An image without a committed header is dropped by an exclusive open; a
// shared read-only open leaves it alone.
TEST_F(RebuildSafety, AnUncommittedImageIsDroppedByTheExclusiveOpenOnly) {
  ScratchDir dir;
  ASSERT_TRUE(testing_support::copyFixture("cdx", dir.path()));
  const std::string name = dir.file("LDAPEXT.CDX-reindex");
  testing_support::writeFile(name, std::string(64, '\0') + after);
  {
    tessaly::Code4 c4{};
    ASSERT_EQ(tessaly::code4init(&c4, nullptr, 6500, 0, 1), 0);
    c4.openShareMode = 0;
    c4.openReadOnly = 1;
    tessaly::Data4* d = tessaly::d4open(&c4, dir.file("ldapext").c_str());
    EXPECT_NE(d, nullptr);
    if (d != nullptr) {
      EXPECT_EQ(tessaly::d4close(d), 0);
    }
    tessaly::code4initUndo(&c4);
  }
  EXPECT_TRUE(testing_support::fileExists(name));
  EXPECT_TRUE(reopen(dir.path()));
  EXPECT_FALSE(testing_support::fileExists(name));
  EXPECT_EQ(readFile(dir.file("ldapext.cdx")), before);
}

}  // namespace
