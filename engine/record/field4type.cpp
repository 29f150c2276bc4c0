// The type table and the per-type readers, writers and blanks it names.
#include "record/field4type.h"

#include <array>
#include <cassert>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>

#include "format/coding.h"
#include "context/error4.h"
#include "record/data4.h"
#include "values/date4.h"

namespace tessaly {
namespace {

// ---- reading --------------------------------------------------------------

// Currency: a signed 64-bit count of ten-thousandths.
double currencyValue(const char* p) {
  const auto raw = static_cast<std::int64_t>(load64le(p));
  // Whole units and four decimals, written without the C library's
  // locale-dependent formatting.
  char text[40];
  // The longest text is 21 characters: a sign, 15 digits, the point and 4 decimals. It needs no
  // terminator because c4atod is given the length.
  char* at = text;
  // Negating in unsigned arithmetic also handles the lowest 64-bit value, whose magnitude 2^63
  // does not fit a signed number.
  const std::uint64_t magnitude = raw < 0 ? 0ull - static_cast<std::uint64_t>(raw) : static_cast<std::uint64_t>(raw);
  if (raw < 0) *at++ = '-';
  at = std::to_chars(at, text + sizeof text, magnitude / 10000).ptr;
  *at++ = '.';
  const auto frac = static_cast<unsigned>(magnitude % 10000);
  // Taking the digits one by one keeps leading zeros: a raw value of -10050 has the fraction 50,
  // gives the digits 0050 and so the text -1.0050.
  for (unsigned unit = 1000; unit > 0; unit /= 10) *at++ = static_cast<char>('0' + frac / unit % 10);
  return c4atod(text, static_cast<unsigned>(at - text));
}

// A double truncated toward zero, when it fits the range [low, high].
bool truncatedFits(double value, double low, double high, long* out) {
  // Truncating before the range test lets 2147483647.9 through as 2147483647 when the upper bound
  // is INT32_MAX.
  const double t = std::trunc(value);
  if (!(t >= low && t <= high)) return false;  // NaN fails both
  *out = static_cast<long>(t);
  return true;
}

double textDouble(const Field4* f, const char* p) { return c4atod(p, f->len); }
double binDouble(const Field4*, const char* p) { return loadDoubleLe(p); }
double dateDouble(const Field4*, const char* p) { return static_cast<double>(date4dayNumber(p)); }
double int32Double(const Field4*, const char* p) {
  // The cast to a signed 32-bit number must come before the widening: the bytes FF FF FF FF then
  // read as -1, not 4294967295.
  return static_cast<double>(static_cast<std::int32_t>(load32le(p)));
}
double int16Double(const Field4*, const char* p) {
  return static_cast<double>(static_cast<std::int16_t>(load16le(p)));
}
double currencyDouble(const Field4*, const char* p) { return currencyValue(p); }
// A memo reference: a binary block number in width 4, else digits.
double memoDouble(const Field4* f, const char* p) {
  // Block numbers are unsigned, so unlike int32Double this keeps FF FF FF FF as 4294967295, the
  // highest number memoFromLong accepts.
  if (f->len == 4) return static_cast<double>(load32le(p));
  return c4atod(p, f->len);
}

long textLong(const Field4* f, const char* p) { return c4atol(p, f->len); }
long binLong(const Field4*, const char* p) {
  // Beyond the range of long the value is clamped, as integer text that
  // does not fit reads; a NaN reads as 0.
  const double v = loadDoubleLe(p);
  long out = 0;
  // With a 64-bit long, LONG_MAX turned into a double rounds up to 2^63, which a long cannot hold.
  // nextafter steps down to 2^63 - 1024, the largest double that can be cast.
  if (truncatedFits(v, static_cast<double>(LONG_MIN), std::nextafter(static_cast<double>(LONG_MAX), 0.0), &out)) {
    return out;
  }
  // NaN has to be tested first: it is not less than 0 and would otherwise come out as LONG_MAX. A
  // value of 1e300 gives LONG_MAX, -1e300 gives LONG_MIN.
  return std::isnan(v) ? 0 : (v < 0 ? LONG_MIN : LONG_MAX);
}
long int32Long(const Field4*, const char* p) { return static_cast<std::int32_t>(load32le(p)); }
long int16Long(const Field4*, const char* p) { return static_cast<std::int16_t>(load16le(p)); }
long currencyLong(const Field4*, const char* p) {
  // Integer division drops the fraction toward zero, so -19999 units give -1. Staying out of
  // floating point keeps large amounts exact.
  return static_cast<long>(static_cast<std::int64_t>(load64le(p)) / 10000);
}

// ---- writing --------------------------------------------------------------

// The ten-thousandths of a value, rounded as a fixed-point text with four
// decimals would be; false when the value is not a number or does not fit
// in 64 bits.
bool currencyUnits(double value, std::int64_t* units) {
  // 2^63 ten-thousandths: every value below it in magnitude fits.
  constexpr double limit = 922337203685477.5808;
  // The comparison is written in the negative so that NaN, which fails it, is rejected together
  // with infinities and values too large.
  if (!(std::fabs(value) < limit)) return false;
  char text[64];
  // A precision of 4 always prints four decimals, which the digit loop below depends on. to_chars
  // also ignores the locale, so the decimal mark is a point.
  const std::to_chars_result r = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 4);
  if (r.ec != std::errc{}) return false;
  bool negative = false;
  std::uint64_t magnitude = 0;
  // Skipping the point is what scales by 10000: -1.5 prints as -1.5000, its digits make 15000, and
  // the result is -15000. A tiny negative such as -0.00001 prints as -0.0000 and ends as plain 0.
  for (const char* s = text; s < r.ptr; ++s) {
    if (*s == '-') negative = true;
    if (*s >= '0' && *s <= '9') magnitude = magnitude * 10 + static_cast<unsigned>(*s - '0');
  }
  // Rounding to four decimals can reach 2^63 itself, one past the largest.
  if (magnitude > (negative ? 0x8000000000000000ull : 0x7FFFFFFFFFFFFFFFull)) return false;
  *units = negative ? static_cast<std::int64_t>(0ull - magnitude) : static_cast<std::int64_t>(magnitude);
  return true;
}

// The code from c4dtoa45 is passed on to stored, which decides whether the record counts as
// changed.
int textFromDouble(const Field4* f, char* p, double value) { return c4dtoa45(value, p, f->len, f->dec); }
int binFromDouble(const Field4*, char* p, double value) {
  storeDoubleLe(p, value);
  return 0;
}
int dateFromDouble(const Field4*, char* p, double value) {
  // Day numbers are 32-bit; a value beyond them has no stored form.
  long day = 0;
  // A fraction is dropped, so 2451545.75 stores day 2451545. NaN and infinities fail the range
  // test, and the field keeps its old bytes.
  if (!truncatedFits(value, INT32_MIN, INT32_MAX, &day)) return f4noStoredForm;
  date4assign(p, day, 0);
  return 0;
}
int int32FromDouble(const Field4*, char* p, double value) {
  long v = 0;
  if (!truncatedFits(value, INT32_MIN, INT32_MAX, &v)) return f4noStoredForm;
  // Going through the signed type keeps negative values as two's complement: -2 is stored as FE FF
  // FF FF, low byte first.
  store32le(p, static_cast<std::uint32_t>(static_cast<std::int32_t>(v)));
  return 0;
}
int currencyFromDouble(const Field4*, char* p, double value) {
  std::int64_t units = 0;
  // Currency rounds where the integer types truncate: 1.23456 becomes 12346 units, while an 'I'
  // field would keep 1.
  if (!currencyUnits(value, &units)) return f4noStoredForm;
  store64le(p, static_cast<std::uint64_t>(units));
  return 0;
}

int textFromLong(const Field4* f, char* p, long value) {
  c4ltoa45(value, p, f->len);
  return 0;
}
// Number text with decimals is written as the double.
int numberFromLong(const Field4* f, char* p, long value) {
  // The long writer knows only the width, not the decimals, so a field that has some goes through
  // the double writer, which takes both. Longs beyond 2^53 in magnitude may lose their last digits
  // on that way.
  if (f->dec > 0) return textFromDouble(f, p, static_cast<double>(value));
  return textFromLong(f, p, value);
}
// The conversion to double may round beyond 2^53: 9007199254740993 is stored as 9007199254740992.
int binFromLong(const Field4* f, char* p, long value) { return binFromDouble(f, p, static_cast<double>(value)); }
int dateFromLong(const Field4*, char* p, long value) {
  if (value < INT32_MIN || value > INT32_MAX) return f4noStoredForm;
  date4assign(p, value, 0);
  return 0;
}
int int32FromLong(const Field4*, char* p, long value) {
  if (value < INT32_MIN || value > INT32_MAX) return f4noStoredForm;
  store32le(p, static_cast<std::uint32_t>(static_cast<std::int32_t>(value)));
  return 0;
}
int int16FromLong(const Field4*, char* p, long value) {
  // Testing before the narrowing cast refuses 40000, which would otherwise wrap to -25536.
  if (value < INT16_MIN || value > INT16_MAX) return f4noStoredForm;
  store16le(p, static_cast<std::uint16_t>(static_cast<std::int16_t>(value)));
  return 0;
}
int memoFromLong(const Field4* f, char* p, long value) {
  // Width 4 means a binary block number, the same test memoDouble makes; both must agree or a
  // reference would be read back in the wrong form. Other widths hold the number as text.
  if (f->len != 4) return textFromLong(f, p, value);
  // A memo block number: unsigned 32-bit.
  if (value < 0 || static_cast<unsigned long>(value) > UINT32_MAX) return f4noStoredForm;
  store32le(p, static_cast<std::uint32_t>(value));
  return 0;
}

// ---- blanks ---------------------------------------------------------------

// Blanks, or zero bytes for binary fields of Visual FoxPro tables.
void spaces(const Field4* f, char* p) {
  const bool vfp = dfile4isVfp(f->data->dataFile);
  // Both conditions are needed for zero bytes: a memo field, with binary 2, gets blanks even in a
  // Visual FoxPro table, and so does a binary field in another kind of table.
  std::memset(p, (vfp && f->binary == 1) ? 0 : ' ', f->len);
}
// The date part of a blank '2' stamp is 1899-12-30.
void epochStamp(const Field4* f, char* p) {
  // The three stores below fill 6 bytes, so in a narrower field they would run into whatever
  // follows it in the record.
  if (f->len < 6) return spaces(f, p);
  // Year, month and day are separate 16-bit numbers, low byte first, which makes the bytes 6B 07
  // 0C 00 1E 00.
  store16le(p, 1899);
  store16le(p + 2, 12);
  store16le(p + 4, 30);
}

// ---- the table ------------------------------------------------------------

using W = Width4;
using D = Dec4;
using R = Role4;
using L = Load4;
using K = Key4;
using S = Seek4;
using T = Text4;

// Stands in for letters without a row: they read and write as text and blank to spaces, but their
// width rule is refused. The zero in the report column makes f4type return the field's own letter.
constexpr FieldType4 unknown = {'\0', W::refused, D::none, R::value, '\0', 0, L::none, 0, K::none, 0, S::none,
                                T::bytes, textDouble, textLong, textFromDouble, textFromLong, spaces};

// clang-format off
constexpr FieldType4 types[] = {
  // letter width       decimals     role         reports  load             bytes key          keyLen seek         text
  {'C', W::wide,      D::none,    R::value,     'C', 'Z', L::text,       0,  K::text,       0, S::text,     T::bytes,
   textDouble, textLong, textFromDouble, numberFromLong, spaces},
  {'W', W::wide,      D::none,    R::value,     'W', 0,   L::wideText,   0,  K::wideText,   0, S::wideText, T::bytes,
   textDouble, textLong, nullptr, textFromLong, spaces},
  {'O', W::wide,      D::none,    R::value,     'O', 0,   L::wideField,  2,  K::wideText,   0, S::wideText, T::bytes,
   textDouble, textLong, nullptr, textFromLong, spaces},
  {'N', W::narrow,    D::always,  R::value,     'N', 0,   L::numberText, 0,  K::numberText, 8, S::number,   T::bytes,
   textDouble, textLong, textFromDouble, numberFromLong, spaces},
  {'F', W::narrow,    D::always,  R::value,     'N', 0,   L::numberText, 0,  K::none,       0, S::none,     T::bytes,
   textDouble, textLong, textFromDouble, numberFromLong, spaces},
  {'D', W::narrow,    D::none,    R::value,     'D', 0,   L::dateText,   8,  K::dateText,   8, S::date,     T::bytes,
   dateDouble, nullptr, dateFromDouble, dateFromLong, spaces},
  {'L', W::narrow,    D::none,    R::value,     'L', 0,   L::logical,    1,  K::logical,    1, S::logical,  T::bytes,
   nullptr, nullptr, nullptr, nullptr, spaces},
  {'M', W::narrow,    D::none,    R::memo,      'M', 'X', L::memo,       0,  K::none,       0, S::none,     T::bytes,
   memoDouble, nullptr, textFromDouble, memoFromLong, spaces},
  {'G', W::narrow,    D::none,    R::memo,      'G', 0,   L::memo,       0,  K::none,       0, S::none,     T::bytes,
   memoDouble, nullptr, textFromDouble, memoFromLong, spaces},
  {'I', W::narrow,    D::none,    R::value,     'I', 0,   L::int32,      4,  K::int32,      4, S::int32,    T::integer,
   int32Double, int32Long, int32FromDouble, int32FromLong, spaces},
  {'P', W::narrow,    D::none,    R::value,     'P', 0,   L::uint32,     4,  K::uint32,     4, S::uint32,   T::bytes,
   int32Double, int32Long, nullptr, int32FromLong, spaces},
  {'Q', W::narrow,    D::none,    R::value,     'Q', 0,   L::int16,      2,  K::int16,      4, S::int32,    T::bytes,
   int16Double, int16Long, nullptr, int16FromLong, spaces},
  {'R', W::narrow,    D::none,    R::value,     'R', 0,   L::uint16,     2,  K::uint16,     4, S::uint32,   T::bytes,
   int16Double, int16Long, nullptr, int16FromLong, spaces},
  {'V', W::narrow,    D::none,    R::value,     'V', 0,   L::none,       0,  K::none,       0, S::none,     T::bytes,
   textDouble, textLong, textFromDouble, textFromLong, spaces},
  {'1', W::narrow,    D::none,    R::value,     '1', 0,   L::int64,      8,  K::int64,      0, S::int64,    T::bytes,
   textDouble, textLong, nullptr, textFromLong, spaces},
  {'2', W::narrow,    D::none,    R::value,     '2', 0,   L::stamp2,     6,  K::shorts3,    0, S::stamp2,   T::bytes,
   textDouble, textLong, nullptr, textFromLong, epochStamp},
  {'3', W::narrow,    D::none,    R::value,     '3', 0,   L::stamp3,     6,  K::shorts3,    0, S::stamp3,   T::bytes,
   textDouble, textLong, nullptr, textFromLong, spaces},
  {'4', W::narrow,    D::none,    R::value,     '4', 0,   L::stamp4,     16, K::shorts7,    0, S::stamp4,   T::bytes,
   textDouble, textLong, nullptr, textFromLong, spaces},
  {'5', W::narrow,    D::none,    R::value,     '5', 0,   L::none,       0,  K::none,       0, S::none,     T::bytes,
   textDouble, textLong, textFromDouble, textFromLong, spaces},
  {'T', W::vfpOnly,   D::always,  R::value,     'T', 0,   L::dateTime,   8,  K::dateTime,   8, S::dateTime, T::dateTime,
   nullptr, nullptr, nullptr, nullptr, spaces},
  {'Y', W::vfpOnly,   D::always,  R::value,     'Y', 0,   L::currency,   8,  K::int64,      8, S::currency, T::currency,
   currencyDouble, currencyLong, currencyFromDouble, textFromLong, spaces},
  {'B', W::vfpOnly,   D::vfpOnly, R::value,     'B', 0,   L::binDouble,  8,  K::none,       0, S::none,     T::fixed,
   binDouble, binLong, binFromDouble, binFromLong, spaces},
  {'0', W::nullFlags, D::none,    R::nullFlags, '0', 0,   L::none,       0,  K::none,       0, S::none,     T::bytes,
   nullptr, nullptr, nullptr, nullptr, spaces},
  // Only expressions yield these two.
  {'n', W::refused,   D::none,    R::value,     'n', 0,   L::none,       0,  K::binDouble,  8, S::number,   T::bytes,
   textDouble, textLong, textFromDouble, textFromLong, spaces},
  {'d', W::refused,   D::none,    R::value,     'd', 0,   L::none,       0,  K::binDouble,  0, S::date,     T::bytes,
   textDouble, textLong, textFromDouble, textFromLong, spaces},
};
// clang-format on

constexpr std::array<const FieldType4*, 256> byLetter = [] {
  std::array<const FieldType4*, 256> index{};
  // Filling first gives all 256 entries a valid target before the rows claim theirs. Case counts,
  // so 'n' and 'N' keep separate rows, and if two rows shared a letter the later one would win.
  index.fill(&unknown);
  // A plain char may be signed; without the cast, a letter from 0x80 up could become a negative
  // index.
  for (const FieldType4& t : types) index[static_cast<unsigned char>(t.letter)] = &t;
  return index;
}();

}  // namespace

// Never yields a missing row, so callers test just the reader and writer pointers inside it for
// null. The reference is to constant static data and stays valid for the whole run.
const FieldType4& field4type(char letter) {
  const FieldType4* t = byLetter[static_cast<unsigned char>(letter)];
  assert(t->letter == letter || t == &unknown);
  return *t;
}

}  // namespace tessaly
