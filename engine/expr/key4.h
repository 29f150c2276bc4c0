// Sortable key encodings of single values: unsigned byte order of the
// encoded bytes is the order of the values. Used by key building, the tag
// conversions and ASCEND/DESCEND.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "format/coding.h"

namespace tessaly::key4 {

inline void putBe64(unsigned char* out, std::uint64_t v) {
  store32be(out, static_cast<std::uint32_t>(v >> 32));
  store32be(out + 4, static_cast<std::uint32_t>(v));
}

// Doubles: non-negative values get the sign bit set, negative values have
// every bit inverted. Negative zero is zero.
inline void fromDouble(void* out, double v) {
  if (v == 0.0) v = 0.0;
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  bits = (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
  putBe64(static_cast<unsigned char*>(out), bits);
}

inline void fromInt64(void* out, std::int64_t v) {
  putBe64(static_cast<unsigned char*>(out), static_cast<std::uint64_t>(v) ^ (std::uint64_t{1} << 63));
}

inline void fromInt32(void* out, std::int32_t v) {
  store32be(out, static_cast<std::uint32_t>(v) ^ 0x80000000u);
}

inline void fromUint32(void* out, std::uint32_t v) { store32be(out, v); }

// Date-time as stored: day number and milliseconds, two little-endian
// 32-bit integers; the key is the double day + ms / 86400000.
inline double dateTimeValue(const void* stored) {
  const auto* b = static_cast<const unsigned char*>(stored);
  const auto day = static_cast<std::int32_t>(load32le(b));
  const auto ms = static_cast<std::int32_t>(load32le(b + 4));
  return static_cast<double>(day) + static_cast<double>(ms) / 86400000.0;
}

// The value strtod gives the first `length` bytes of a number field's text
// (at most 49, up to a NUL). Blanks, a minus sign and up to fifteen digits
// with a decimal point, the common case, are read here exactly: the digits
// as an integer and one division by a power of ten, both exact, round the
// same as strtod does. Anything else goes to strtod itself.
inline double numberTextValue(const char* text, int length) {
  const int n = length < 0 ? 0 : (length > 49 ? 49 : length);
  const char* p = text;
  const char* end = text + n;
  if (const void* nul = std::memchr(text, '\0', static_cast<std::size_t>(n)); nul != nullptr) {
    end = static_cast<const char*>(nul);
  }
  while (p < end && *p == ' ') p++;
  const bool negative = p < end && *p == '-';
  if (negative) p++;
  std::uint64_t digits = 0;
  int count = 0;
  int decimals = 0;
  bool point = false;
  for (; p < end; p++) {
    if (*p >= '0' && *p <= '9') {
      digits = digits * 10 + static_cast<unsigned>(*p - '0');
      count++;
      if (point) decimals++;
    } else if (*p == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  while (p < end && *p == ' ') p++;
  if (p == end && count > 0 && count <= 15) {
    static constexpr double powers[16] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                          1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    const double value = static_cast<double>(digits) / powers[decimals];
    return negative ? -value : value;
  }
  char buffer[50];
  std::memcpy(buffer, text, static_cast<std::size_t>(n));
  buffer[n] = '\0';
  return std::strtod(buffer, nullptr);
}

// 16-bit little-endian numbers written high byte first.
inline void fromShorts(void* out, const void* stored, int count) {
  auto* o = static_cast<unsigned char*>(out);
  const auto* s = static_cast<const unsigned char*>(stored);
  for (int i = 0; i < count; i++) store16be(o + 2 * i, load16le(s + 2 * i));
}

}  // namespace tessaly::key4
