// Key bytes: every encoding, the null-flag byte, collations and the tag
// conversions; key bytes sort as their values.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "format/coding.h"
#include "expr/expr_fixture.h"
#include "expr/key4.h"
#include "format/cdx4format.h"
#include "index/tag4conv.h"
#include "values/collate4.h"
#include "values/date4.h"

namespace {

using tessaly::Expr4;

// Checks key bytes against literal hex, and then against the order of the values they stand for.
// The first tests parse expressions on table records, or run a tag's text and number conversions,
// and compare the bytes. The collation tests compare the weight tables with a text definition and
// fix the sign of the comparison. The KeyOrder tests build pairs of value and key and hand them to
// expectSortedAsValues, which sorts by value and expects memcmp to agree. Doubles pass through
// this helper, which gives their eight key bytes as a string.
std::string doubleKey(double v) {
  char out[8];
  tessaly::key4::fromDouble(out, v);
  return std::string(out, 8);
}

// One row: the record to stand on, the expression to parse there and the key expected, as hex.
struct Keyed {
  long record;
  const char* text;
  std::string hex;
};

TEST_F(ExprTest, KeyBytesByResultType) {
  // 3600000 of a day's 86400000 milliseconds is 1/24, so this is the key of one hour past day
  // 2451545.
  const std::string seen = hexOf(doubleKey(2451545.0 + 3600000.0 / 86400000.0));
  // Signed numbers get their sign bit flipped, and negative doubles have all bits inverted. So
  // 1.5, stored as 3f f8, becomes bf f8, while -1.5, stored as bf f8, becomes 40 07 ff and so on.
  // The integer -1 becomes 7f ff ff ff, just below 80 00 00 00 for zero. Unsigned fields keep
  // their plain big-endian bytes. PRICE counts ten-thousandths: 01 e2 3a is 123450, or 12.345.
  const std::vector<Keyed> cases = {
      {1, "AMOUNT", "40 07 ff ff ff ff ff ff"},
      {1, "0", "80 00 00 00 00 00 00 00"},
      {1, "1.5", "bf f8 00 00 00 00 00 00"},
      {1, "-0 * 1", "80 00 00 00 00 00 00 00"},
      {2, "BIRTH", "80 00 00 00 00 00 00 00"},
      {3, "BIRTH", "40 0f ff ff ff ff ff ff"},
      {2, "BIRTH + 0", "80 00 00 00 00 00 00 00"},
      {1, "CNT", "7f ff ff ff"},
      {2, "CNT", "80 00 00 00"},
      {1, "UCNT", "00 00 00 07"},
      {1, "SHORT", "7f ff ff fe"},
      {1, "USHORT", "00 00 ff ff"},
      {1, "BIG", "7f ff ff ff ff ff ff fb"},
      {1, "PRICE", "80 00 00 00 00 01 e2 3a"},
      {1, "D2", "07 d2 00 01 00 17"},
      {1, "T3", "00 01 00 02 00 03"},
      {1, "S4", "00 01 00 02 00 03 00 04 00 05 00 06 00 07 00 00"},
      {1, "FLAG", "54"},
      {2, "FLAG", "46"},
      {1, "SEEN", seen},
      {1, "WIDE", "00 41 00 42 00 20 00 20"},
      {1, "NAME", "41 42 20 20 20 20 20 20 20 20"},
      // Trimmed values end in zero bytes; in keys they are blanks again.
      {1, "TRIM(NAME)", "41 42 20 20 20 20 20 20 20 20"},
      {1, "DESCEND(NAME)", "be bd df df df df df df df df"},
      // A field that can hold null adds the flag byte; a null record's key is all zero.
      {1, "NICK", "80 6e 69 63 6b 20 20"},
      {2, "NICK", "00 00 00 00 00 00 00"},
      {1, "UPPER(NICK)", "80 4e 49 43 4b 20 20"},
  };
  for (const Keyed& c : cases) {
    SCOPED_TRACE(c.text);
    // The record has to be current before the key is built, since field expressions take their
    // value from it.
    ASSERT_EQ(tessaly::d4go(d, c.record), 0);
    Expr4* e = parse(c.text);
    ASSERT_NE(e, nullptr);
    const std::string k = key(e);
    EXPECT_EQ(hexOf(k), c.hex);
    EXPECT_EQ(static_cast<int>(k.size()), tessaly::expr4keyLen(e));
    // The buffer is expected to hold a zero byte just past the key, outside the length that
    // expr4keyLen reports.
    EXPECT_EQ(c4.storedKey[k.size()], '\0');
  }
}

TEST_F(ExprTest, CandidateTagsHaveNoNullFlag) {
  // Set before the parse, which gets the tag. Without a tag NICK takes seven bytes, the flag 80
  // and six characters; here the length is six and the flag is gone.
  tag.header.typeCode = tessaly::cdx::typeCandidate;
  Expr4* e = parse("NICK", &tag);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(tessaly::expr4keyLen(e), 6);
  EXPECT_EQ(key(e, &tag), "nick  ");
}

TEST_F(ExprTest, GeneralCollationKeys) {
  tag.collateNum = tessaly::collate4general1252;
  Expr4* name = parse("NAME", &tag);
  ASSERT_NE(name, nullptr);
  // A general key has room for a primary and a secondary weight per character, so the ten
  // characters of NAME take twenty bytes. The eight trailing blanks show up as zeros.
  EXPECT_EQ(tessaly::expr4keyLen(name), 20);
  EXPECT_EQ(key(name, &tag), hexBytes("60 61") + std::string(18, '\0'));

  // Six primaries (M 6f, u-umlaut 78, l 6d, l, e 66, r 75 by the table), the
  // secondaries 04 of the accented letter and 00 of the e, zero fill.
  Expr4* muller = parse("'M\xfcller'", &tag);
  ASSERT_NE(muller, nullptr);
  EXPECT_EQ(hexOf(key(muller, &tag)), "6f 78 6d 6d 66 75 04 00 00 00 00 00");

  // Case does not change primaries; the sharp s sorts as SS.
  tessaly::Collate4* general = tessaly::collate4get(tessaly::collate4general1252);
  // The output starts out full of '#', and the length must come back as twice the input, so a byte
  // left unwritten would show up in the comparisons below.
  auto collated = [&](const std::string& v) {
    std::string out(v.size() * 2, '#');
    int len = 0;
    EXPECT_EQ(tessaly::collate4key(&c4, general, out.data(), v.data(), static_cast<int>(v.size()), &len), 0);
    EXPECT_EQ(len, static_cast<int>(out.size()));
    return out;
  };
  // Three characters give three primaries at the front of the key; the cut leaves the secondaries
  // out of the comparison.
  EXPECT_EQ(collated("aBc").substr(0, 3), collated("ABC").substr(0, 3));
  EXPECT_NE(collated("aBc"), collated("ABD"));
  // The blank after the sharp s makes both inputs two characters long, so both keys have four
  // bytes and can be compared whole.
  EXPECT_EQ(collated("\xdf "), collated("SS"));
  EXPECT_LT(collated("SS"), collated("ST"));
  EXPECT_LT(collated("A"), collated("\xc4"));     // accents sort after the plain letter
  EXPECT_LT(collated("\xc4"), collated("B"));     // and before the next letter
  EXPECT_EQ(collated("AB  ").substr(0, 2), collated("AB").substr(0, 2));

  // Machine-order descriptors keep the bytes.
  tag.collateNum = 1;
  EXPECT_EQ(key(parse("'M\xfcller'", &tag), &tag), "M\xfcller");
}

// Reads the weight tables out of a text: a line naming a code page selects the table that the
// following rows are checked against, and a row starts with a bar and its high hex digit. Other
// lines are skipped.
TEST(CollateTables, BuiltInWeightsEqualTheDefinitionText) {
  std::ifstream in(std::string(TESSALY_FIXTURES) + "/../collate_weights.txt");
  ASSERT_TRUE(in.good());
  const unsigned char(*table)[2] = nullptr;
  int compared = 0;
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("code page 1252") != std::string::npos) table = tessaly::collate4table1252;
    if (line.find("code page 437") != std::string::npos) table = tessaly::collate4table437;
    if (table == nullptr || line.size() < 2 || line[0] != '|') continue;
    std::vector<std::string> cells;
    // Dropping the leading bar makes the row label cells[0]. The size check above leaves at least
    // one character, so that cell exists.
    std::stringstream cellText(line.substr(1));
    std::string cell;
    while (std::getline(cellText, cell, '|')) {
      // A cell of blanks is safe to trim: the first erase gets npos and empties it, and the second
      // then erases from position 0.
      cell.erase(0, cell.find_first_not_of(' '));
      cell.erase(cell.find_last_not_of(' ') + 1);
      cells.push_back(cell);
    }
    std::vector<int> rows;
    // This label stands for three rows with the same weights, so its cells are checked once for
    // each of them.
    if (cells[0] == "B to D") rows = {0xB, 0xC, 0xD};
    else if (cells[0].size() == 1 && std::isxdigit(static_cast<unsigned char>(cells[0][0])))
      rows = {std::stoi(cells[0], nullptr, 16)};
    else
      continue;
    for (int row : rows) {
      for (int col = 0; col < 16; col++) {
        // A row with just a label and an "every column" cell gives one weight pair for its sixteen
        // codes. Otherwise column 0 is in cells[1], and at() throws if the row is too short.
        const std::string w = cells.size() == 2 && cells[1].find("every column") != std::string::npos
                                  ? "10:ff"
                                  : cells.at(static_cast<std::size_t>(col) + 1);
        // Row B, column 2 is code 11 * 16 + 2 = 178.
        const int code = row * 16 + col;
        SCOPED_TRACE(code);
        EXPECT_EQ(table[code][0], std::stoi(w.substr(0, 2), nullptr, 16));
        EXPECT_EQ(table[code][1], std::stoi(w.substr(3, 2), nullptr, 16));
        compared++;
      }
    }
  }
  // Without this count a heading or row label that no longer matches would be skipped silently and
  // the test would still pass.
  EXPECT_EQ(compared, 256 + 128);  // the 437 table lists only its upper half
  for (int code = 0; code < 128; code++) {
    EXPECT_EQ(tessaly::collate4table437[code][0], tessaly::collate4table1252[code][0]);
    EXPECT_EQ(tessaly::collate4table437[code][1], tessaly::collate4table1252[code][1]);
  }
}

// The arguments are the stored key, the sought key, the sought length, the stored length, the
// tolerance for trailing zeros and the collation. The result is the sign of stored against sought,
// so 1 means the sought key is lower.
TEST(CollateCompare, MachineAndGeneralOrder) {
  using tessaly::collate4compare;
  auto u = [](const char* s) { return reinterpret_cast<const unsigned char*>(s); };
  const tessaly::Collate4* machine = tessaly::collate4get(1);
  const tessaly::Collate4* general = tessaly::collate4get(2);
  EXPECT_EQ(collate4compare(u("abc"), u("abc"), 3, 3, 0, machine), 0);
  EXPECT_EQ(collate4compare(u("abd"), u("abc"), 3, 3, 0, machine), 1);  // sought lower
  EXPECT_EQ(collate4compare(u("abc"), u("abd"), 3, 3, 0, machine), -1);
  // General keys: primaries above 9, secondaries up to 9.
  EXPECT_EQ(collate4compare(u("\x60\x61\x00"), u("\x60\x61\x00"), 3, 3, 0, general), 0);
  EXPECT_EQ(collate4compare(u("\x60\x62\x00"), u("\x60\x61\x00"), 3, 3, 0, general), 1);
  EXPECT_EQ(collate4compare(u("\x60\x61\x00"), u("\x60\x62\x00"), 3, 3, 0, general), -1);
  // Same primaries, different secondaries.
  EXPECT_EQ(collate4compare(u("\x60\x04"), u("\x60\x02"), 2, 2, 0, general), 1);
  EXPECT_EQ(collate4compare(u("\x60\x02"), u("\x60\x04"), 2, 2, 0, general), -1);
  // A sought key that is a prefix matches; past its primaries a difference
  // counts the stored key's further primaries.
  EXPECT_EQ(collate4compare(u("\x60\x61\x00"), u("\x60\x00"), 2, 3, 0, general), 0);
  // The sought key's 04 is a secondary, while the stored key still has the primary 61 at that
  // place, so the stored key is the greater. In the next line both have run out of primaries and
  // 00 against 04 decides.
  EXPECT_EQ(collate4compare(u("\x60\x61\x00"), u("\x60\x04"), 2, 3, 0, general), 1);
  EXPECT_EQ(collate4compare(u("\x60\x00"), u("\x60\x04"), 2, 2, 0, general), -1);
  // Sought zero bytes past the stored key: tolerated only when asked.
  EXPECT_EQ(collate4compare(u("\x60"), u("\x60\x00"), 2, 1, 1, general), 0);
  EXPECT_EQ(collate4compare(u("\x60"), u("\x60\x00"), 2, 1, 0, general), -1);
}

// One row for tfile4selectConversions: text goes through stok and number through dtok, each with
// its own expected bytes, and pad is the fill byte the type should select.
struct Converted {
  char type;
  int collation;
  std::string text;
  std::string textHex;
  double number;
  std::string numberHex;  // empty: no number conversion
  char pad;
};

TEST_F(ExprTest, TagConversionsByResultType) {
  const long jan23 = tessaly::date4dayNumber("20020123");
  const std::string jan23Key = hexOf(doubleKey(static_cast<double>(jan23)));
  // Numbers are cut toward zero, so -1.9 gives the key of -1 and -5.5 that of -5, and an unsigned
  // type takes -5 as 0. Type '2' stores year, month and day as 16-bit values: 07 d2 is 2002 and 00
  // 17 is 23. For 'L' the first letter that means yes or no decides: "xy" is true, "no yes" is
  // false, and "abc", with neither, is false.
  const std::vector<Converted> cases = {
      {'C', 1, "ab", "61 62", 0, "", ' '},
      {'C', 2, "ab", "60 61 00 00", 0, "", '\0'},
      {'W', 1, std::string("A\0B\0", 4), "00 41 00 42", 0, "", '\0'},
      {'D', 1, "20020123", jan23Key, static_cast<double>(jan23), jan23Key, '\0'},
      {'N', 1, "-1.5", "40 07 ff ff ff ff ff ff", -1.5, "40 07 ff ff ff ff ff ff", '\0'},
      {'I', 1, "-1", "7f ff ff ff", -1.9, "7f ff ff ff", '\0'},
      {'P', 1, "7", "00 00 00 07", -5, "00 00 00 00", '\0'},
      {'Y', 1, "12.345", "80 00 00 00 00 01 e2 3a", 12.345, "80 00 00 00 00 01 e2 3a", '\0'},
      {'Y', 1, "-0.0001", "7f ff ff ff ff ff ff ff", -0.0001, "7f ff ff ff ff ff ff ff", '\0'},
      {'1', 1, "-5", "7f ff ff ff ff ff ff fb", -5.5, "7f ff ff ff ff ff ff fb", '\0'},
      {'2', 1, "20020123", "07 d2 00 01 00 17", static_cast<double>(jan23), "07 d2 00 01 00 17", '\0'},
      {'2', 1, "00000000", "00 00 00 00 00 00", 0, "00 00 00 00 00 00", '\0'},
      {'3', 1, "01:02:03", "80 01 80 02 80 03", 0, "", '\0'},
      {'T', 1, "20000101", "00 00 00 00 00 00 00 00", 0, "", '\0'},
      {'T', 1, "2000010101:00:00", hexOf(doubleKey(2451545.0 + 1.0 / 24)), 0, "", '\0'},
      {'T', 1, "2000010101:00:00.500", hexOf(doubleKey(2451545.0 + 3600500.0 / 86400000)), 0, "", '\0'},
      {'L', 1, "xy", "54", 0, "", '\0'},
      {'L', 1, "no yes", "46", 0, "", '\0'},
      {'L', 1, "abc", "46", 0, "", '\0'},
  };
  for (const Converted& c : cases) {
    SCOPED_TRACE(std::string(1, c.type) + " " + c.text);
    // A zeroed tag with just these fields set is enough; the conversions need no open index.
    tessaly::Tag4file t{};
    t.c4 = &c4;
    t.collateNum = c.collation;
    t.header.keyLen = 16;
    ASSERT_EQ(tessaly::tfile4selectConversions(&t, c.type), 0);
    EXPECT_EQ(t.padByte, c.pad);
    EXPECT_EQ(t.isWide, c.type == 'W' ? 1 : 0);
    char out[32];
    int len = 0;
    ASSERT_EQ(t.stok(&t, out, c.text.data(), static_cast<int>(c.text.size()), &len), 0);
    EXPECT_EQ(hexOf(std::string(out, static_cast<std::size_t>(len))), c.textHex);
    if (c.numberHex.empty()) {
      // Types without a number conversion leave the pointer null, so a caller has to test it
      // before calling.
      EXPECT_EQ(t.dtok, nullptr);
    } else {
      ASSERT_NE(t.dtok, nullptr);
      ASSERT_EQ(t.dtok(&t, out, c.number, &len), 0);
      EXPECT_EQ(hexOf(std::string(out, static_cast<std::size_t>(len))), c.numberHex);
    }
  }
  tessaly::Tag4file t{};
  t.c4 = &c4;
  // A type with no conversions is refused with an error code and also reported through the hook,
  // where the extended code tells the place.
  EXPECT_EQ(tessaly::tfile4selectConversions(&t, 'X'), -910);
  ASSERT_FALSE(testing_support::hookLines().empty());
  EXPECT_EQ(testing_support::hookLines().back().extended, 80119);
}

// ---- key bytes sort as their values -------------------------------------

template <typename T>
void expectSortedAsValues(std::vector<std::pair<T, std::string>> keyed) {
  // After sorting by value it is enough to compare neighbours, because byte order is transitive.
  // The values must not include NaN, which would break the ordering std::sort relies on.
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 1; i < keyed.size(); i++) {
    const auto& a = keyed[i - 1];
    const auto& b = keyed[i];
    // The first key's length serves for both, so the keys in one list must be equally long.
    const int c = std::memcmp(a.second.data(), b.second.data(), a.second.size());
    // Equal values must give identical bytes: 0.0 and -0.0 compare equal, so their keys may not
    // differ.
    if (a.first == b.first) {
      EXPECT_EQ(c, 0) << hexOf(a.second) << " / " << hexOf(b.second);
    } else {
      EXPECT_LT(c, 0) << hexOf(a.second) << " / " << hexOf(b.second);
    }
    // Descending keys are the inverted bytes and sort the other way.
    std::string da = a.second, db = b.second;
    tessaly::c4descend(da.data(), da.size());
    tessaly::c4descend(db.data(), db.size());
    // Written as an equivalence to cover both cases: different values must now compare greater,
    // and equal ones must not.
    EXPECT_EQ(std::memcmp(da.data(), db.data(), da.size()) > 0, a.first != b.first);
  }
}

TEST(KeyOrder, DoublesIntegersCurrencyDatesAndDateTimes) {
  // The fixed seed repeats the same engine sequence on each run, so a failure can be reproduced.
  std::mt19937_64 random(20261216);
  const double specials[] = {0.0, -0.0, 1.0, -1.0, 5e-324, -5e-324, 2.2250738585072014e-308,
                             1.7976931348623157e308, -1.7976931348623157e308, 1e-300, -1e-300,
                             std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  std::vector<std::pair<double, std::string>> doubles;
  for (double v : specials) doubles.emplace_back(v, doubleKey(v));
  for (int i = 0; i < 3000; i++) {
    // Random bit patterns reach the whole exponent range, mostly at extreme magnitudes; the
    // uniform draw below adds ordinary values between -1000 and 1000.
    std::uint64_t bits = random();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (std::isnan(v)) continue;
    doubles.emplace_back(v, doubleKey(v));
    const double small = std::uniform_real_distribution<double>(-1000, 1000)(random);
    doubles.emplace_back(small, doubleKey(small));
  }
  expectSortedAsValues(doubles);

  std::vector<std::pair<std::int32_t, std::string>> ints;
  for (std::int32_t v : {INT32_MIN, -1, 0, 1, INT32_MAX}) {
    char out[4];
    tessaly::key4::fromInt32(out, v);
    ints.emplace_back(v, std::string(out, 4));
  }
  for (int i = 0; i < 2000; i++) {
    const auto v = static_cast<std::int32_t>(random());
    char out[4];
    tessaly::key4::fromInt32(out, v);
    ints.emplace_back(v, std::string(out, 4));
  }
  expectSortedAsValues(ints);

  std::vector<std::pair<std::uint32_t, std::string>> uints;
  for (int i = 0; i < 2000; i++) {
    const auto v = static_cast<std::uint32_t>(random());
    char out[4];
    tessaly::key4::fromUint32(out, v);
    uints.emplace_back(v, std::string(out, 4));
  }
  expectSortedAsValues(uints);

  // Currency and 64-bit integers share one encoding.
  std::vector<std::pair<std::int64_t, std::string>> wide;
  // The list needs a single element type, hence the explicit std::int64_t on the small constants.
  for (std::int64_t v : {INT64_MIN, std::int64_t{-10000}, std::int64_t{0}, std::int64_t{1}, INT64_MAX}) {
    char out[8];
    tessaly::key4::fromInt64(out, v);
    wide.emplace_back(v, std::string(out, 8));
  }
  for (int i = 0; i < 2000; i++) {
    const auto v = static_cast<std::int64_t>(random());
    char out[8];
    tessaly::key4::fromInt64(out, v);
    wide.emplace_back(v, std::string(out, 8));
  }
  expectSortedAsValues(wide);

  // Dates: an invalid date sorts before the blank one, both before every valid date.
  std::vector<std::pair<long, std::string>> dates;
  // 1900 was not a leap year, so 19000229 has the form of a date but names no real day.
  for (const char* stored : {"        ", "2002XX01", "00000000", "19000229", "00010101", "99991231"}) {
    const long day = tessaly::date4dayNumber(stored);
    dates.emplace_back(day, doubleKey(static_cast<double>(day)));
  }
  for (int i = 0; i < 2000; i++) {
    char stored[9];
    // Days stop at 28 so that each month of each year has them, which the assertion below depends
    // on.
    std::snprintf(stored, sizeof stored, "%04d%02d%02d", static_cast<int>(random() % 9999 + 1),
                  static_cast<int>(random() % 12 + 1), static_cast<int>(random() % 28 + 1));
    const long day = tessaly::date4dayNumber(stored);
    ASSERT_GT(day, 0) << stored;
    dates.emplace_back(day, doubleKey(static_cast<double>(day)));
  }
  // std::string compares its characters as unsigned bytes, so this is the same order memcmp gives.
  EXPECT_LT(doubleKey(-1.0), doubleKey(0.0));
  EXPECT_LT(doubleKey(0.0), doubleKey(1721426.0));
  expectSortedAsValues(dates);

  std::vector<std::pair<std::pair<std::int32_t, std::int32_t>, std::string>> stamps;
  for (int i = 0; i < 2000; i++) {
    const auto day = static_cast<std::int32_t>(random() % 3000000);
    // Staying below one day's milliseconds keeps the time a fraction under 1, so pairs ordered by
    // day and then time are also ordered by their sum. One millisecond is about 1.2e-8 of a day,
    // well above the spacing of doubles near 3000000, so different times get different keys.
    const auto ms = static_cast<std::int32_t>(random() % 86400000);
    // The stored form is eight bytes: the day and then the milliseconds, each a little-endian
    // 32-bit number.
    std::string stored = expr_table::le32(static_cast<std::uint32_t>(day)) + expr_table::le32(static_cast<std::uint32_t>(ms));
    stamps.emplace_back(std::make_pair(day, ms), doubleKey(tessaly::key4::dateTimeValue(stored.data())));
  }
  expectSortedAsValues(stamps);
}

// Number field text reads as strtod reads it, both on the exact short path
// and on everything that path hands over.
TEST(KeyOrder, NumberTextReadsAsStrtodReadsIt) {
  // The reference looks at no more than 49 characters and stops at a NUL, so the text of sixty
  // nines below is expected to read as its first 49. When there is no NUL, find returns npos and
  // the text stays whole.
  auto viaStrtod = [](const std::string& text) {
    std::string cut = text.substr(0, std::min<std::size_t>(text.size(), 49));
    cut = cut.substr(0, cut.find('\0'));
    return std::strtod(cut.c_str(), nullptr);
  };
  std::vector<std::string> texts = {
      "", "     ", "         0", "        -0", "     12345", "    -99999", "  0.125", "   -3.750", ".5", "-.5",
      "5.", "  1.2.3", " 12 34", "1e5", "  +7", "\t12", "- 5", "-", ".", "0x1A", "123456789012345",
      "1234567890123456", "0.1", "0.3", "99999999.999999", "123456789.012345", "  inf", "  nan"};
  // The explicit length keeps the characters after the NUL, which a plain literal would lose; the
  // expected value is 7.
  texts.push_back(std::string("   7\0 99", 8));  // a NUL ends the text
  std::string longText(60, '9');
  texts.push_back(longText);
  std::mt19937 gen(7);
  for (int i = 0; i < 2000; i++) {
    // Random decimals of up to seventeen digits with a point anywhere.
    std::string t(static_cast<std::size_t>(gen() % 4), ' ');
    if (gen() % 2) t += '-';
    const int digits = 1 + static_cast<int>(gen() % 17);
    // The range runs two past the last digit, so some numbers get no point: with three digits, 0
    // to 2 place one and 3 or 4 do not.
    const int point = static_cast<int>(gen() % (digits + 2));
    for (int d = 0; d < digits; d++) {
      if (d == point) t += '.';
      t += static_cast<char>('0' + gen() % 10);
    }
    texts.push_back(t);
  }
  for (const std::string& text : texts) {
    const double expected = viaStrtod(text);
    const double got = tessaly::key4::numberTextValue(text.data(), static_cast<int>(text.size()));
    // NaN is unequal even to itself, so for it the key bytes are the comparison; other values are
    // also compared directly.
    EXPECT_EQ(doubleKey(got), doubleKey(expected)) << "'" << text << "'";
    if (!std::isnan(expected)) {
      EXPECT_EQ(got, expected) << "'" << text << "'";
    }
  }
}

TEST_F(ExprTest, KeysOfTableRecordsSortAsTheirValues) {
  Expr4* e = parse("AMOUNT");
  ASSERT_NE(e, nullptr);
  std::vector<std::pair<double, std::string>> keyed;
  for (long r = 1; r <= 3; r++) {
    ASSERT_EQ(tessaly::d4go(d, r), 0);
    // The value and the key are both taken while record r is current, before the next d4go moves
    // on.
    keyed.emplace_back(tessaly::c4atod(tessaly::f4ptr(tessaly::d4field(d, "AMOUNT")), 10), key(e));
  }
  expectSortedAsValues(keyed);
}

}  // namespace
