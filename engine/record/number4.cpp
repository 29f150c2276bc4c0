// Numbers as text in a field's width.
//
// Text is read and written with std::from_chars / std::to_chars, never with
// the C library's locale-dependent conversions, so a program that sets a
// numeric locale still reads and writes "1.50" in numeric fields.
#include <cassert>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>

#include "context/error4.h"
#include "context/util4.h"
#include "record/data4.h"

namespace tessaly {
namespace {
constexpr unsigned maxNumberText = 127;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Whether a decimal number that from_chars found out of range was too large
// (rather than too small): the position of its first significant digit
// relative to the point, moved by its exponent, is above zero.
bool decimalTooLarge(const char* p, const char* end) {
  long magnitude = 0;
  bool significant = false;
  for (; p < end && isDigit(*p); ++p) {
    if (*p != '0') significant = true;
    if (significant) magnitude++;
  }
  if (p < end && *p == '.') {
    for (++p; p < end && isDigit(*p); ++p) {
      if (significant) continue;
      if (*p != '0') {
        significant = true;
        break;
      }
      magnitude--;
    }
    while (p < end && isDigit(*p)) ++p;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    const bool negative = p < end && *p == '-';
    if (p < end && (*p == '-' || *p == '+')) ++p;
    long exponent = 0;
    for (; p < end && isDigit(*p); ++p) {
      if (exponent < 100000) exponent = exponent * 10 + (*p - '0');
    }
    magnitude += negative ? -exponent : exponent;
  }
  return magnitude > 0;
}

// The same for hexadecimal text: only its binary exponent can take it out
// of range, upwards when positive.
bool hexTooLarge(const char* p, const char* end) {
  const char* exponent = p;
  while (exponent < end && *exponent != 'p' && *exponent != 'P') ++exponent;
  return exponent + 1 >= end || exponent[1] != '-';
}
// The text a number is read from: at most maxNumberText bytes, ending at a
// NUL when the field holds one, past leading white space and one sign.
struct NumberText {
  const char* p;
  const char* end;
  bool negative;
};

NumberText numberText(const char* text, unsigned length) {
  if (length > maxNumberText) length = maxNumberText;
  NumberText t{text, text + length, false};
  if (const void* nul = std::memchr(text, '\0', length); nul != nullptr) t.end = static_cast<const char*>(nul);
  while (t.p < t.end && isBlank(*t.p)) ++t.p;
  if (t.p < t.end && (*t.p == '-' || *t.p == '+')) t.negative = *t.p++ == '-';
  return t;
}
}  // namespace

// Reads a number the way the C library's strtod does in the "C" locale:
// leading white space, an optional sign, decimal digits with a point and an
// exponent (or hexadecimal after 0x, or inf/nan); stops at the first byte
// that does not fit. Too large gives infinity, too small zero.
double c4atod(const char* text, unsigned length) {
  const auto [p, end, negative] = numberText(text, length);
  // from_chars takes no sign of its own here: a second sign is not a number.
  if (p == end || *p == '-' || *p == '+') return 0.0;
  double value = 0.0;
  const bool hex = end - p > 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && (isHexDigit(p[2]) || p[2] == '.');
  const std::from_chars_result r =
      hex ? std::from_chars(p + 2, end, value, std::chars_format::hex)
          : std::from_chars(p, end, value, std::chars_format::general);
  if (r.ec == std::errc::invalid_argument) {
    // No number at all reads as 0; "0x" without hexadecimal digits is the
    // 0 before the x.
    return hex && negative ? -0.0 : 0.0;
  }
  if (r.ec == std::errc::result_out_of_range) value = (hex ? hexTooLarge(p + 2, r.ptr) : decimalTooLarge(p, r.ptr)) ? HUGE_VAL : 0.0;
  return negative ? -value : value;
}

// Reads an integer the way strtol does in base 10: leading white space, an
// optional sign, digits; a value beyond the range of long is clamped to it.
long c4atol(const char* text, unsigned length) {
  const auto [p, end, negative] = numberText(text, length);
  unsigned long magnitude = 0;
  const std::from_chars_result r = std::from_chars(p, end, magnitude, 10);
  const unsigned long limit = negative ? 0ul - static_cast<unsigned long>(LONG_MIN) : static_cast<unsigned long>(LONG_MAX);
  if (r.ec == std::errc::result_out_of_range || magnitude > limit) return negative ? LONG_MIN : LONG_MAX;
  if (r.ec != std::errc{}) return 0;
  return negative ? static_cast<long>(0ul - magnitude) : static_cast<long>(magnitude);
}

void c4ltoa45(long value, char* out, unsigned width) {
  assert(width <= INT_MAX);
  c4ltoaFixed(value, out, static_cast<int>(width));
}

int c4dtoa45(double value, char* out, unsigned width, unsigned decimals) {
  if (width == 0) return 0;
  if (decimals > 15) decimals = 15;
  if (decimals > width - 1) decimals = width - 1;
  char buf[400];
  int n = -1;
  if (std::isfinite(value) && std::fabs(value) < 1e300) {
    const std::to_chars_result r =
        std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, static_cast<int>(decimals));
    if (r.ec == std::errc{}) n = static_cast<int>(r.ptr - buf);
  }
  // With the point at the field's first position there is no room for the
  // zero of an empty integer part: the text starts at the point.
  if (n > 0 && static_cast<unsigned>(n) == width + 1 && decimals > 0 && buf[0] == '0' && buf[1] == '.') {
    std::memmove(buf, buf + 1, static_cast<std::size_t>(n));
    n--;
  }
  if (n < 0 || static_cast<unsigned>(n) > width) {
    std::memset(out, '*', width);
    return e4overflow;
  }
  const unsigned pad = width - static_cast<unsigned>(n);
  std::memset(out, ' ', pad);
  std::memcpy(out + pad, buf, static_cast<std::size_t>(n));
  return 0;
}

}  // namespace tessaly
