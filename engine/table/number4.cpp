// Numbers as text in a field's width.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "context/error4.h"
#include "context/util4.h"
#include "table/data4.h"

namespace tessaly {
namespace {
constexpr unsigned maxNumberText = 127;

// The field's text, NUL-terminated, at most 127 bytes.
void copyText(const char* text, unsigned length, char* out) {
  if (length > maxNumberText) length = maxNumberText;
  std::memcpy(out, text, length);
  out[length] = '\0';
}
}  // namespace

double c4atod(const char* text, unsigned length) {
  char buf[maxNumberText + 1];
  copyText(text, length, buf);
  return std::strtod(buf, nullptr);
}

long c4atol(const char* text, unsigned length) {
  char buf[maxNumberText + 1];
  copyText(text, length, buf);
  return std::strtol(buf, nullptr, 10);
}

void c4ltoa45(long value, char* out, unsigned width) { c4ltoaFixed(value, out, static_cast<int>(width)); }

int c4dtoa45(double value, char* out, unsigned width, unsigned decimals) {
  if (width == 0) return 0;
  if (decimals > 15) decimals = 15;
  if (decimals > width - 1) decimals = width - 1;
  char buf[400];
  int n = -1;
  if (std::isfinite(value) && std::fabs(value) < 1e300) {
    n = std::snprintf(buf, sizeof buf, "%.*f", static_cast<int>(decimals), value);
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
