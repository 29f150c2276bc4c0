// Images beside their target: their checksum, and what they do when others
// may write the directory they live in.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>

#include "format/coding.h"
#include "file/file4.h"
#include "file/image4.h"
#include "engine_fixture.h"
#include "support/support.h"

namespace {

// The image's checksum is the same however the payload is split, and sees
// a region that was never written (zeros) or bytes moved within it.
TEST(ImageChecksum, SplitFreeAndSensitive) {
  std::string payload;
  for (int i = 0; i < 5000; i++) payload += static_cast<char>('A' + (i * 31) % 57);
  const auto whole = [](const std::string& bytes) {
    return tessaly::image4checksumValue(
        tessaly::image4checksum(tessaly::image4checksumStart, bytes.data(), bytes.size()));
  };
  const std::uint32_t expected = whole(payload);
  for (std::size_t piece : {1u, 7u, 157u, 4096u}) {
    std::uint64_t state = tessaly::image4checksumStart;
    for (std::size_t at = 0; at < payload.size(); at += piece) {
      state = tessaly::image4checksum(state, payload.data() + at, std::min(piece, payload.size() - at));
    }
    EXPECT_EQ(tessaly::image4checksumValue(state), expected) << piece;
  }
  std::string zeroed = payload;
  std::fill(zeroed.begin() + 1000, zeroed.begin() + 1512, '\0');
  EXPECT_NE(whole(zeroed), expected);
  std::string swapped = payload;
  std::swap_ranges(swapped.begin(), swapped.begin() + 100, swapped.begin() + 200);
  EXPECT_NE(whole(swapped), expected);
}

// The sum is the byte-at-a-time Fletcher sum whatever the length, the
// starting state or the alignment of the bytes, through long runs of 0xFF
// too: images written before keep their sums.
TEST(ImageChecksum, MatchesTheByteDefinition) {
  const auto bytewise = [](std::uint64_t state, const unsigned char* p, std::size_t n) {
    auto a = static_cast<std::uint32_t>(state);
    auto b = static_cast<std::uint32_t>(state >> 32);
    for (std::size_t i = 0; i < n; i++) {
      a += p[i];
      b += a;
    }
    return static_cast<std::uint64_t>(b) << 32 | a;
  };
  const std::string bytes = file_tests::pattern(70000, 9) + std::string(200000, '\xFF');
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  for (const std::uint64_t state : {tessaly::image4checksumStart, std::uint64_t{0}, ~std::uint64_t{0}}) {
    for (const std::size_t length : {0u, 1u, 15u, 16u, 17u, 33u, 512u, 4099u, 70000u, 200000u}) {
      for (const std::size_t offset : {0u, 3u, 69999u}) {
        EXPECT_EQ(tessaly::image4checksum(state, p + offset, length), bytewise(state, p + offset, length))
            << state << " " << length << " " << offset;
      }
    }
  }
}

// An image committed by a build before the Fletcher sum carries FNV-1a
// sums; it may have been cut short while it was copied into place, so it is
// still recognised and checked by those sums.
TEST(ImageChecksum, ImageOfAnEarlierBuildIsStillFinished) {
  const auto fnv = [](std::uint32_t sum, const unsigned char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; i++) sum = (sum ^ p[i]) * 16777619u;
    return sum;
  };
  const std::string payload = file_tests::pattern(3000, 5);
  for (const bool damaged : {false, true}) {
    testing_support::ScratchDir dir;
    const std::string table = dir.file("old.dat");
    testing_support::writeFile(table, std::string(4000, 'x'));
    file_tests::Engine e(file_tests::withoutWorkers);
    tessaly::File4 target;
    ASSERT_EQ(tessaly::file4open(&target, &e.c4, table.c_str(), 1), 0);
    tessaly::Image4 image;
    ASSERT_EQ(tessaly::image4create(&image, &e.c4, &target, "-pack", "TSPACK1"), 0);
    ASSERT_EQ(tessaly::file4write(&image.file, tessaly::image4::headerSize, payload.data(), 3000), 0);
    image.originalLength = 4000;
    image.start = 1000;
    image.payloadLength = payload.size();
    ASSERT_EQ(tessaly::image4commit(&image), 0);
    tessaly::image4close(&image, false);
    // The header as the earlier build wrote it.
    const std::string imageName = dir.file("OLD.DAT-pack");
    std::string bytes = testing_support::readFile(imageName);
    auto* h = reinterpret_cast<unsigned char*>(bytes.data());
    tessaly::store32le(h + 20, fnv(2166136261u, reinterpret_cast<const unsigned char*>(payload.data()), 3000));
    tessaly::store32le(h + 60, fnv(2166136261u, h, 60));
    if (damaged) bytes[tessaly::image4::headerSize + 1500] ^= 1;
    testing_support::writeFile(imageName, bytes);

    tessaly::Image4 found;
    ASSERT_EQ(tessaly::image4find(&found, &e.c4, &target, "-pack", "TSPACK1"), 1);
    EXPECT_TRUE(found.fnvSums);
    EXPECT_EQ(tessaly::image4whole(&found), !damaged);
    tessaly::image4close(&found, true);
    tessaly::file4close(&target);
  }
}

// A committed image with a small payload beside `target`, closed and kept.
void commitImage(tessaly::Code4* c4, tessaly::File4* target, const std::string& payload) {
  tessaly::Image4 image;
  ASSERT_EQ(tessaly::image4create(&image, c4, target, "-pack", "TSPACK1"), 0);
  ASSERT_EQ(tessaly::file4write(&image.file, tessaly::image4::headerSize, payload.data(),
                                static_cast<std::uint32_t>(payload.size())),
            0);
  image.payloadLength = payload.size();
  ASSERT_EQ(tessaly::image4commit(&image), 0);
  tessaly::image4close(&image, false);
}

// An image is made in the directory that really holds its target, under the
// target's own name there, whatever links led to the target: a run through
// a link and a run in the real directory find the same image.
TEST(ImagePlace, BesideTheRealFileUnderItsOwnName) {
  testing_support::ScratchDir real, links;
  testing_support::writeFile(real.file("data.dbf"), "table");
  ASSERT_EQ(::symlink(real.file("data.dbf").c_str(), links.file("ldapext.dbf").c_str()), 0);
  file_tests::Engine e(file_tests::withoutWorkers);
  tessaly::File4 viaLink;
  ASSERT_EQ(tessaly::file4open(&viaLink, &e.c4, links.file("ldapext.dbf").c_str(), 1), 0);
  commitImage(&e.c4, &viaLink, "payload");
  EXPECT_TRUE(testing_support::fileExists(real.file("DATA.DBF-pack")));
  EXPECT_EQ(testing_support::filesIn(links.path()).size(), 1u) << "nothing beside the link";
  tessaly::file4close(&viaLink);

  tessaly::File4 direct;
  ASSERT_EQ(tessaly::file4open(&direct, &e.c4, real.file("data.dbf").c_str(), 1), 0);
  tessaly::Image4 found;
  ASSERT_EQ(tessaly::image4find(&found, &e.c4, &direct, "-pack", "TSPACK1"), 1);
  tessaly::image4close(&found, true);
  EXPECT_FALSE(testing_support::fileExists(real.file("DATA.DBF-pack")));
  tessaly::file4close(&direct);
  EXPECT_TRUE(testing_support::hookLines().empty());
}

// A link planted under an image's name is never followed: the image
// replaces the link, the file it points at keeps its bytes, and a link to
// nowhere makes nothing there.
TEST(ImagePlace, CreatedOverAPlantedLinkWithoutFollowingIt) {
  testing_support::ScratchDir dir, outside;
  testing_support::writeFile(dir.file("T.DBF"), "table");
  testing_support::writeFile(outside.file("victim"), "precious");
  file_tests::Engine e(file_tests::withoutWorkers);
  tessaly::File4 target;
  ASSERT_EQ(tessaly::file4open(&target, &e.c4, dir.file("T.DBF").c_str(), 1), 0);
  for (const std::string& pointsAt : {outside.file("victim"), outside.file("nowhere")}) {
    SCOPED_TRACE(pointsAt);
    ASSERT_EQ(::symlink(pointsAt.c_str(), dir.file("T.DBF-pack").c_str()), 0);
    commitImage(&e.c4, &target, "payload");
    struct stat st;
    ASSERT_EQ(::lstat(dir.file("T.DBF-pack").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(testing_support::readFile(outside.file("victim")), "precious");
    EXPECT_FALSE(testing_support::fileExists(outside.file("nowhere")));
    ASSERT_EQ(::unlink(dir.file("T.DBF-pack").c_str()), 0);
  }
  tessaly::file4close(&target);
  EXPECT_TRUE(testing_support::hookLines().empty());
}

// An image holds the target's data, so it is no more readable than the
// target; made by root for another user's table, it is that user's, so
// that a run as that user may finish it.
TEST(ImagePlace, TakesTheTargetsPermissionsAndOwner) {
  testing_support::ScratchDir dir;
  testing_support::writeFile(dir.file("T.DBF"), "table");
  ASSERT_EQ(::chmod(dir.file("T.DBF").c_str(), 0640), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(dir.file("T.DBF").c_str(), 4321, 4322), 0);
  }
  const mode_t mask = ::umask(0);
  ::umask(mask);
  file_tests::Engine e(file_tests::withoutWorkers);
  tessaly::File4 target;
  ASSERT_EQ(tessaly::file4open(&target, &e.c4, dir.file("T.DBF").c_str(), 1), 0);
  commitImage(&e.c4, &target, "payload");
  struct stat st;
  ASSERT_EQ(::stat(dir.file("T.DBF-pack").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u & ~static_cast<unsigned>(mask));
  if (root) {
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
  }
  // Its owner's image is found again.
  tessaly::Image4 found;
  EXPECT_EQ(tessaly::image4find(&found, &e.c4, &target, "-pack", "TSPACK1"), 1);
  tessaly::image4close(&found, true);
  tessaly::file4close(&target);
  EXPECT_TRUE(testing_support::hookLines().empty());
}

// The directory is fixed when the target is opened: one swapped in under
// the same path afterwards (with a link planted in it) gets nothing, and
// the image lands beside the target, wherever its directory went.
TEST(ImagePlace, ADirectorySwappedAfterTheOpenDoesNotMoveIt) {
  testing_support::ScratchDir base, outside;
  const std::string original = base.file("table");
  const std::string moved = base.file("moved");
  ASSERT_EQ(::mkdir(original.c_str(), 0700), 0);
  testing_support::writeFile(original + "/T.DBF", "table");
  testing_support::writeFile(outside.file("victim"), "precious");
  file_tests::Engine e(file_tests::withoutWorkers);
  tessaly::File4 target;
  ASSERT_EQ(tessaly::file4open(&target, &e.c4, (original + "/T.DBF").c_str(), 1), 0);
  ASSERT_EQ(::rename(original.c_str(), moved.c_str()), 0);
  ASSERT_EQ(::mkdir(original.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(outside.file("victim").c_str(), (original + "/T.DBF-pack").c_str()), 0);
  commitImage(&e.c4, &target, "payload");
  EXPECT_TRUE(testing_support::fileExists(moved + "/T.DBF-pack"));
  EXPECT_EQ(testing_support::readFile(outside.file("victim")), "precious");
  struct stat st;
  ASSERT_EQ(::lstat((original + "/T.DBF-pack").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  tessaly::file4close(&target);
  ::unlink((original + "/T.DBF-pack").c_str());
  ::rmdir(original.c_str());
  EXPECT_TRUE(testing_support::hookLines().empty());
}

// An entry found under an image's name that is not a regular file with one
// link, of the target's owner or ours, is refused with its reason and left
// as it is: it may be anybody's, and applying or deleting it could do harm.
TEST(ImagePlace, AForeignEntryIsRefusedAndLeftAlone) {
  testing_support::ScratchDir dir, outside;
  const std::string image = dir.file("T.DBF-pack");
  struct Case {
    const char* what;
    std::function<bool()> plant;
    const char* reason;
  } cases[] = {
      {"a link to a committed image", [&] {
         // A committed image elsewhere, reached through a link.
         testing_support::writeFile(outside.file("image"), testing_support::readFile(dir.file("committed")));
         return ::symlink(outside.file("image").c_str(), image.c_str()) == 0;
       }, "a symbolic link, not a file of ours"},
      {"a directory", [&] { return ::mkdir(image.c_str(), 0700) == 0; }, "not a regular file"},
      {"a FIFO", [&] { return ::mkfifo(image.c_str(), 0600) == 0; }, "not a regular file"},
      {"a second link of another file", [&] { return ::link(dir.file("committed").c_str(), image.c_str()) == 0; },
       "a file with other links"},
      {"a file of another user", [&] {
         testing_support::writeFile(image, testing_support::readFile(dir.file("committed")));
         return ::geteuid() == 0 && ::chown(image.c_str(), 4321, 4321) == 0;
       }, "owned by another user"},
  };
  testing_support::writeFile(dir.file("T.DBF"), "table");
  file_tests::Engine e(file_tests::withoutWorkers);
  tessaly::File4 target;
  ASSERT_EQ(tessaly::file4open(&target, &e.c4, dir.file("T.DBF").c_str(), 1), 0);
  commitImage(&e.c4, &target, "payload");
  ASSERT_EQ(::rename(image.c_str(), dir.file("committed").c_str()), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::clearHook();
    if (!c.plant()) {
      // Only the superuser can give a file to another user.
      ::unlink(image.c_str());
      continue;
    }
    struct stat before;
    ASSERT_EQ(::lstat(image.c_str(), &before), 0);
    tessaly::Image4 found;
    EXPECT_EQ(tessaly::image4find(&found, &e.c4, &target, "-pack", "TSPACK1"), -1);
    const auto lines = testing_support::hookLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].code, tessaly::e4open);
    EXPECT_EQ(lines[0].desc1, image);
    EXPECT_EQ(lines[0].desc2, c.reason);
    struct stat after;
    ASSERT_EQ(::lstat(image.c_str(), &after), 0) << "left where it was";
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtime, before.st_mtime);
    e.c4.currentError = 0;
    if (S_ISDIR(after.st_mode)) {
      ::rmdir(image.c_str());
    } else {
      ::unlink(image.c_str());
    }
  }
  EXPECT_EQ(testing_support::readFile(outside.file("image")), testing_support::readFile(dir.file("committed")));
  tessaly::file4close(&target);
}

}  // namespace
