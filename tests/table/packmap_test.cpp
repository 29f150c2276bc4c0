// The pack map: which records survive a pack and the numbers they get,
// checked against a plain count over patterns that fill, empty and cross
// its 64-bit words.
#include "table/packmap4.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

TEST(PackMap, NumbersTheKeptRecordsInOrder) {
  struct Case {
    std::string name;
    long count;
    std::function<bool(long)> kept;
  } cases[] = {
      {"all kept", 200, [](long) { return true; }},
      {"none kept", 130, [](long) { return false; }},
      {"every other", 257, [](long n) { return n % 2 == 1; }},
      {"word edges", 300, [](long n) { return n % 64 == 0 || n % 64 == 1 || n == 300; }},
      {"one full word then gaps", 1000, [](long n) { return (n > 64 && n <= 128) || n % 7 == 3; }},
      {"scattered", 5000, [](long n) { return (n * 2654435761L) % 97 < 40; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tessaly::PackMap4 map;
    ASSERT_TRUE(tessaly::packMap4init(&map, c.count));
    for (long n = 1; n <= c.count; n++) {
      if (c.kept(n)) tessaly::packMap4keep(&map, n);
    }
    tessaly::packMap4finish(&map);
    long next = 1;
    for (long n = 1; n <= c.count; n++) {
      ASSERT_EQ(tessaly::packMap4newNumber(&map, n), c.kept(n) ? next++ : 0) << n;
    }
    // Numbers outside the table map to nothing.
    EXPECT_EQ(tessaly::packMap4newNumber(&map, 0), 0);
    EXPECT_EQ(tessaly::packMap4newNumber(&map, c.count + 1), 0);
  }
}

}  // namespace
