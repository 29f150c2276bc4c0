// The images' checksum.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "file/image4.h"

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

}  // namespace
