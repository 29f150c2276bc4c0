// Dates: day numbers, stored text, pictures, today and the context's picture.
#include "values/date4.h"

#include <gtest/gtest.h>

#include <climits>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "context/code4.h"
#include "context/error4.h"
#include "platform/platform.h"
#include "start/start4.h"
#include "support/support.h"

namespace {

using namespace tessaly;

// date4assign fills exactly eight bytes without a terminator, so the string is built with an
// explicit length.
std::string assign(long dayNumber, int zeroFill = 0) {
  char out[8];
  date4assign(out, dayNumber, zeroFill);
  return std::string(out, 8);
}

// The picture is copied because date4format turns it to upper case in place. The output is filled
// with '#' first: the byte just after the picture's length must still be '#', which shows that
// neither text nor a terminator went there. Pictures must be shorter than 64 characters.
std::string format(const char* stored, const char* picture) {
  char pic[64];
  std::strcpy(pic, picture);
  char out[64];
  std::memset(out, '#', sizeof out);
  date4format(stored, out, pic);
  EXPECT_EQ(out[std::strlen(picture)], '#') << "wrote past the picture's length";
  return std::string(out, std::strlen(picture));
}

std::string fromText(const char* text, const char* picture) {
  char pic[64];
  std::strcpy(pic, picture);
  char out[8];
  date4fromText(out, text, pic);
  return std::string(out, 8);
}

// For 0 to 99 only: 20 gives "20" and 7 gives "07".
std::string twoDigits(int v) {
  return std::string(1, static_cast<char>('0' + v / 10)) + static_cast<char>('0' + v % 10);
}

// Year 0 is a valid (leap) year; a two-character part is read as a number, so
// " 1" is 1 and a blank part is 0, which no month or day may be.
TEST(Date4, DayNumbersOfStoredDates) {
  // Two results mean no date: 0 for a field left blank, -1 for text that is not a valid date. 1900
  // is divisible by 100 but not by 400, so it has no February 29, while 2000 has one.
  struct Case {
    const char* stored;
    long day;
  } cases[] = {
      {"00010101", 1721426}, {"20000101", 2451545}, {"20000229", 2451604}, {"19000229", -1}, {"19000228", 2415079},
      {"20001231", 2451910}, {"20230301", 2460005}, {"99991231", 5373484}, {"        ", 0},  {"00000000", -1},
      {"  000101", 1721061}, {"2000 101", 2451545}, {"200001  ", -1},      {"2000A101", -1}, {"2000-101", -1},
      {"20000100", -1},      {"20001301", -1},      {"20000132", -1},      {"20230229", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(date4dayNumber(c.stored), c.day) << c.stored;
}

TEST(Date4, YearMonthDayPieces) {
  EXPECT_EQ(date4daysBefore(1), 0);
  // The 2000 years before 2001 hold 500 - 20 + 5 = 485 leap days: 2000 * 365 + 485 = 730485.
  EXPECT_EQ(date4daysBefore(2001), 730485);
  // 31 + 29 + 1 = 61 in a leap year, one less in 2023.
  EXPECT_EQ(date4dayOfYear(2024, 3, 1), 61);
  EXPECT_EQ(date4dayOfYear(2023, 3, 1), 60);
  EXPECT_EQ(date4dayOfYear(2024, 12, 31), 366);
  EXPECT_EQ(date4dayOfYear(-1, 1, 1), -1);
  EXPECT_EQ(date4dayOfYear(2024, 2, 30), -1);
  EXPECT_EQ(date4dayOfYear(2024, 4, 31), -1);
  // The pieces add up: 730119 days before the year 2000, day 60 of the year and the offset 1721425
  // make 2451604.
  EXPECT_EQ(date4dayNumberYmd(2000, 2, 29), 2451604);
  EXPECT_EQ(date4dayNumberYmd(2100, 2, 29), -1);

  int month = -1, day = -1;
  // The reverse of date4dayOfYear: day 60 is February 29 in a leap year and March 1 otherwise.
  // Month and day are joined into one number, 229 or 301, to check both at once.
  EXPECT_EQ(date4monthDay(2024, 60, &month, &day), 0);
  EXPECT_EQ(month * 100 + day, 229);
  EXPECT_EQ(date4monthDay(2023, 60, &month, &day), 0);
  EXPECT_EQ(month * 100 + day, 301);
  // 2023 has 365 days. A refused day sets both results to 0 instead of leaving the 3 and 1 from
  // the call before.
  EXPECT_NE(date4monthDay(2023, 366, &month, &day), 0);
  EXPECT_EQ(month, 0);
  EXPECT_EQ(day, 0);
}

TEST(Date4, AssignWritesStoredForm) {
  EXPECT_EQ(assign(1721426), "00010101");
  EXPECT_EQ(assign(2451545), "20000101");
  EXPECT_EQ(assign(2451604), "20000229");
  EXPECT_EQ(assign(2451605), "20000301");
  EXPECT_EQ(assign(0), "        ");
  EXPECT_EQ(assign(-5), "        ");
  // zeroFill only changes how an empty date is written, as zeros instead of blanks.
  EXPECT_EQ(assign(0, 1), "00000000");
  EXPECT_EQ(assign(5373484), "99991231");
  // Only the year fails to fit its four digits, so month and day are still written.
  EXPECT_EQ(assign(5373485), "****0101");  // year 10000
  // Before 0001-01-01, and beyond any 32-bit day number, there is no stored
  // form: asterisks, never other bytes.
  for (long j : {1721425L, 1721061L, 1L, 2147483648L, LONG_MAX}) {
    // 1721425 is the day just before the first one with a stored form, 1721426, and 2147483648 is
    // one more than a signed 32-bit number holds.
    EXPECT_EQ(assign(j), "********") << j;
    EXPECT_EQ(assign(j, 1), "********") << j;
  }
  // The asterisks read back as an invalid date, not as the 0 of a blank one.
  EXPECT_EQ(date4dayNumber("********"), -1);
}

// The year estimate is a floating product with corrections either way; every
// day from year 1 to 9999 must come back to itself.
TEST(Date4, AssignRoundTripsEveryDay) {
  long first = date4dayNumberYmd(1, 1, 1), last = date4dayNumberYmd(9999, 12, 31);
  char out[8];
  long failures = 0;
  // Runs over 3652059 days and stops after five failures, so that a broken conversion does not
  // flood the output.
  for (long j = first; j <= last && failures < 5; j++) {
    date4assign(out, j, 0);
    if (date4dayNumber(out) != j) {
      ADD_FAILURE() << j << " -> " << std::string(out, 8);
      failures++;
    }
  }
}

// The first run of each letter is replaced, and anything else is copied in upper case. Three or
// more M give the month's name, cut or filled with blanks to the run: ten M give "July" and six
// blanks. A blank date gives blanks for each part but keeps the separators.
TEST(Date4, FormatThroughPictures) {
  struct Case {
    const char* stored;
    const char* picture;
    const char* expected;
  } cases[] = {
      {"20980704", "MM/DD/YY", "07/04/98"},
      {"20020123", "mm/dd/yy", "01/23/02"},
      {"20980704", "CCYY.MM.DD", "2098.07.04"},
      {"20980704", "DD MMM CCYY", "04 Jul 2098"},
      {"20980704", "MMMMMMMMMM DD", "July       04"},
      {"20980904", "MMMMMMMMMMMM", "September   "},
      {"20980704", "MMMM", "July"},
      {"20980504", "MMMMM", "May  "},
      {"20981304", "MMM", "Dec"},  // month clamped to 12
      {"20980004", "MMM", "Jan"},  // and to 1
      {"        ", "DD MMM YY", "         "},
      {"        ", "MM/DD/YY", "  /  /  "},
      {"20980704", "Y", "9"},  // a run cut short drops its other digits
      {"20980704", "D/M", "0/0"},
      {"20980704", "YYYY", "98YY"},          // extra letters stay letters
      {"20980704", "Date: DD", "0ATE: DD"},  // the D of "DATE" is the first D
      {"20980704", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(format(c.stored, c.picture), c.expected) << c.picture;
}

TEST(Date4, FormatUpperCasesThePicture) {
  char pic[] = "dd/mm/ccyy";
  // Zeroed because date4format writes no terminator, which the string comparison below needs.
  char out[16] = {};
  date4format("19991231", out, pic);
  EXPECT_STREQ(pic, "DD/MM/CCYY");
  EXPECT_STREQ(out, "31/12/1999");
}

TEST(Date4, ReadTextThroughPictures) {
  // A picture without CC takes the century from the local clock, so the expected text is worked
  // out from it: a year 2098 would give "20".
  std::string century = twoDigits(os::localTime().year / 100);
  struct Case {
    const char* text;
    const char* picture;
    // Blanks inside a part become zeros: "1 /4 /98" gives month "10" and day "40", and nothing
    // checks that they exist. A month or day the picture does not name becomes 01, a year missing
    // from the text 00, and wholly blank text a blank date.
    std::string expected;
  } cases[] = {
      {"07/04/98", "MM/DD/YY", century + "980704"},
      {"04 Jul 2098", "DD MMM CCYY", "20980704"},
      {"04 jul 2098", "dd mmm ccyy", "20980704"},
      {"04 JULY 2098", "DD MMMM CCYY", "20980704"},
      {"04 Xyz 2098", "DD MMM CCYY", "20980004"},  // unknown name: blank month
      {"04 J   2098", "DD MMM CCYY", "20980104"},  // a prefix matches the first name
      {"2098.07.04", "CCYY.MM.DD", "20980704"},
      {"2098", "CCYY", "20980101"},
      {"98", "YY", century + "980101"},
      {"  /  /  ", "MM/DD/YY", "        "},
      {"", "MM/DD/YY", "        "},
      {"7/4/98", "MM/DD/YY", century + "007//9"},  // positions, not separators
      {"1 /4 /98", "MM/DD/YY", century + "981040"},
      {"07/04", "MM/DD/YY", century + "000704"},
  };
  for (const Case& c : cases) EXPECT_EQ(fromText(c.text, c.picture), c.expected) << c.text << " / " << c.picture;
}

TEST(Date4, FormatAndReadAgree) {
  // All four have CC, since a two-digit year would bring 1850 back in the current century.
  const char* pictures[] = {"CCYYMMDD", "DD.MM.CCYY", "MMM DD, CCYY", "CCYY-MM-DD"};
  const char* dates[] = {"19991231", "20000229", "20240101", "18500615"};
  for (const char* picture : pictures) {
    for (const char* date : dates) {
      std::string text = format(date, picture);
      EXPECT_EQ(fromText(text.c_str(), picture), date) << picture << " " << text;
    }
  }
}

TEST(Date4, TodayAndNowFollowTheLocalClock) {
  // The clock is read before and after the calls, so the results must lie between the two
  // readings, and either date is right if midnight passes.
  os::LocalTime before = os::localTime();
  char today[9] = {}, now[9] = {};
  date4today(today);
  date4timeNow(now);
  os::LocalTime after = os::localTime();

  auto stored = [](const os::LocalTime& t) {
    char s[9];
    std::snprintf(s, sizeof s, "%04d%02d%02d", t.year, t.month, t.day);
    return std::string(s);
  };
  std::string got = today;
  EXPECT_TRUE(got == stored(before) || got == stored(after)) << got;
  EXPECT_GT(date4dayNumber(today), 0);

  ASSERT_EQ(std::strlen(now), 8u);
  EXPECT_EQ(now[2], ':');
  EXPECT_EQ(now[5], ':');
  // atoi stops at the colon, so each call reads one pair of digits.
  int h = std::atoi(now), m = std::atoi(now + 3), s = std::atoi(now + 6);
  int seconds = h * 3600 + m * 60 + s;
  int lo = before.hour * 3600 + before.minute * 60 + before.second;
  int hi = after.hour * 3600 + after.minute * 60 + after.second;
  // If midnight passes between the readings, hi is smaller than lo and there is no range to check.
  if (hi >= lo) {
    EXPECT_GE(seconds, lo);
    EXPECT_LE(seconds, hi);
  }
}

class Date4Context : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(code4init(&c4, nullptr, 6500, 0, 1), 0);
    // Empties the record of reports, so that each test sees only its own.
    testing_support::clearHook();
  }
  void TearDown() override {
    error4set(&c4, 0);
    code4initUndo(&c4);
  }
  Code4 c4;
};

TEST_F(Date4Context, PictureStartsAsMonthDayYear) { EXPECT_STREQ(code4dateFormat(&c4), "MM/DD/YY"); }

TEST_F(Date4Context, SetKeepsPicturesUpToNineteenCharacters) {
  EXPECT_EQ(code4dateFormatSet(&c4, "CCYY.MM.DD"), 0);
  EXPECT_STREQ(code4dateFormat(&c4), "CCYY.MM.DD");
  // Only the length is checked: nineteen D are no sensible picture but are accepted.
  std::string longest(19, 'D');
  EXPECT_EQ(code4dateFormatSet(&c4, longest.c_str()), 0);
  EXPECT_EQ(code4dateFormat(&c4), longest);
  EXPECT_TRUE(testing_support::hookLines().empty());
}

TEST_F(Date4Context, SetRefusesBadPictures) {
  std::string tooLong(20, 'D');
  EXPECT_EQ(code4dateFormatSet(&c4, tooLong.c_str()), e4parm);
  EXPECT_EQ(c4.currentError, e4parm);
  // A refused picture leaves the old one in place.
  EXPECT_STREQ(code4dateFormat(&c4), "MM/DD/YY");

  // Needed before the next call, because the setter does nothing while an error stands, and the
  // null picture would then not be reported.
  error4set(&c4, 0);
  EXPECT_EQ(code4dateFormatSet(&c4, nullptr), e4parmNull);
  EXPECT_EQ(c4.currentError, e4parmNull);

  auto lines = testing_support::hookLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].code, e4parm);
  EXPECT_EQ(lines[0].extended, 90431);
  EXPECT_EQ(lines[1].code, e4parmNull);
  EXPECT_EQ(lines[1].extended, 90431);
}

TEST_F(Date4Context, SetDoesNothingInTheErrorState) {
  // Sets the error without a report, so the empty hook below shows that the setter added none
  // either.
  error4set(&c4, e4memory);
  EXPECT_LT(code4dateFormatSet(&c4, "DD.MM.YY"), 0);
  // Read straight from the field, so the check does not depend on what the getter does while an
  // error stands.
  EXPECT_STREQ(c4.dateFormat, "MM/DD/YY");
  EXPECT_TRUE(testing_support::hookLines().empty());
}

TEST(Date4, MissingContextIsReportedWithoutOne) {
  // This test runs without the fixture, so it must clear earlier reports itself.
  testing_support::clearHook();
  EXPECT_EQ(code4dateFormat(nullptr), nullptr);
  EXPECT_EQ(code4dateFormatSet(nullptr, "MM/DD/YY"), e4parmNull);
  auto lines = testing_support::hookLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].code, e4parmNull);
  // The two functions have their own numbers, 90432 for the getter and 90431 for the setter, and
  // both reach the hook although there is no context to hold the error.
  EXPECT_EQ(lines[0].extended, 90432);
  EXPECT_EQ(lines[1].code, e4parmNull);
  EXPECT_EQ(lines[1].extended, 90431);
}

}  // namespace
