/*
 * Small helpers: a bounded string copy, fixed-width decimal formatting, a pause, and doubles kept
 * in little-endian byte order.
 */
#include "context/util4.h"

#include <cstring>

#include "format/coding.h"
#include "context/error4.h"
#include "platform/platform.h"

namespace tessaly {

int u4ncpy(char* destination, const char* source, std::size_t size) {
  if (size == 0) {
    error4raise(nullptr, e4parm, ext4::u4ncpy);
    return 0;
  }
  std::size_t n = 0;
  if (source != nullptr) {
    // One byte is kept back for the NUL: with size 4, "abcdef" gives "abc" and 3. A null source
    // copies as an empty string.
    while (n + 1 < size && source[n] != '\0') {
      destination[n] = source[n];
      n++;
    }
  }
  destination[n] = '\0';
  return static_cast<int>(n);
}

void c4ltoaFixed(long value, char* buffer, int width) {
  const bool keepZeros = width < 0;
  const int n = keepZeros ? -width : width;
  if (n <= 0) return;
  const bool negative = value < 0;
  // Negating in unsigned arithmetic also works for the lowest long, whose magnitude a long cannot
  // hold.
  unsigned long magnitude = negative ? 0ul - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
  int pos = n - 1;
  for (; pos >= 0; pos--) {
    buffer[pos] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
    if (magnitude == 0 && !keepZeros) break;
  }
  // A minus sign needs a free place: -42 in width 5 stops at pos 3 and puts the sign at 2, while
  // in width 2 pos is 0 and the field becomes stars.
  if (magnitude != 0 || (negative && (keepZeros || pos <= 0))) {
    std::memset(buffer, '*', static_cast<std::size_t>(n));
    return;
  }
  if (keepZeros) return;
  // pos is the index of the first digit; blank what lies before it.
  for (int i = 0; i < pos; i++) buffer[i] = ' ';
  if (negative) buffer[pos - 1] = '-';
}

void u4sleepHundredths(int n) {
  if (n > 0) os::sleepMs(static_cast<unsigned>(n) * 10u);
}

double loadDoubleLe(const void* p) {
  std::uint64_t bits = load64le(p);
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

void storeDoubleLe(void* p, double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  store64le(p, bits);
}

}  // namespace tessaly
