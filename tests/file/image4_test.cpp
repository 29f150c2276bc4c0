// The images' checksum.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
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

}  // namespace
