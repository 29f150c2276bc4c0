// Sortable key encodings of single values: unsigned byte order of the
// encoded bytes is the order of the values. Used by key building, the tag
// conversions and ASCEND/DESCEND.
#pragma once

#include <cstdint>
#include <cstring>

#include "context/coding.h"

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

// 16-bit little-endian numbers written high byte first.
inline void fromShorts(void* out, const void* stored, int count) {
  auto* o = static_cast<unsigned char*>(out);
  const auto* s = static_cast<const unsigned char*>(stored);
  for (int i = 0; i < count; i++) store16be(o + 2 * i, load16le(s + 2 * i));
}

}  // namespace tessaly::key4
