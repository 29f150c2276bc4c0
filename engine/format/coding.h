// Byte-order helpers for the file formats.
//
// The data file, the index file (mostly) and the log are little-endian: the
// least significant byte comes first. The memo file's header and block
// headers, the index header's change counter and the branch entries of the
// index are big-endian: the most significant byte comes first. Every format
// module loads and stores its integers through these helpers and nothing
// else, so byte order is decided here once, whatever the machine.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace tessaly {

inline std::uint16_t load16le(const void* p) {
  const auto* b = static_cast<const unsigned char*>(p);
  return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}

inline std::uint32_t load32le(const void* p) {
  const auto* b = static_cast<const unsigned char*>(p);
  return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
         (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

inline std::uint64_t load64le(const void* p) {
  const auto* b = static_cast<const unsigned char*>(p);
  return static_cast<std::uint64_t>(load32le(b)) | (static_cast<std::uint64_t>(load32le(b + 4)) << 32);
}

inline void store16le(void* p, std::uint16_t v) {
  auto* b = static_cast<unsigned char*>(p);
  b[0] = static_cast<unsigned char>(v);
  b[1] = static_cast<unsigned char>(v >> 8);
}

inline void store32le(void* p, std::uint32_t v) {
  auto* b = static_cast<unsigned char*>(p);
  b[0] = static_cast<unsigned char>(v);
  b[1] = static_cast<unsigned char>(v >> 8);
  b[2] = static_cast<unsigned char>(v >> 16);
  b[3] = static_cast<unsigned char>(v >> 24);
}

inline void store64le(void* p, std::uint64_t v) {
  auto* b = static_cast<unsigned char*>(p);
  store32le(b, static_cast<std::uint32_t>(v));
  store32le(b + 4, static_cast<std::uint32_t>(v >> 32));
}

inline std::uint16_t load16be(const void* p) {
  const auto* b = static_cast<const unsigned char*>(p);
  return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

inline std::uint32_t load32be(const void* p) {
  const auto* b = static_cast<const unsigned char*>(p);
  return (static_cast<std::uint32_t>(b[0]) << 24) | (static_cast<std::uint32_t>(b[1]) << 16) |
         (static_cast<std::uint32_t>(b[2]) << 8) | static_cast<std::uint32_t>(b[3]);
}

inline std::uint64_t load64be(const void* p) {
  const auto* b = static_cast<const unsigned char*>(p);
  return (static_cast<std::uint64_t>(load32be(b)) << 32) | static_cast<std::uint64_t>(load32be(b + 4));
}

// The order memcmp gives two byte strings of length n (negative, 0,
// positive), taken eight bytes at a time as big-endian words: key bytes
// compare without a library call per pair.
inline int compareBytes(const void* a, const void* b, std::size_t n) {
  const auto* x = static_cast<const unsigned char*>(a);
  const auto* y = static_cast<const unsigned char*>(b);
  for (; n >= 8; n -= 8, x += 8, y += 8) {
    const std::uint64_t u = load64be(x);
    const std::uint64_t v = load64be(y);
    if (u != v) return u < v ? -1 : 1;
  }
  for (; n > 0; n--, x++, y++) {
    if (*x != *y) return *x < *y ? -1 : 1;
  }
  return 0;
}

// How many bytes a and b share from their start, at most n; eight bytes at
// a time, the first difference found from the low end of a word.
inline std::size_t commonPrefixLength(const void* a, const void* b, std::size_t n) {
  const auto* x = static_cast<const unsigned char*>(a);
  const auto* y = static_cast<const unsigned char*>(b);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t d = load64le(x + i) ^ load64le(y + i);
    if (d != 0) return i + static_cast<std::size_t>(std::countr_zero(d)) / 8;
  }
  while (i < n && x[i] == y[i]) i++;
  return i;
}

// How many of the last bytes of a[0, n) and b[0, n) are equal.
inline std::size_t commonSuffixLength(const void* a, const void* b, std::size_t n) {
  const auto* x = static_cast<const unsigned char*>(a);
  const auto* y = static_cast<const unsigned char*>(b);
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    const std::uint64_t d = load64le(x + n - k - 8) ^ load64le(y + n - k - 8);
    if (d != 0) return k + static_cast<std::size_t>(std::countl_zero(d)) / 8;
  }
  while (k < n && x[n - k - 1] == y[n - k - 1]) k++;
  return k;
}

// How many of the last bytes of p[0, n) equal c.
inline std::size_t trailingRunLength(const void* p, std::size_t n, unsigned char c) {
  const auto* x = static_cast<const unsigned char*>(p);
  const std::uint64_t pattern = 0x0101010101010101ull * c;
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    const std::uint64_t d = load64le(x + n - k - 8) ^ pattern;
    if (d != 0) return k + static_cast<std::size_t>(std::countl_zero(d)) / 8;
  }
  while (k < n && x[n - k - 1] == c) k++;
  return k;
}

inline void store16be(void* p, std::uint16_t v) {
  auto* b = static_cast<unsigned char*>(p);
  b[0] = static_cast<unsigned char>(v >> 8);
  b[1] = static_cast<unsigned char>(v);
}

inline void store32be(void* p, std::uint32_t v) {
  auto* b = static_cast<unsigned char*>(p);
  b[0] = static_cast<unsigned char>(v >> 24);
  b[1] = static_cast<unsigned char>(v >> 16);
  b[2] = static_cast<unsigned char>(v >> 8);
  b[3] = static_cast<unsigned char>(v);
}

// Doubles are stored as their IEEE 754 bits, little-endian.
double loadDoubleLe(const void* p);
void storeDoubleLe(void* p, double v);

}  // namespace tessaly
