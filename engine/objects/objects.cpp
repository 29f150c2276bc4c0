/*
 * Puts C++ classes over the engine's C-style calls: a context, a table handle and strings. Str4
 * carries the shared algorithms and reaches the storage through virtual methods such as ptr(),
 * len() and setLen(), so one assign() serves both caller buffers and record fields. Changing a
 * value follows a fixed order: lockCheck(), then changed(), then the bytes. Field4 passes these
 * steps to the engine and formats its text by field type.
 */
#include "objects/objects.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "format/coding.h"
#include "context/error4.h"
#include "record/field4type.h"
#include "start/start4.h"
#include "values/date4.h"

using namespace tessaly;

namespace {
constexpr std::size_t textSize = 257;
}

namespace obj4 {

// ---- Code4 -------------------------------------------------------------------

Code4::Code4(int initialize, int noWorkers) : noWorkers_(noWorkers) {
  // Clears the engine's part of the object, so that errorCode() reads 0 even when init() is left
  // for later.
  std::memset(static_cast<tessaly::Code4*>(this), 0, sizeof(tessaly::Code4));
  if (initialize) init();
}

Code4::~Code4() {
  if (initialised_) initUndo();
}

int Code4::init() {
  // A second init() first undoes the earlier one, so what that set up isn't abandoned.
  if (initialised_) initUndo();
  const int rc = code4init(this, nullptr, versionId, sizeof(tessaly::Code4), noWorkers_);
  initialised_ = rc == 0;
  return rc;
}

int Code4::initUndo() {
  // Cleared first, so the destructor doesn't undo the context a second time.
  initialised_ = false;
  return code4initUndo(this);
}

// ---- Data4 -------------------------------------------------------------------

int Data4::open(Code4& code, const char* name) {
  data = d4open(&code, name);
  return data != nullptr ? 0 : code.errorCode();
}

int Data4::close() {
  if (data == nullptr) return 0;
  const int rc = d4close(data);
  data = nullptr;
  return rc;
}

// ---- Str4 --------------------------------------------------------------------

Str4::~Str4() { std::free(text_); }

Str4::operator double() {
  const char* p = ptr();
  if (p == nullptr) {
    error4raise(nullptr, e4parmNull, ext4::str4double);
    return 0.0;
  }
  return c4atod(p, static_cast<unsigned>(len()));
}

unsigned long Str4::len() {
  const char* p = ptr();
  return p == nullptr ? 0 : std::strlen(p);
}

// The text lives in a buffer that the next str() on this object overwrites and the destructor
// frees. Longer values are cut: of 300 characters, 256 are kept.
const char* Str4::str() {
  if (text_ == nullptr) {
    text_ = static_cast<char*>(std::calloc(textSize, 1));
    if (text_ == nullptr) return "";
  }
  unsigned long n = len();
  if (n > textSize - 1) n = textSize - 1;
  const char* p = ptr();
  if (p != nullptr) std::memcpy(text_, p, n);
  text_[p == nullptr ? 0 : n] = '\0';
  return text_;
}

int Str4::assign(const char* text) { return assign(text, text == nullptr ? 0 : std::strlen(text)); }

int Str4::assign(Str4& other) { return assign(other.ptr(), other.copyLen()); }

// Handles fixed and variable lengths alike by asking len() again after setLen(). "abc" in a
// ten-byte field: setLen() refuses, have is 10, three bytes are copied, seven blanked, and the
// result is 0. Twelve characters there store the first ten and return -1. In a Str4max, have
// becomes 3 and nothing is padded.
int Str4::assign(const char* source, unsigned long length) {
  if (source == nullptr) {
    error4raise(nullptr, e4parmNull, ext4::str4assign);
    // A null source is reported but still empties or blanks the target.
    length = 0;
  }
  if (const int rc = lockCheck(); rc != 0) {
    error4raise(nullptr, e4lock, ext4::str4assign);
    return rc;
  }
  changed();
  int result = setLen(length);
  const unsigned long have = len();
  const unsigned long n = length < have ? length : have;
  char* p = ptr();
  // memmove, because the source may overlap the target, as when a string is assigned part of
  // itself.
  if (n > 0) std::memmove(p, source, n);
  if (have >= length) {
    // Blank past the text, as set(' ') would, without writing it twice.
    if (p != nullptr && have > n) std::memset(p + n, ' ', have - n);
    result = 0;
  }
  // terminatorLimit() equals len() by default, so nothing is written past the value unless a
  // subclass reports more room.
  if (have < terminatorLimit()) p[have] = '\0';
  return result;
}

int Str4::set(char character) {
  if (const int rc = lockCheck(); rc != 0) {
    error4raise(nullptr, e4lock, ext4::str4set);
    return rc;
  }
  changed();
  const unsigned long n = len();
  char* p = ptr();
  if (p == nullptr) return 0;
  std::memset(p, character, n);
  if (n < terminatorLimit()) p[n] = '\0';
  return 0;
}

// Turns trailing blanks into NULs and then tries to shorten. A Str4max holding "AB" and three
// blanks gets length 2; a fixed field keeps length 5 with three NULs, as its setLen() refuses.
int Str4::trim() {
  char* p = ptr();
  if (p == nullptr) return error4raise(nullptr, e4parmNull, ext4::str4trim);
  if (const int rc = lockCheck(); rc != 0) {
    error4raise(nullptr, e4lock, ext4::str4trim);
    return rc;
  }
  changed();
  unsigned long n = len();
  while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == '\0')) p[--n] = '\0';
  setLen(n);
  return 0;
}

// Ends the target with a NUL whenever size is above 0 and doesn't pad: "abcdefg" with size 5 gives
// "abcd".
void Str4::ncpy(char* target, unsigned size) {
  if (target == nullptr || size == 0) return;
  unsigned long n = len();
  if (n > size - 1) n = size - 1;
  const char* p = ptr();
  if (p != nullptr) std::memcpy(target, p, n);
  target[p == nullptr ? 0 : n] = '\0';
}

int Str4max::setLen(unsigned long n) {
  if (n > max_) {
    // The maximum of a caller's buffer cannot be raised.
    if (setMax(n) != 0) return -1;
  }
  len_ = n;
  // At n equal to max_ there is no byte left for a terminator, so readers must go by len().
  if (n < max_) p_[n] = '\0';
  return 0;
}

// ---- Field4 ------------------------------------------------------------------

Field4::operator double() {
  if (field == nullptr) {
    error4raise(nullptr, e4parmNull, ext4::str4double);
    return 0.0;
  }
  return f4double(field);
}

int Field4::changed() {
  if (field == nullptr) return error4raise(nullptr, e4corrupt, ext4::field4changed);
  d4changed(field->data, 1);
  // A field given a value can no longer be null.
  if (field->nullCapable) f4setNull(field, 0);
  return 0;
}

int Field4::decimals() const { return field == nullptr ? 0 : f4decimals(field); }

unsigned long Field4::len() { return field == nullptr ? 0 : f4len(field); }

int Field4::lockCheck() {
  if (field == nullptr) return error4raise(nullptr, e4corrupt, ext4::field4lockCheck);
  tessaly::Data4* d = field->data;
  tessaly::Code4* c4 = d->c4;
  if (c4->openShareMode != share4denyNone || c4->assignLockCheck == 0 || d->recNum <= 0) return 0;
  if (d4lockTest(d, d->recNum) == 1) return 0;
  return error4raise(c4, e4lock, ext4::field4lockCheck);
}

char* Field4::ptr() { return field == nullptr ? nullptr : f4ptr(field); }
const char* Field4::ptr() const { return field == nullptr ? nullptr : f4ptr(field); }

namespace {
// A number as fixed-point text with the given decimals, independent of the
// process locale; a value whose text does not fit the buffer gives "*".
void fixedText(char* out, std::size_t size, double value, int decimals) {
  // Holds back one byte, since to_chars writes no terminator. 1e300 has 301 digits before the
  // point and so becomes "*".
  const std::to_chars_result r = std::to_chars(out, out + size - 1, value, std::chars_format::fixed, decimals);
  if (r.ec != std::errc{}) {
    std::strcpy(out, "*");
    return;
  }
  *r.ptr = '\0';
}
}  // namespace

const char* Field4::str() {
  if (field == nullptr) return Str4::str();
  if (text_ == nullptr) {
    text_ = static_cast<char*>(std::calloc(textSize, 1));
    if (text_ == nullptr) return "";
  }
  switch (field4type(field->type).text) {
    case Text4::fixed:
      fixedText(text_, textSize, f4double(field), f4decimals(field));
      return text_;
    case Text4::integer:
      *std::to_chars(text_, text_ + textSize - 1, f4long(field)).ptr = '\0';
      return text_;
    case Text4::currency:
      fixedText(text_, textSize, f4double(field), 2);
      return text_;
    case Text4::dateTime: {
      // Stored as a day number and milliseconds since midnight.
      const char* p = f4ptr(field);
      const long day = static_cast<std::int32_t>(load32le(p));
      const long ms = static_cast<std::int32_t>(load32le(p + 4));
      char date[9];
      date4assign(date, day, 0);
      // 45296789 ms gives 12:34:56; the remaining 789 ms are dropped.
      std::snprintf(text_, textSize, "%.8s %02ld:%02ld:%02ld", date, ms / 3600000, ms / 60000 % 60, ms / 1000 % 60);
      return text_;
    }
    case Text4::bytes:
      // Such types need no conversion: Str4::str() copies the bytes as they are, up to its limit.
      break;
  }
  return Str4::str();
}

}  // namespace obj4
