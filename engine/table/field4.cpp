// Fields of the current record: lookup, reading and writing by type, blanks,
// null bits and the changed flag.
#include <cmath>
#include <cstdio>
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
  if (c4->assignLockCheck && d->recNum > 0 && d4lockTest(d, d->recNum) != 1) {
    return error4raise(c4, e4lock, extendedCode);
  }
  return 0;
}

// Marks the record changed and the field not null.
void written(Field4* f) {
  f->data->recordChanged = 1;
  if (f->nullCapable) f4setNull(f, 0);
}

bool refused(Field4* f, const char* types) {
  if (std::strchr(types, f->type) == nullptr) return false;
  error4raise(contextOf(f), e4parm, 80053);
  return true;
}

// Currency: a signed 64-bit count of ten-thousandths.
double currencyValue(const char* p) {
  const auto raw = static_cast<std::int64_t>(load64le(p));
  char text[40];
  const std::int64_t whole = raw / 10000;
  const std::int64_t frac = raw % 10000;
  std::snprintf(text, sizeof text, "%s%lld.%04lld", (raw < 0 && whole == 0) ? "-" : "", static_cast<long long>(whole),
                static_cast<long long>(frac < 0 ? -frac : frac));
  return c4atod(text, static_cast<unsigned>(std::strlen(text)));
}

void assignCurrency(char* p, double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.4f", value);
  // Read the text back as ten-thousandths without going through a double.
  const char* s = text;
  bool negative = false;
  if (*s == '-') {
    negative = true;
    s++;
  }
  // "%.4f" always writes four decimals, so the digits are the units.
  std::int64_t units = 0;
  for (; *s; ++s) {
    if (*s >= '0' && *s <= '9') units = units * 10 + (*s - '0');
  }
  store64le(p, static_cast<std::uint64_t>(negative ? -units : units));
}

}  // namespace

void f4setNull(Field4* f, int isNull) {
  Data4* d = f->data;
  if (!f->nullCapable || d->nullFlags == nullptr) return;
  auto* flags = reinterpret_cast<unsigned char*>(d->record + d->nullFlags->offset);
  const unsigned byte = f->nullBit / 8u;
  if (byte >= d->nullFlags->len) return;
  const auto mask = static_cast<unsigned char>(1u << (f->nullBit % 8u));
  if (isNull) {
    flags[byte] |= mask;
  } else {
    flags[byte] &= static_cast<unsigned char>(~mask);
  }
}

int d4fieldNumber(Data4* d, const char* name) {
  if (d == nullptr || name == nullptr) return error4raise(nullptr, e4parmNull, 90298);
  Code4* c4 = d->c4;
  if (c4->currentError < 0) return -1;
  char work[256];
  std::size_t n = 0;
  while (n < sizeof work - 1 && name[n] != '\0') {
    work[n] = name[n];
    n++;
  }
  work[n] = '\0';
  while (n > 0 && work[n - 1] == ' ') work[--n] = '\0';
  os::upperString(work);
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

int f4number(const Field4* f) { return static_cast<int>(f - f->data->fields) + 1; }
char* f4ptr(const Field4* f) { return f->data->record + f->offset; }
unsigned f4len(const Field4* f) { return f->len; }
int f4decimals(const Field4* f) { return f->dec; }
const char* f4name(const Field4* f) { return f->name; }

int f4type(const Field4* f) {
  if (f->type == 'C' && f->binary) return 'Z';
  if (f->type == 'F') return 'N';
  if (f->type == 'M' && f->binary == 1) return 'X';
  return f->type;
}

int f4null(const Field4* f) {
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
      if (f->len == 4) return static_cast<double>(load32le(p));
      return c4atod(p, f->len);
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
    case 'B': return static_cast<long>(std::trunc(loadDoubleLe(p)));
    case 'I': case 'P': return static_cast<std::int32_t>(load32le(p));
    case 'Q': case 'R': return static_cast<std::int16_t>(load16le(p));
    case 'Y': return static_cast<long>(static_cast<std::int64_t>(load64le(p)) / 10000);
    case '0': case 'D': case 'G': case 'L': case 'M': case 'T': case 'X':
      error4raise(contextOf(f), e4parm, 80053);
      return 0;
    default: return c4atol(p, f->len);
  }
}

void f4blankBytes(const Field4* f, char* record) {
  char* p = record + f->offset;
  if (f->type == '2' && f->len >= 6) {
    store16le(p, 1899);
    store16le(p + 2, 12);
    store16le(p + 4, 30);
    return;
  }
  const bool vfp = dfile4isVfp(f->data->dataFile);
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
  int rc = 0;
  switch (f->type) {
    case 'B': storeDoubleLe(p, value); break;
    case 'D': date4assign(p, static_cast<long>(std::trunc(value)), 0); break;
    case 'I': store32le(p, static_cast<std::uint32_t>(static_cast<std::int32_t>(std::trunc(value)))); break;
    case 'Y': assignCurrency(p, value); break;
    default: rc = c4dtoa45(value, p, f->len, f->dec); break;
  }
  written(f);
  return rc;
}

int f4assignLong(Field4* f, long value) {
  if (f == nullptr) return error4raise(nullptr, e4parmNull, 90029);
  if (contextOf(f)->currentError < 0) return -1;
  if (refused(f, "0LT")) return e4parm;
  if (int rc = lockRule(f, 90029); rc != 0) return rc;
  if (f->type == 'B' || ((f->type == 'N' || f->type == 'F' || f->type == 'C') && f->dec > 0)) {
    return f4assignDouble(f, static_cast<double>(value));
  }
  char* p = f4ptr(f);
  switch (f->type) {
    case 'D': date4assign(p, value, 0); break;
    case 'I': case 'P': store32le(p, static_cast<std::uint32_t>(static_cast<std::int32_t>(value))); break;
    case 'Q': case 'R': store16le(p, static_cast<std::uint16_t>(static_cast<std::int16_t>(value))); break;
    case 'G': case 'M': case 'X':
      if (f->len == 4) {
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
  std::memcpy(d->record, d->recordBlank, d->dataFile->recWidth);
  d->recordChanged = 1;
  return 0;
}

int d4changed(Data4* d, int flag) {
  if (d == nullptr) return error4raise(nullptr, e4parmNull, 90299);
  Code4* c4 = d->c4;
  if (c4->currentError < 0) return -1;
  const int previous = d->recordChanged;
  if (flag > 0) {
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
