// The word-at-a-time byte helpers against their byte-at-a-time meaning.
#include "format/coding.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

int byteCompare(const std::string& a, const std::string& b, std::size_t n) {
  const int rc = std::memcmp(a.data(), b.data(), n);
  return rc < 0 ? -1 : (rc > 0 ? 1 : 0);
}

// Every length up to three words and one more, with the difference (or the
// end of the run) at every place, including the ends of the words.
TEST(Coding, WordWiseHelpersAgreeWithBytesAtEveryLengthAndPlace) {
  for (std::size_t n = 0; n <= 25; n++) {
    const std::string base(n, 'k');
    EXPECT_EQ(tessaly::commonPrefixLength(base.data(), base.data(), n), n);
    EXPECT_EQ(tessaly::commonSuffixLength(base.data(), base.data(), n), n);
    EXPECT_EQ(tessaly::trailingRunLength(base.data(), n, 'k'), n);
    EXPECT_EQ(tessaly::compareBytes(base.data(), base.data(), n), 0);
    for (std::size_t at = 0; at < n; at++) {
      for (const unsigned char other : {static_cast<unsigned char>(0x00), static_cast<unsigned char>(0xFF)}) {
        std::string changed = base;
        changed[at] = static_cast<char>(other);
        EXPECT_EQ(tessaly::commonPrefixLength(base.data(), changed.data(), n), at) << n << " " << at;
        EXPECT_EQ(tessaly::commonSuffixLength(base.data(), changed.data(), n), n - at - 1) << n << " " << at;
        EXPECT_EQ(tessaly::trailingRunLength(changed.data(), n, 'k'), n - at - 1) << n << " " << at;
        EXPECT_EQ(tessaly::compareBytes(base.data(), changed.data(), n), byteCompare(base, changed, n)) << n << " " << at;
        // Bytes past n are never looked at.
        EXPECT_EQ(tessaly::commonPrefixLength(base.data(), changed.data(), at), at);
        EXPECT_EQ(tessaly::commonSuffixLength(base.data() + at + 1, changed.data() + at + 1, n - at - 1), n - at - 1);
      }
    }
  }
}

}  // namespace
