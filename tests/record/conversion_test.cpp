// Conversions that must hold for any bytes a file holds and in any locale:
// values that do not fit their target, number text under a numeric locale
// other than "C", and null arguments.
#include <locale.h>

#include <clocale>
#include <cstdio>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "context/error4.h"
#include "table/engine_fixture.h"

namespace {

using table_builder::FieldShape;
using table_builder::TableShape;
using testing_support::hookLines;

std::string doubleBytes(double v) {
  std::string b(8, '\0');
  std::memcpy(b.data(), &v, 8);  // little-endian host
  return b;
}

class ConversionTest : public EngineTest {
 protected:
  tessaly::Data4* table(const TableShape& shape, const std::vector<std::string>& values) {
    TableShape t = shape;
    t.records.push_back(table_builder::record(t, ' ', values));
    tessaly::Data4* d = open(put("T", t));
    EXPECT_NE(d, nullptr);
    if (d != nullptr) {
      EXPECT_EQ(tessaly::d4go(d, 1), 0);
    }
    return d;
  }
  static std::string bytes(tessaly::Field4* f) { return std::string(tessaly::f4ptr(f), tessaly::f4len(f)); }
};

// A double field read as a long is clamped to long's range, as integer text
// that does not fit reads; a NaN reads as 0.
TEST_F(ConversionTest, DoublesOutsideLongAreClamped) {
  TableShape t;
  t.version = 0x30;
  t.fields = {{"B", 'B', 8, 2, 0x04}};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double stored;
    long expected;
  } cases[] = {{1e300, LONG_MAX}, {-1e300, LONG_MIN}, {inf, LONG_MAX}, {-inf, LONG_MIN}, {nan, 0},
               {9223372036854775807.0, LONG_MAX}, {-9223372036854775808.0, LONG_MIN}, {-2.9, -2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    tessaly::Data4* d = table(t, {doubleBytes(c.stored)});
    EXPECT_EQ(tessaly::f4long(tessaly::d4field(d, "B")), c.expected);
    tessaly::d4close(d);
  }
  EXPECT_TRUE(hookLines().empty());
}

// A value that a binary field cannot hold is not stored: the field keeps its
// bytes, the record is not marked changed, and the result is -440 without a
// report, the code a numeric text field gives for a number that does not fit.
TEST_F(ConversionTest, AssignmentsThatDoNotFitLeaveTheFieldAlone) {
  TableShape t;
  t.version = 0x30;
  t.fields = {{"I", 'I', 4, 0, 0x04}, {"Y", 'Y', 8, 4, 0x04}, {"Q", 'Q', 2}, {"P", 'P', 4},
              {"M", 'M', 4},          {"D", 'D', 8}};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* field;
    std::function<int(tessaly::Field4*)> assign;
  } cases[] = {
      {"I", [](tessaly::Field4* f) { return tessaly::f4assignDouble(f, 3e9); }},
      {"I", [](tessaly::Field4* f) { return tessaly::f4assignDouble(f, -2147483649.0); }},
      {"I", [=](tessaly::Field4* f) { return tessaly::f4assignDouble(f, nan); }},
      {"I", [](tessaly::Field4* f) { return tessaly::f4assignLong(f, 1L << 40); }},
      {"Y", [](tessaly::Field4* f) { return tessaly::f4assignDouble(f, 1e18); }},
      {"Y", [](tessaly::Field4* f) { return tessaly::f4assignDouble(f, -922337203685478.0); }},
      {"Y", [=](tessaly::Field4* f) { return tessaly::f4assignDouble(f, nan); }},
      {"Q", [](tessaly::Field4* f) { return tessaly::f4assignLong(f, 70000); }},
      {"P", [](tessaly::Field4* f) { return tessaly::f4assignLong(f, -(1L << 33)); }},
      {"M", [](tessaly::Field4* f) { return tessaly::f4assignLong(f, -1); }},
      {"M", [](tessaly::Field4* f) { return tessaly::f4assignLong(f, 1L << 32); }},
      {"D", [](tessaly::Field4* f) { return tessaly::f4assignDouble(f, 1e12); }},
      {"D", [](tessaly::Field4* f) { return tessaly::f4assignLong(f, 1L << 40); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    tessaly::Data4* d = table(t, {});
    tessaly::Field4* f = tessaly::d4field(d, c.field);
    const std::string before = bytes(f);
    EXPECT_EQ(c.assign(f), tessaly::e4overflow);
    EXPECT_EQ(bytes(f), before);
    EXPECT_EQ(tessaly::d4changed(d, -1), 0);
    tessaly::d4close(d);
  }
  EXPECT_TRUE(hookLines().empty());

  // The edges themselves fit.
  tessaly::Data4* d = table(t, {});
  EXPECT_EQ(tessaly::f4assignDouble(tessaly::d4field(d, "I"), -2147483648.9), 0);
  EXPECT_EQ(tessaly::f4long(tessaly::d4field(d, "I")), INT32_MIN);
  EXPECT_EQ(tessaly::f4assignDouble(tessaly::d4field(d, "Y"), -922337203685477.0), 0);
  EXPECT_EQ(tessaly::f4long(tessaly::d4field(d, "Y")), -922337203685477L);
  EXPECT_EQ(tessaly::f4assignLong(tessaly::d4field(d, "Q"), -32768), 0);
  EXPECT_EQ(tessaly::f4long(tessaly::d4field(d, "Q")), -32768);
  EXPECT_EQ(tessaly::f4assignLong(tessaly::d4field(d, "M"), 4294967295L), 0);
  EXPECT_EQ(tessaly::f4double(tessaly::d4field(d, "M")), 4294967295.0);
}

// Number text is read as the C library reads it in the "C" locale, whatever
// locale the process runs in; the texts cover what a damaged field may hold.
void expectReadsLikeTheCLibrary() {
  const char* texts[] = {"  -12.50", "1.5e2x", "   +7", ".5", "5.", "-.5e-1", "1e", "1e+", "12abc", "",
                         "   ", "+-1", "-", "1e400", "-1e400", "1e-400", "0.000001e-330", "123456789e300",
                         "inf", "-Infinity", "nan", "0x1p4", "-0x1.8", "0x", "0xg", "0x1p99999", "0x1p-99999",
                         "9223372036854775807", "9223372036854775808", "-9223372036854775808",
                         "-9223372036854775809", "99999999999999999999999", "\t\n 42", "1,5", "0012", "4.9e-324",
                         "1e-320", "2.2250738585072011e-308", "1.7976931348623159e308"};
  for (const char* text : texts) {
    SCOPED_TRACE(std::string("\"") + text + "\"");
    const auto n = static_cast<unsigned>(std::strlen(text));
    // The reference reads in the "C" locale whatever the process's is.
    const locale_t c = ::newlocale(LC_ALL_MASK, "C", nullptr);
    const locale_t previous = ::uselocale(c);
    const double expected = std::strtod(text, nullptr);
    const long expectedLong = std::strtol(text, nullptr, 10);
    ::uselocale(previous);
    ::freelocale(c);
    const double got = tessaly::c4atod(text, n);
    if (std::isnan(expected)) {
      EXPECT_TRUE(std::isnan(got));
    } else {
      EXPECT_EQ(got, expected);
      EXPECT_EQ(std::signbit(got), std::signbit(expected));
    }
    EXPECT_EQ(tessaly::c4atol(text, n), expectedLong);
  }
}

TEST(NumberText, ReadsLikeTheCLibraryInTheCLocale) { expectReadsLikeTheCLibrary(); }

// Decimal text is what the C library's fixed-point conversion writes in the
// "C" locale, rounding included.
TEST(NumberText, WritesLikeTheCLibraryInTheCLocale) {
  const double values[] = {0.0, -0.0, 2.675, 0.125, -0.125, 1234.5, 1e15 + 0.3, 123.456789, -99.995, 1e-7, 5e-324};
  for (const double v : values) {
    for (unsigned decimals : {0u, 1u, 2u, 4u, 15u}) {
      SCOPED_TRACE(std::to_string(v) + " with " + std::to_string(decimals));
      char expected[64];
      std::snprintf(expected, sizeof expected, "%40.*f", static_cast<int>(decimals), v);
      char got[41] = {};
      EXPECT_EQ(tessaly::c4dtoa45(v, got, 40, decimals), 0);
      EXPECT_STREQ(got, expected);
    }
  }
}

// A locale whose decimal separator is a comma, generated into a scratch
// directory and made the process's for the life of the object; the
// process's locale and LOCPATH are given back however the test ends.
// `why` says what failed when it could not be made.
class CommaLocale {
 public:
  CommaLocale() : saved_(std::setlocale(LC_ALL, nullptr)) {
    const char* path = std::getenv("LOCPATH");
    hadPath_ = path != nullptr;
    if (hadPath_) savedPath_ = path;
    const std::string localedef = testing_support::commandPath("localedef");
    if (localedef.empty()) {
      why = "localedef is not installed (Debian's libc-bin)";
      return;
    }
    const auto run = testing_support::runProgram(
        localedef, {"-i", "de_DE", "-f", "UTF-8", locales_.file("de_DE.UTF-8")}, locales_.path());
    if (run.exitStatus != 0) {
      why = "localedef could not make de_DE.UTF-8 (Debian's locales package has its source): " + run.out;
      return;
    }
    ::setenv("LOCPATH", locales_.path().c_str(), 1);
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) why = "the generated de_DE.UTF-8 could not be set";
  }
  ~CommaLocale() {
    std::setlocale(LC_ALL, saved_.c_str());
    if (hadPath_) {
      ::setenv("LOCPATH", savedPath_.c_str(), 1);
    } else {
      ::unsetenv("LOCPATH");
    }
  }
  CommaLocale(const CommaLocale&) = delete;
  CommaLocale& operator=(const CommaLocale&) = delete;

  std::string why;

 private:
  testing_support::ScratchDir locales_;
  std::string saved_, savedPath_;
  bool hadPath_ = false;
};

// Fields hold and read "1.50" whatever the process's locale.
void expectNumberTextOfTheCLocale(tessaly::Data4* d) {
  ASSERT_NE(d, nullptr);
  const auto bytes = [](tessaly::Field4* f) { return std::string(tessaly::f4ptr(f), tessaly::f4len(f)); };
  tessaly::Field4* n = tessaly::d4field(d, "N");
  tessaly::Field4* y = tessaly::d4field(d, "Y");
  EXPECT_EQ(tessaly::f4double(n), 2.25);
  EXPECT_EQ(tessaly::f4assignDouble(n, 1.5), 0);
  EXPECT_EQ(bytes(n), "    1.50");
  EXPECT_EQ(tessaly::f4assignDouble(y, 12.3456), 0);
  EXPECT_EQ(tessaly::f4double(y), 12.3456);
  EXPECT_EQ(tessaly::f4assignDouble(tessaly::d4field(d, "C"), 1234.5), 0);
  EXPECT_EQ(bytes(tessaly::d4field(d, "C")), "      1234");  // no decimals: rounded half to even
}

TableShape numberTable() {
  TableShape t;
  t.version = 0x30;
  t.fields = {{"N", 'N', 8, 2}, {"Y", 'Y', 8, 4, 0x04}, {"C", 'C', 10}};
  return t;
}

TEST_F(ConversionTest, NumberTextInTheCLocale) {
  expectNumberTextOfTheCLocale(table(numberTable(), {"    2.25"}));
  EXPECT_TRUE(hookLines().empty());
}

// Under a locale whose decimal separator is a comma, fields still hold and
// read "1.50". Where no such locale can be made the test is skipped, saying
// why.
TEST_F(ConversionTest, NumberTextIgnoresACommaLocale) {
  CommaLocale comma;
  if (!comma.why.empty()) GTEST_SKIP() << comma.why;
  ASSERT_STREQ(std::localeconv()->decimal_point, ",");
  expectNumberTextOfTheCLocale(table(numberTable(), {"    2.25"}));
  expectReadsLikeTheCLibrary();
  EXPECT_TRUE(hookLines().empty());
}

// Every read-only accessor reports a null argument as -935 with no context
// and gives its empty value, instead of following the null pointer.
TEST_F(ConversionTest, NullArgumentsAreReported) {
  const struct {
    const char* name;
    long extended;
    std::function<long()> call;
    long result;
  } cases[] = {
      {"f4ptr", 90050, [] { return tessaly::f4ptr(nullptr) == nullptr ? 0L : 1L; }, 0},
      {"f4len", 90051, [] { return static_cast<long>(tessaly::f4len(nullptr)); }, 0},
      {"f4decimals", 90052, [] { return static_cast<long>(tessaly::f4decimals(nullptr)); }, tessaly::e4parmNull},
      {"f4type", 90053, [] { return static_cast<long>(tessaly::f4type(nullptr)); }, tessaly::e4parmNull},
      {"f4null", 90054, [] { return static_cast<long>(tessaly::f4null(nullptr)); }, tessaly::e4parmNull},
      {"f4number", 90055, [] { return static_cast<long>(tessaly::f4number(nullptr)); }, tessaly::e4parmNull},
      {"f4name", 90056, [] { return tessaly::f4name(nullptr) == nullptr ? 0L : 1L; }, 0},
      {"d4alias", 90300, [] { return tessaly::d4alias(nullptr) == nullptr ? 0L : 1L; }, 0},
      {"d4recWidth", 90301, [] { return static_cast<long>(tessaly::d4recWidth(nullptr)); }, 0},
      {"d4numFields", 90302, [] { return static_cast<long>(tessaly::d4numFields(nullptr)); }, tessaly::e4parmNull},
      {"d4recNo", 90305, [] { return tessaly::d4recNo(nullptr); }, tessaly::e4parmNull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::clearHook();
    EXPECT_EQ(c.call(), c.result);
    ASSERT_EQ(hookLines().size(), 1u);
    EXPECT_EQ(hookLines()[0].code, tessaly::e4parmNull);
    EXPECT_EQ(hookLines()[0].extended, c.extended);
    EXPECT_EQ(tessaly::error4code(&c4), 0);  // no context was touched
  }
}

}  // namespace
