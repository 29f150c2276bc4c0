// Fields of the current record: lookup, reading and writing by type, blanks,
// null bits and the changed flag.
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>

#include "context/code4.h"
#include "context/coding.h"
#include "context/error4.h"
#include "expr/date4.h"
#include "platform/platform.h"
#include "table/data4.h"

namespace tessaly {
namespace {

Code4* contextOf(const Field4* f) { return f->data->c4; }

// The lock rule of every write into the record buffer.
int lockRule(Field4* f, long extendedCode) {
  Data4* d = f->data;
  Code4* c4 = d->c4;
  // Only a handle on a numbered record is checked, and only while assignLockCheck is on. Any
  // answer but 1 from d4lockTest refuses the write, and the callers ask before they touch the
  // buffer, so a refused write leaves it as it was.
  if (c4->assignLockCheck && d->recNum > 0 && d4lockTest(d, d->recNum) != 1) {
    return error4raise(c4, e4lock, extendedCode);
  }
  return 0;
}

// Marks the record changed and the field not null.
void written(Field4* f) {
  // Called after the bytes are stored. The null bits lie in the same record buffer, so clearing
  // one here goes to disk with the value.
  f->data->recordChanged = 1;
  if (f->nullCapable) f4setNull(f, 0);
}

// Looks up the raw stored type, not the letter f4type reports. The error is raised here, so
// callers only have to return e4parm.
bool refused(Field4* f, const char* types) {
  if (std::strchr(types, f->type) == nullptr) return false;
  error4raise(contextOf(f), e4parm, 80053);
  return true;
}

// Currency: a signed 64-bit count of ten-thousandths.
double currencyValue(const char* p) {
  const auto raw = static_cast<std::int64_t>(load64le(p));
  // Whole units and four decimals, written without the C library's
  // locale-dependent formatting.
  char text[40];
  char* at = text;
  // The negation is done unsigned because the smallest 64-bit value has the magnitude 2^63, which
  // no signed 64-bit integer holds.
  const std::uint64_t magnitude = raw < 0 ? 0ull - static_cast<std::uint64_t>(raw) : static_cast<std::uint64_t>(raw);
  if (raw < 0) *at++ = '-';
  at = std::to_chars(at, text + sizeof text, magnitude / 10000).ptr;
  *at++ = '.';
  const auto frac = static_cast<unsigned>(magnitude % 10000);
  // Taking the digits one by one keeps the leading zeros of the fraction: a raw count of -10045
  // has magnitude / 10000 = 1 and frac = 45, which gives "-1.0045" and not "-1.45".
  for (unsigned unit = 1000; unit > 0; unit /= 10) *at++ = static_cast<char>('0' + frac / unit % 10);
  return c4atod(text, static_cast<unsigned>(at - text));
}

// The ten-thousandths of a value, rounded as a fixed-point text with four
// decimals would be; false when the value is not a number or does not fit
// in 64 bits.
bool currencyUnits(double value, std::int64_t* units) {
  // 2^63 ten-thousandths: every value below it in magnitude fits.
  constexpr double limit = 922337203685477.5808;
  // Written as a negated comparison so that a NaN, for which every comparison is false, is turned
  // away along with infinities and values that are too large.
  if (!(std::fabs(value) < limit)) return false;
  char text[64];
  const std::to_chars_result r = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 4);
  if (r.ec != std::errc{}) return false;
  bool negative = false;
  std::uint64_t magnitude = 0;
  // The decimal point is skipped, so the digits run together into ten-thousandths: 1.5 is
  // formatted as "1.5000" and read back as 15000. The magnitude stays unsigned so that the limit
  // check below can still see 2^63.
  for (const char* s = text; s < r.ptr; ++s) {
    if (*s == '-') negative = true;
    if (*s >= '0' && *s <= '9') magnitude = magnitude * 10 + static_cast<unsigned>(*s - '0');
  }
  // Rounding to four decimals can reach 2^63 itself, one past the largest.
  if (magnitude > (negative ? 0x8000000000000000ull : 0x7FFFFFFFFFFFFFFFull)) return false;
  *units = negative ? static_cast<std::int64_t>(0ull - magnitude) : static_cast<std::int64_t>(magnitude);
  return true;
}

// A double truncated toward zero, when it fits the range [low, high].
bool truncatedFits(double value, double low, double high, long* out) {
  // The range is tested after truncation, so a fraction beyond the limit does no harm: with a high
  // of 2147483647, the value 2147483647.9 is accepted as 2147483647.
  const double t = std::trunc(value);
  if (!(t >= low && t <= high)) return false;  // NaN fails both
  *out = static_cast<long>(t);
  return true;
}

}  // namespace

// Changes one bit of the record buffer and nothing else: it takes no part in the lock rule and
// leaves recordChanged alone, so the caller sees to both. A field that cannot be null, or a table
// without a null flags field, is silently left as it is.
void f4setNull(Field4* f, int isNull) {
  Data4* d = f->data;
  if (!f->nullCapable || d->nullFlags == nullptr) return;
  auto* flags = reinterpret_cast<unsigned char*>(d->record + d->nullFlags->offset);
  // Bits are counted from the low end of each byte: nullBit 10 is byte 1, mask 4.
  const unsigned byte = f->nullBit / 8u;
  // A bit number past the end of the flags field would change bytes that belong to something else
  // in the record.
  if (byte >= d->nullFlags->len) return;
  const auto mask = static_cast<unsigned char>(1u << (f->nullBit % 8u));
  if (isNull) {
    flags[byte] |= mask;
  } else {
    flags[byte] &= static_cast<unsigned char>(~mask);
  }
}

// Returns the 1-based position. The name is matched on an upper-cased copy without its trailing
// blanks, so the caller's text stays untouched and its case does not matter as long as the table's
// own names are in upper case.
int d4fieldNumber(Data4* d, const char* name) {
  if (d == nullptr || name == nullptr) return error4raise(nullptr, e4parmNull, 90298);
  Code4* c4 = d->c4;
  if (c4->currentError < 0) return -1;
  char work[256];
  std::size_t n = 0;
  // Leaves room for the terminator; a name longer than 255 bytes is cut there before it is
  // compared.
  while (n < sizeof work - 1 && name[n] != '\0') {
    work[n] = name[n];
    n++;
  }
  work[n] = '\0';
  while (n > 0 && work[n - 1] == ' ') work[--n] = '\0';
  os::upperString(work);
  // The search stops at d4numFields, so an entry of the field array beyond that count is not found
  // by name. d4fieldJ applies the same limit to numbers.
  const int visible = d4numFields(d);
  for (int i = 0; i < visible; i++) {
    if (std::strcmp(d->fields[i].name, work) == 0) return i + 1;
  }
  if (c4->fieldNameErrorReport) return error4raiseText(c4, e4fieldName, 90298, name);
  return e4fieldName;
}

Field4* d4field(Data4* d, const char* name) {
  if (d == nullptr) {
    error4raise(nullptr, e4parmNull, 90296);
    return nullptr;
  }
  // A null name is reported by d4fieldNumber. Every result that is not above 0, error or plain
  // miss, becomes a null pointer here. The pointer returned leads into the handle's own field
  // array and is not the caller's to free.
  const int n = d4fieldNumber(d, name);
  return n > 0 ? &d->fields[n - 1] : nullptr;
}

Field4* d4fieldJ(Data4* d, int number) {
  if (d == nullptr) {
    error4raise(nullptr, e4parmNull, 90297);
    return nullptr;
  }
  if (d->c4->currentError < 0) return nullptr;
  if (number < 1 || number > d4numFields(d)) {
    error4raise(d->c4, e4parm, 90297);
    return nullptr;
  }
  return &d->fields[number - 1];
}

int f4number(const Field4* f) {
  if (f == nullptr) return error4raise(nullptr, e4parmNull, 90055);
  // Pointer arithmetic against the handle's field array: the argument must be an element of that
  // array, since a copy of a Field4 held elsewhere would give a meaningless number.
  return static_cast<int>(f - f->data->fields) + 1;
}

char* f4ptr(const Field4* f) {
  if (f == nullptr) {
    error4raise(nullptr, e4parmNull, 90050);
    return nullptr;
  }
  // Points straight into the live record buffer: there is no terminator after the field, and a
  // move of the handle replaces the bytes. Writing through the pointer passes by the lock rule,
  // the changed flag and the null bit, which the f4assign functions take care of.
  return f->data->record + f->offset;
}

unsigned f4len(const Field4* f) {
  if (f == nullptr) {
    error4raise(nullptr, e4parmNull, 90051);
    return 0;
  }
  return f->len;
}

int f4decimals(const Field4* f) {
  if (f == nullptr) return error4raise(nullptr, e4parmNull, 90052);
  return f->dec;
}

const char* f4name(const Field4* f) {
  if (f == nullptr) {
    error4raise(nullptr, e4parmNull, 90056);
    return nullptr;
  }
  return f->name;
}

int f4type(const Field4* f) {
  if (f == nullptr) return error4raise(nullptr, e4parmNull, 90053);
  // Any non-zero binary mark turns 'C' into 'Z', but a memo becomes 'X' only when the mark is
  // exactly 1. The type switches of f4double and f4long work on these reported letters, those of
  // the assign functions on the raw type.
  if (f->type == 'C' && f->binary) return 'Z';
  if (f->type == 'F') return 'N';
  if (f->type == 'M' && f->binary == 1) return 'X';
  return f->type;
}

int f4null(const Field4* f) {
  if (f == nullptr) return error4raise(nullptr, e4parmNull, 90054);
  const Data4* d = f->data;
  if (!f->nullCapable || d->nullFlags == nullptr) return 0;
  const auto* flags = reinterpret_cast<const unsigned char*>(d->record + d->nullFlags->offset);
  const unsigned byte = f->nullBit / 8u;
  if (byte >= d->nullFlags->len) return 0;
  return (flags[byte] >> (f->nullBit % 8u)) & 1u;
}

double f4double(Field4* f) {
  if (f == nullptr) {
    error4raise(nullptr, e4parmNull, 90048);
    return 0.0;
  }
  if (contextOf(f)->currentError < 0) return 0.0;
  const char* p = f4ptr(f);
  const int type = f4type(f);
  switch (type) {
    case 'B': return loadDoubleLe(p);
    case 'D': return static_cast<double>(date4dayNumber(p));
    case 'G': case 'M': case 'X':
      // A memo reference four bytes wide is a binary block number; any other width holds it as
      // digits.
      if (f->len == 4) return static_cast<double>(load32le(p));
      return c4atod(p, f->len);
    // The cast to a signed 32-bit type comes before the widening, so four bytes of 0xFF read as -1
    // and not as 4294967295.
    case 'I': case 'P': return static_cast<double>(static_cast<std::int32_t>(load32le(p)));
    case 'Q': case 'R': return static_cast<double>(static_cast<std::int16_t>(load16le(p)));
    case 'Y': return currencyValue(p);
    case '0': case 'L': case 'T':
      error4raise(contextOf(f), e4parm, 80053);
      return 0.0;
    default: return c4atod(p, f->len);
  }
}

long f4long(Field4* f) {
  if (f == nullptr) {
    error4raise(nullptr, e4parmNull, 90049);
    return 0;
  }
  if (contextOf(f)->currentError < 0) return 0;
  const char* p = f4ptr(f);
  switch (f4type(f)) {
    case 'B': {
      // Beyond the range of long the value is clamped, as integer text that
      // does not fit reads; a NaN reads as 0.
      const double v = loadDoubleLe(p);
      long out = 0;
      // Where long has 64 bits, LONG_MAX turned into a double rounds up to 2^63, which a long
      // cannot hold. The next double below it is therefore the highest value accepted; whatever
      // lies above is clamped by the return that follows.
      if (truncatedFits(v, static_cast<double>(LONG_MIN), std::nextafter(static_cast<double>(LONG_MAX), 0.0), &out)) {
        return out;
      }
      return std::isnan(v) ? 0 : (v < 0 ? LONG_MIN : LONG_MAX);
    }
    case 'I': case 'P': return static_cast<std::int32_t>(load32le(p));
    case 'Q': case 'R': return static_cast<std::int16_t>(load16le(p));
    // Integer division drops the four decimals toward zero: 19999 ten-thousandths read as 1, and
    // -19999 as -1.
    case 'Y': return static_cast<long>(static_cast<std::int64_t>(load64le(p)) / 10000);
    // Dates and memo references are refused here, although f4double does give a number for them.
    case '0': case 'D': case 'G': case 'L': case 'M': case 'T': case 'X':
      error4raise(contextOf(f), e4parm, 80053);
      return 0;
    default: return c4atol(p, f->len);
  }
}

// The record is a parameter, so a record image other than the handle's current buffer can be
// blanked as well. Neither the changed flag nor the null bit is touched; f4blank adds those
// through written.
void f4blankBytes(const Field4* f, char* record) {
  char* p = record + f->offset;
  if (f->type == '2' && f->len >= 6) {
    store16le(p, 1899);
    store16le(p + 2, 12);
    store16le(p + 4, 30);
    return;
  }
  const bool vfp = dfile4isVfp(f->data->dataFile);
  // Zero bytes are used only when the table is of the VFP kind and the field's binary mark is
  // exactly 1; every other field is filled with spaces.
  std::memset(p, (vfp && f->binary == 1) ? 0 : ' ', f->len);
}

int f4blank(Field4* f) {
  if (f == nullptr) return error4raise(nullptr, e4parmNull, 90021);
  if (contextOf(f)->currentError < 0) return -1;
  if (int rc = lockRule(f, 90021); rc != 0) return rc;
  f4blankBytes(f, f->data->record);
  written(f);
  return 0;
}

int f4assignN(Field4* f, const char* bytes, unsigned length) {
  if (f == nullptr || (bytes == nullptr && length != 0)) return error4raise(nullptr, e4parmNull, 90047);
  if (contextOf(f)->currentError < 0) return -1;
  if (int rc = lockRule(f, 90047); rc != 0) return rc;
  char* p = f4ptr(f);
  // Bytes are stored as given, without conversion to the field's type. A shorter value is laid
  // over a blanked field, so nothing of the old value remains behind it: "ab" in a space-filled
  // field of five is followed by three spaces. A longer value is cut at the field's length.
  if (f->len >= length) {
    f4blankBytes(f, f->data->record);
    std::memcpy(p, bytes, length);
  } else {
    std::memcpy(p, bytes, f->len);
  }
  written(f);
  return 0;
}

int f4assignDouble(Field4* f, double value) {
  if (f == nullptr) return error4raise(nullptr, e4parmNull, 90017);
  if (contextOf(f)->currentError < 0) return -1;
  if (refused(f, "01234LOPQRTW")) return e4parm;
  if (int rc = lockRule(f, 90017); rc != 0) return rc;
  char* p = f4ptr(f);
  switch (f->type) {
    case 'B': storeDoubleLe(p, value); break;
    case 'D': {
      // Day numbers are 32-bit; a value beyond them has no stored form.
      long day = 0;
      // An overflow returns before a byte is stored and before written is called, so the old value
      // and the changed flag stay as they were. It is only returned, not raised, so the context is
      // not put into an error state here.
      if (!truncatedFits(value, INT32_MIN, INT32_MAX, &day)) return e4overflow;
      date4assign(p, day, 0);
      break;
    }
    case 'I': {
      long v = 0;
      if (!truncatedFits(value, INT32_MIN, INT32_MAX, &v)) return e4overflow;
      store32le(p, static_cast<std::uint32_t>(static_cast<std::int32_t>(v)));
      break;
    }
    case 'Y': {
      std::int64_t units = 0;
      if (!currencyUnits(value, &units)) return e4overflow;
      store64le(p, static_cast<std::uint64_t>(units));
      break;
    }
    default: {
      // The text is formatted directly into the record buffer, so the record counts as changed
      // whatever c4dtoa45 reports; its result still reaches the caller.
      const int rc = c4dtoa45(value, p, f->len, f->dec);
      written(f);
      return rc;
    }
  }
  written(f);
  return 0;
}

int f4assignLong(Field4* f, long value) {
  if (f == nullptr) return error4raise(nullptr, e4parmNull, 90029);
  if (contextOf(f)->currentError < 0) return -1;
  // Types 'P', 'Q' and 'R', which f4assignDouble refuses, are taken here and stored in binary
  // after a range check.
  if (refused(f, "0LT")) return e4parm;
  if (int rc = lockRule(f, 90029); rc != 0) return rc;
  // A text field with decimals needs f->dec for its formatting, which only the double path passes
  // on; 'B' is stored as a double anyway.
  if (f->type == 'B' || ((f->type == 'N' || f->type == 'F' || f->type == 'C') && f->dec > 0)) {
    return f4assignDouble(f, static_cast<double>(value));
  }
  char* p = f4ptr(f);
  switch (f->type) {
    case 'D':
      // Matters where long has 64 bits; with a 32-bit long the test cannot fail.
      if (value < INT32_MIN || value > INT32_MAX) return e4overflow;
      date4assign(p, value, 0);
      break;
    case 'I': case 'P':
      if (value < INT32_MIN || value > INT32_MAX) return e4overflow;
      store32le(p, static_cast<std::uint32_t>(static_cast<std::int32_t>(value)));
      break;
    case 'Q': case 'R':
      if (value < INT16_MIN || value > INT16_MAX) return e4overflow;
      store16le(p, static_cast<std::uint16_t>(static_cast<std::int16_t>(value)));
      break;
    case 'G': case 'M': case 'X':
      if (f->len == 4) {
        // A memo block number: unsigned 32-bit.
        if (value < 0 || static_cast<unsigned long>(value) > UINT32_MAX) return e4overflow;
        store32le(p, static_cast<std::uint32_t>(value));
        break;
      }
      c4ltoa45(value, p, f->len);
      break;
    default: c4ltoa45(value, p, f->len); break;
  }
  written(f);
  return 0;
}

int d4blank(Data4* d) {
  if (d == nullptr) return error4raise(nullptr, e4parmNull, 90258);
  Code4* c4 = d->c4;
  if (c4->currentError < 0) return -1;
  if (c4->assignLockCheck && d->recNum > 0 && d4lockTest(d, d->recNum) != 1) return error4raise(c4, e4lock, 90258);
  // Copies the whole record width rather than field by field, so the null bits and any bytes
  // outside the fields also come from the blank record.
  std::memcpy(d->record, d->recordBlank, d->dataFile->recWidth);
  d->recordChanged = 1;
  return 0;
}

// A flag above 0 sets the mark, 0 clears it and a negative one only asks; the earlier state is
// returned each time. Clearing it gives up the buffered change, because the moves write back only
// a record that is marked.
int d4changed(Data4* d, int flag) {
  if (d == nullptr) return error4raise(nullptr, e4parmNull, 90299);
  Code4* c4 = d->c4;
  if (c4->currentError < 0) return -1;
  const int previous = d->recordChanged;
  if (flag > 0) {
    // Only setting the mark needs the lock, since it announces a write; clearing or asking does
    // not.
    if (c4->assignLockCheck && d->recNum > 0 && d4lockTest(d, d->recNum) != 1) {
      return error4raise(c4, e4lock, 90299);
    }
    d->recordChanged = 1;
  } else if (flag == 0) {
    d->recordChanged = 0;
  }
  return previous;
}

}  // namespace tessaly
