// Bounded copying and fixed-width number text.
#include "context/util4.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "context/error4.h"
#include "support/support.h"

namespace {

using testing_support::clearHook;
using testing_support::hookLines;

// Checks two text writers against a buffer prefilled with '#', so that the first byte after the
// output shows whether they wrote too far. The bounded copy counts the terminator in its size,
// while the number writer fills exactly its width and adds no terminator.
TEST(U4ncpy, CopiesAtMostSizeMinusOneAndTerminates) {
  struct Case {
    const char* source;
    std::size_t size;
    const char* expected;
  } cases[] = {
      {"ldapext", 20, "ldapext"}, {"ldapext", 8, "ldapext"}, {"ldapext", 7, "ldapex"}, {"ldapext", 1, ""}, {"", 5, ""},
  };
  for (const Case& c : cases) {
    char buffer[24];
    std::memset(buffer, '#', sizeof buffer);
    const int n = tessaly::u4ncpy(buffer, c.source, c.size);
    EXPECT_STREQ(buffer, c.expected) << c.size;
    EXPECT_EQ(n, static_cast<int>(std::strlen(c.expected)));
    // With size 7, "ldapext" gives six characters and a terminator at index 6, so index 7 must
    // still hold '#'.
    EXPECT_EQ(buffer[c.size], '#') << "wrote past the size";
  }

  clearHook();
  char untouched[4] = {'x', 'y', 'z', '\0'};
  // A size of zero has no room even for a terminator, so the buffer stays as it was and the call
  // is reported.
  EXPECT_EQ(tessaly::u4ncpy(untouched, "abc", 0), 0);
  EXPECT_STREQ(untouched, "xyz");
  ASSERT_EQ(hookLines().size(), 1u);
  EXPECT_EQ(hookLines()[0].code, tessaly::e4parm);
  EXPECT_EQ(hookLines()[0].extended, 90339);
}

TEST(C4ltoaFixed, WidthsSignsAndOverflow) {
  struct Case {
    long value;
    int width;
    const char* expected;
  } cases[] = {
      {5, 4, "   5"},
      {0, 3, "  0"},
      {123, 3, "123"},
      {1234, 3, "***"},
      {-12, 4, " -12"},
      {-12, 3, "-12"},
      {-123, 3, "***"},  // digits fit, the sign does not
      {-7, 1, "*"},
      {42, -5, "00042"},
      {0, -2, "00"},
      {12345, -4, "****"},
      {-42, -5, "*****"},  // a kept-zeros field has no room for a sign
      {LONG_MAX, 19, "9223372036854775807"},
      {LONG_MIN, 20, "-9223372036854775808"},
      {LONG_MIN, 19, "*******************"},
  };
  for (const Case& c : cases) {
    char buffer[32];
    std::memset(buffer, '#', sizeof buffer);
    tessaly::c4ltoaFixed(c.value, buffer, c.width);
    // The sign of the width only selects zero padding: -5 still means a field of five bytes, so 42
    // becomes "00042".
    const std::size_t n = static_cast<std::size_t>(c.width < 0 ? -c.width : c.width);
    EXPECT_EQ(std::string(buffer, n), c.expected) << c.value << " in " << c.width;
    EXPECT_EQ(buffer[n], '#') << "no terminator is written";
  }
}

}  // namespace
