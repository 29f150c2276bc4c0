// The handlers of the function table. Each works on the evaluation state:
// operands are the value pointers below the stack top (first operand
// deepest); the result goes to the entry's place in the work buffer.
#include <array>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "context/code4.h"
#include "format/coding.h"
#include "expr/expr4state.h"
#include "expr/key4.h"
#include "memo/memo4.h"
#include "platform/platform.h"
#include "record/data4.h"
#include "values/collate4.h"
#include "values/date4.h"

namespace tessaly {

// The one evaluation state that the handlers below share: current entry, expression, work buffer,
// constants and operand stack. Being a single global, it can serve one evaluation at a time.
Expr4state e4state;

namespace {

Expr4state& S = e4state;

const Expr4item& item() { return *S.cur; }
// This place may overlap an operand's bytes, so a handler must have read its operands, or move
// them with memmove, before it writes here.
char* result() { return S.buf + S.cur->resultPos; }
int index() { return static_cast<int>(S.cur - S.expr->info); }
// The record the current entry reads: the evaluation's own (Expr4::record)
// or another table's handle's.
const char* recordOf() { return *static_cast<const char* const*>(S.cur->ref); }
// Handlers run only inside expr4execute, which holds the evaluation lock.
void push(char* v) {
  assert(S.expr != nullptr);
  assert(S.top < expr4valuesMax);
  S.stack[S.top++] = v;
}
// Operand k (0 first) of the current entry's n.
char* operand(int k, int n) {
  assert(S.top >= n);
  return S.stack[S.top - n + k];
}
// Replaces the n operands by the result.
void finish(int n, char* r) {
  assert(S.expr != nullptr && S.top >= n);
  S.top -= n;
  S.stack[S.top++] = r;
}
// The entry that closes the last parameter, and the one before its sub-expression.
const Expr4item& lastParam() { return S.expr->info[index() - 1]; }

double getD(const char* p) { return loadDoubleLe(p); }
void putD(char* p, double v) { storeDoubleLe(p, v); }
// Logical values are held as 32-bit integers in the machine's own byte order, unlike doubles,
// which go through little-endian bytes. memcpy asks no alignment of p.
int getL(const char* p) {
  std::int32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
void putL(char* p, int v) {
  const std::int32_t w = v;
  std::memcpy(p, &w, sizeof w);
}

// Decimal text (at most 49 characters) to a double.
double textToDouble(const char* text, int len) {
  char buf[50];
  if (len > 49) len = 49;
  if (len < 0) len = 0;
  std::memcpy(buf, text, static_cast<std::size_t>(len));
  buf[len] = '\0';
  return std::strtod(buf, nullptr);
}
// len must be at most 7, since it is not clamped as in textToDouble; dayPart's callers pass 2 or
// 4. Blank text holds no digits and gives 0.
long textToLong(const char* text, int len) {
  char buf[8];
  std::memcpy(buf, text, static_cast<std::size_t>(len));
  buf[len] = '\0';
  return std::strtol(buf, nullptr, 10);
}

// A double truncated toward zero, within the range of a 64-bit integer.
std::int64_t truncated(double v) {
  // The test is negated so that NaN fails it too. Converting NaN or a value beyond 64 bits to an
  // integer is undefined, and 9.2e18 lies just inside the limit of about 9.223e18.
  if (!(v > -9.2e18 && v < 9.2e18)) return 0;
  return static_cast<std::int64_t>(std::trunc(v));
}

// Makes the operand sit at the result place (in-place handlers).
char* inPlace(char* op, int len) {
  char* r = result();
  if (op != r && len > 0) std::memmove(r, op, static_cast<std::size_t>(len));
  return r;
}

void logical(int n, int v) {
  char* r = result();
  putL(r, v);
  finish(n, r);
}

std::int64_t currencyOf(const char* p) { return static_cast<std::int64_t>(load64le(p)); }
int compareCurrency(const char* a, const char* b) {
  const std::int64_t x = currencyOf(a), y = currencyOf(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}
// Two signed little-endian 32-bit halves: the first decides, and the second counts only when the
// first ones are equal.
int compareDateTime(const char* a, const char* b) {
  const auto da = static_cast<std::int32_t>(load32le(a)), db = static_cast<std::int32_t>(load32le(b));
  if (da != db) return da < db ? -1 : 1;
  const auto ma = static_cast<std::int32_t>(load32le(a + 4)), mb = static_cast<std::int32_t>(load32le(b + 4));
  return ma < mb ? -1 : (ma > mb ? 1 : 0);
}
// String comparison over the comparison length, the tie result deciding equal prefixes.
int stringGreater() {
  // detail is the comparison length, and bytes are compared as unsigned values. When all are equal
  // the answer stored in ref is returned, so a difference in operand length must already be
  // settled there.
  const int c = std::memcmp(operand(0, 2), operand(1, 2), static_cast<std::size_t>(item().detail));
  if (c != 0) return c > 0 ? 1 : 0;
  return static_cast<int>(reinterpret_cast<std::intptr_t>(item().ref));
}
// greaterEqStr negates this, so the tie result in its entry must answer "less", not "greater or
// equal". lessEqStr relies on stringGreater in the same way.
int stringLess() {
  const int c = std::memcmp(operand(0, 2), operand(1, 2), static_cast<std::size_t>(item().detail));
  if (c != 0) return c < 0 ? 1 : 0;
  return static_cast<int>(reinterpret_cast<std::intptr_t>(item().ref));
}

// Concatenation with the first operand's trailing fill bytes moved to the end.
void closeUp(char fill) {
  const int a = item().detail;
  const int len = item().len;
  const int b = len - a;
  char* r = inPlace(operand(0, 2), a);
  char* second = operand(1, 2);
  if (second != r + a && b > 0) std::memmove(r + a, second, static_cast<std::size_t>(b));
  // With a 5 and b 3, "AB   " and "XYZ" lie as "AB   XYZ"; last stops at 1, the second part moves
  // to offset 2 and three fill bytes follow: "ABXYZ   ". A first operand of fill alone leaves last
  // at -1, and the second part then starts the result.
  int last = a - 1;
  while (last >= 0 && r[last] == fill) last--;
  if (last < a - 1) {
    if (b > 0) std::memmove(r + last + 1, r + a, static_cast<std::size_t>(b));
    std::memset(r + last + 1 + b, fill, static_cast<std::size_t>(a - 1 - last));
  }
  finish(2, r);
}

// Writes v with `len` characters and `dec` decimals, right-justified;
// '*' characters when it does not fit.
void strFormat(double v, char* out, int len, int dec) {
  if (len <= 0) return;
  if (dec > 15) dec = 15;
  if (dec > len - 1) dec = len - 1;
  if (dec < 0) dec = 0;
  char text[400];
  int n = -1;
  // NaN, infinity and magnitudes from 1e300 up leave n at -1 and end as '*'. Below that, at most
  // 300 digits, a sign, a point and 15 decimals fit in text.
  if (std::isfinite(v) && std::fabs(v) < 1e300) n = std::snprintf(text, sizeof text, "%.*f", dec, v);
  if (n > 0 && text[0] == '-') {
    // A value that rounds to zero has no sign.
    bool zero = true;
    for (int i = 1; i < n; i++)
      if (text[i] >= '1' && text[i] <= '9') zero = false;
    if (zero) {
      // Moves n bytes, the NUL included: with 2 decimals, -0.004 prints as "-0.00" and becomes
      // "0.00", which also needs one place less in the field.
      std::memmove(text, text + 1, static_cast<std::size_t>(n));
      n--;
    }
  }
  if (n < 0 || n > len) {
    std::memset(out, '*', static_cast<std::size_t>(len));
    return;
  }
  std::memset(out, ' ', static_cast<std::size_t>(len - n));
  std::memcpy(out + (len - n), text, static_cast<std::size_t>(n));
}

// stored is eight characters of year, month and day: from 4 and count 2 of "20240315" give 3. The
// number is taken before the result is written, as stored may be the operand itself.
void dayPart(const char* stored, int from, int count) {
  char* r = result();
  putD(r, static_cast<double>(textToLong(stored + from, count)));
  finish(1, r);
}

// Key bytes of an operand of the given type, written at r (may be the operand's place).
void encode(char type, char* r, const char* op, int opLen) {
  // Key bytes are built here first, because r and op may be the same place and a conversion
  // writing straight to r could overwrite bytes it has yet to read.
  unsigned char tmp[16];
  switch (type) {
    case '1':
      key4::fromInt64(tmp, static_cast<std::int64_t>(load64le(op)));
      std::memcpy(r, tmp, 8);
      break;
    case 'Y':
      key4::fromInt64(tmp, currencyOf(op));
      std::memcpy(r, tmp, 8);
      break;
    case '2':
    case '3':
      key4::fromShorts(tmp, op, 3);
      std::memcpy(r, tmp, 6);
      break;
    case '4':
      key4::fromShorts(tmp, op, 7);
      tmp[14] = tmp[15] = 0;
      std::memcpy(r, tmp, 16);
      break;
    case 'T':
      key4::fromDouble(tmp, key4::dateTimeValue(op));
      std::memcpy(r, tmp, 8);
      break;
    case 'I':
      key4::fromInt32(r, static_cast<std::int32_t>(load32le(op)));
      break;
    case 'P':
      key4::fromUint32(r, load32le(op));
      break;
    case 'Q':
      // The cast to a signed 16-bit value keeps the sign: 0xFFFF is widened as -1 here, but as
      // 65535 under 'R'.
      key4::fromInt32(r, static_cast<std::int16_t>(load16le(op)));
      break;
    case 'R':
      key4::fromUint32(r, load16le(op));
      break;
    case 'n':
      key4::fromDouble(tmp, getD(op));
      std::memcpy(r, tmp, 8);
      break;
    case 'L':
      r[0] = getL(op) != 0 ? '1' : '0';
      break;
    case 'N': {
      if (op != r) std::memmove(r, op, static_cast<std::size_t>(opLen));
      bool negative = false;
      // Leading blanks and the minus sign become '0'. For a negative number each character c then
      // becomes 92 - c, so '0' to '9' turn into ',' down to '#': greater magnitudes sort lower,
      // and all of them sort below '0'. The point, 46, maps to itself. " -12" becomes "0012" and
      // then ",,+*".
      for (int i = 0; i < opLen && (r[i] == ' ' || r[i] == '-'); i++) {
        if (r[i] == '-') negative = true;
        r[i] = '0';
      }
      if (negative)
        for (int i = 0; i < opLen; i++) r[i] = static_cast<char>(92 - r[i]);
      break;
    }
    case 'W':
    case 'O': {
      if (op != r) std::memmove(r, op, static_cast<std::size_t>(opLen));
      // Swaps each code unit from low byte first to high byte first, so that a plain byte
      // comparison of keys orders them by unit value. An odd last byte stays where it is.
      for (int i = 0; i + 1 < opLen; i += 2) {
        const char lo = r[i];
        r[i] = r[i + 1];
        r[i + 1] = lo;
      }
      break;
    }
    case 'd': {
      char text[8];
      date4assign(text, static_cast<long>(truncated(getD(op))), 0);
      std::memcpy(r, text, 8);
      break;
    }
    default:  // C and D: the bytes themselves
      if (op != r && opLen > 0) std::memmove(r, op, static_cast<std::size_t>(opLen));
      break;
  }
}

// Trailing blanks and zero bytes become zero bytes.
void trimBytes(char* r, int len) {
  for (int i = len - 1; i >= 0 && (r[i] == ' ' || r[i] == '\0'); i--) r[i] = '\0';
}
// Leading blanks and zero bytes go; the freed tail becomes zero bytes.
void ltrimBytes(char* r, int len) {
  int skip = 0;
  while (skip < len && (r[skip] == ' ' || r[skip] == '\0')) skip++;
  if (skip > 0) {
    std::memmove(r, r + skip, static_cast<std::size_t>(len - skip));
    std::memset(r + len - skip, 0, static_cast<std::size_t>(skip));
  }
}

bool allBlank(const char* p, int len) {
  for (int i = 0; i < len; i++)
    if (p[i] != ' ' && p[i] != '\0') return false;
  return true;
}

}  // namespace

namespace e4 {

// The field's bytes are the value: operands that are changed in place are
// copies (fieldCopy), so the record is never written through the pointer.
void fieldRef() { push(const_cast<char*>(recordOf() + item().detail)); }

void fieldCopy() {
  char* r = result();
  std::memcpy(r, recordOf() + item().detail, static_cast<std::size_t>(item().len));
  push(r);
}

void fieldLog() {
  const char c = recordOf()[item().detail];
  char* r = result();
  putL(r, c == 'T' || c == 't' || c == 'Y' || c == 'y');
  push(r);
}

void fieldDateDoub() {
  char* r = result();
  putD(r, static_cast<double>(date4dayNumber(recordOf() + item().detail)));
  push(r);
}

void fieldNumDoub() {
  char* r = result();
  // The field's own length is used, as the entry's len describes the result and not the text.
  putD(r, textToDouble(recordOf() + item().detail, item().fieldPtr->len));
  push(r);
}

void fieldIntDoub() {
  char* r = result();
  putD(r, static_cast<double>(static_cast<std::int32_t>(load32le(recordOf() + item().detail))));
  push(r);
}

void fieldCurrencyDoub() {
  // Through decimal text with four decimals, so the double is the nearest one.
  const std::int64_t v = currencyOf(recordOf() + item().detail);
  // Taking the magnitude in unsigned arithmetic also works for the lowest 64-bit value. The stored
  // integer counts ten-thousandths: -12345 gives the text "-1.2345".
  const std::uint64_t magnitude = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  char text[32];
  std::snprintf(text, sizeof text, "%s%llu.%04llu", v < 0 ? "-" : "",
                static_cast<unsigned long long>(magnitude / 10000), static_cast<unsigned long long>(magnitude % 10000));
  char* r = result();
  putD(r, std::strtod(text, nullptr));
  push(r);
}

void fieldMemo() {
  char* r = result();
  const int len = item().len;
  Field4* f = item().fieldPtr;
  Code4* c4 = S.expr->c4;
  // Zeroed first, so that a memo shorter than len ends in zero bytes and one that cannot be read
  // gives zeros throughout. A longer memo is cut to len.
  std::memset(r, 0, static_cast<std::size_t>(len));
  const std::uint32_t mlen = f4memoLen(f);
  const char* m = c4->currentError < 0 ? nullptr : f4memoPtr(f);
  if (m != nullptr && c4->currentError >= 0) {
    const std::uint32_t n = mlen < static_cast<std::uint32_t>(len) ? mlen : static_cast<std::uint32_t>(len);
    std::memcpy(r, m, n);
  }
  push(r);
}

void constant() {
  char* r = result();
  // The constant is copied so that in-place handlers such as trim change the work buffer and not
  // the constants area.
  std::memcpy(r, S.constants + item().detail, static_cast<std::size_t>(item().len));
  push(r);
}

void trueValue() {
  char* r = result();
  putL(r, 1);
  push(r);
}
void falseValue() {
  char* r = result();
  putL(r, 0);
  push(r);
}

void notOp() { logical(1, getL(operand(0, 1)) == 0); }

void orOp() {
  const int n = item().numParms;
  int v = 0;
  // The operands have all been evaluated already, so there is no short circuit: each is looked at,
  // and then all n are replaced by one result.
  for (int k = 0; k < n; k++)
    if (getL(operand(k, n)) != 0) v = 1;
  logical(n, v);
}

void andOp() {
  const int n = item().numParms;
  int v = 1;
  for (int k = 0; k < n; k++)
    if (getL(operand(k, n)) == 0) v = 0;
  logical(n, v);
}

void concat() {
  // detail is the length of the first operand, and the rest of len belongs to the second. The
  // first is put in place before the second is moved up behind it.
  const int a = item().detail;
  const int b = item().len - a;
  char* r = inPlace(operand(0, 2), a);
  char* second = operand(1, 2);
  if (second != r + a && b > 0) std::memmove(r + a, second, static_cast<std::size_t>(b));
  finish(2, r);
}

void concatO() { concat(); }
void concatTrim() { closeUp('\0'); }
void subStr() { closeUp(' '); }

void addDoub() {
  const double v = getD(operand(0, 2)) + getD(operand(1, 2));
  char* r = result();
  putD(r, v);
  finish(2, r);
}

void addDate() {
  // The date operand is the one of type d; a blank date stays blank.
  const bool dateFirst = expr4functions[item().row].parmTypes[0] == 'd';
  const double x = getD(operand(0, 2)), y = getD(operand(1, 2));
  const double date = dateFirst ? x : y;
  char* r = result();
  // Day number 0 stands for a blank date: adding 5 to it gives 0, not day 5.
  putD(r, date == 0.0 ? 0.0 : x + y);
  finish(2, r);
}

void subDoub() {
  const double v = getD(operand(0, 2)) - getD(operand(1, 2));
  char* r = result();
  putD(r, v);
  finish(2, r);
}

void subDates() {
  const double x = getD(operand(0, 2)), y = getD(operand(1, 2));
  char* r = result();
  putD(r, x == 0.0 || y == 0.0 ? 0.0 : x - y);
  finish(2, r);
}

void subDate() {
  const double x = getD(operand(0, 2)), y = getD(operand(1, 2));
  char* r = result();
  // Only the first operand is tested, unlike in subDates: a 0 in the second is an ordinary number
  // to subtract.
  putD(r, x == 0.0 ? 0.0 : x - y);
  finish(2, r);
}

void notEqualBytes() {
  // Only the first detail bytes are compared; what either operand has beyond them does not count.
  logical(2, std::memcmp(operand(0, 2), operand(1, 2), static_cast<std::size_t>(item().detail)) != 0);
}
void notEqualDoub() { logical(2, getD(operand(0, 2)) != getD(operand(1, 2))); }
void notEqualCurrency() { logical(2, compareCurrency(operand(0, 2), operand(1, 2)) != 0); }
void notEqualDateTime() { logical(2, compareDateTime(operand(0, 2), operand(1, 2)) != 0); }

void greaterEqStr() { logical(2, !stringLess()); }
void greaterEqDoub() { logical(2, getD(operand(0, 2)) >= getD(operand(1, 2))); }
void greaterEqCurrency() { logical(2, compareCurrency(operand(0, 2), operand(1, 2)) >= 0); }
void greaterEqDateTime() { logical(2, compareDateTime(operand(0, 2), operand(1, 2)) >= 0); }

void lessEqStr() { logical(2, !stringGreater()); }
// For ordinary numbers this is the same as x <= y, but a NaN operand makes it 1. greaterDoub and
// lessDoub are negated in the same way, whereas greaterEqDoub gives 0 for NaN.
void lessEqDoub() { logical(2, !(getD(operand(0, 2)) > getD(operand(1, 2)))); }
void lessEqCurrency() { logical(2, compareCurrency(operand(0, 2), operand(1, 2)) <= 0); }
void lessEqDateTime() { logical(2, compareDateTime(operand(0, 2), operand(1, 2)) <= 0); }

void equalBytes() {
  logical(2, std::memcmp(operand(0, 2), operand(1, 2), static_cast<std::size_t>(item().detail)) == 0);
}
void equalDoub() { logical(2, getD(operand(0, 2)) == getD(operand(1, 2))); }
void equalCurrency() { logical(2, compareCurrency(operand(0, 2), operand(1, 2)) == 0); }
void equalDateTime() { logical(2, compareDateTime(operand(0, 2), operand(1, 2)) == 0); }

void greaterStr() { logical(2, stringGreater()); }
void greaterDoub() { logical(2, !(getD(operand(0, 2)) <= getD(operand(1, 2)))); }
void greaterCurrency() { logical(2, compareCurrency(operand(0, 2), operand(1, 2)) > 0); }
void greaterDateTime() { logical(2, compareDateTime(operand(0, 2), operand(1, 2)) > 0); }

void lessStr() { logical(2, stringLess()); }
void lessDoub() { logical(2, !(getD(operand(0, 2)) >= getD(operand(1, 2)))); }
void lessCurrency() { logical(2, compareCurrency(operand(0, 2), operand(1, 2)) < 0); }
void lessDateTime() { logical(2, compareDateTime(operand(0, 2), operand(1, 2)) < 0); }

void power() {
  const double v = std::pow(getD(operand(0, 2)), getD(operand(1, 2)));
  char* r = result();
  putD(r, v);
  finish(2, r);
}

void multiply() {
  const double v = getD(operand(0, 2)) * getD(operand(1, 2));
  char* r = result();
  putD(r, v);
  finish(2, r);
}

void divide() {
  const double divisor = getD(operand(1, 2));
  // A zero divisor gives 0 rather than infinity or NaN.
  const double v = divisor == 0.0 ? 0.0 : getD(operand(0, 2)) / divisor;
  char* r = result();
  putD(r, v);
  finish(2, r);
}

void contains() {
  const int a = item().detail;
  const int b = lastParam().len;
  const char* first = operand(0, 2);
  const char* second = operand(1, 2);
  int found = 0;
  // Looks for the first operand inside the second: "AB" in "XABY" fails at start 0 and matches at
  // 1. When a is greater than b the loop body does not run and the result is 0; an a of 0 matches
  // at once.
  for (int start = 0; start + a <= b; start++) {
    if (std::memcmp(first, second + start, static_cast<std::size_t>(a)) == 0) {
      found = 1;
      break;
    }
  }
  logical(2, found);
}

void chr() {
  const std::int64_t v = truncated(getD(operand(0, 1)));
  char* r = result();
  // Keeps the low eight bits: 321 gives 65, the letter A, and -1 gives 255.
  r[0] = static_cast<char>(static_cast<std::uint64_t>(v) & 0xFF);
  finish(1, r);
}

void del() {
  char* r = result();
  r[0] = recordOf()[0];
  push(r);
}

void str() {
  const double v = getD(operand(0, 1));
  char* r = result();
  strFormat(v, r, item().len, item().detail);
  finish(1, r);
}

void strWide() {
  // Code units below 0x80 are the same in the OEM code page; others become '?'.
  const char* op = operand(0, 1);
  char units[512];
  const int len = item().len;
  int n = len / 2 < static_cast<int>(sizeof units) ? len / 2 : static_cast<int>(sizeof units);
  // n is held to the smallest of half the result length, the local buffer and the units the
  // operand has. For len 10 and ten operand bytes, five characters are written and five blanks
  // follow.
  if (n > lastParam().len / 2) n = lastParam().len / 2;
  for (int i = 0; i < n; i++) {
    const std::uint16_t u = load16le(op + 2 * i);
    units[i] = u < 0x80 ? static_cast<char>(u) : '?';
  }
  char* r = result();
  std::memcpy(r, units, static_cast<std::size_t>(n));
  std::memset(r + n, ' ', static_cast<std::size_t>(len - n));
  finish(1, r);
}

void strZero() {
  const double v = getD(operand(0, 1));
  const int len = item().len;
  char* r = result();
  // The result is put on the stack now, since early returns follow; the operand has been read
  // already.
  finish(1, r);
  if (len <= 0) return;
  // A magnitude below 1 still writes one integer digit (0).
  int count = v < 0 ? 1 : 0;
  double m = std::fabs(v);
  if (!std::isfinite(m)) m = 1e308;
  if (m < 1.0) count++;
  // Counts the sign and the integer digits, stopping once they outgrow the field. 12.5 with len 8
  // gives 2, which leaves 6 places: one for the point and 5 decimals, written as "12.50000".
  while (m >= 1.0 && count <= len) {
    m /= 10.0;
    count++;
  }
  if (count > len) {
    std::memset(r, '*', static_cast<std::size_t>(len));
    return;
  }
  int dec = len - count;
  if (dec > 0) dec--;
  strFormat(v, r, len, dec);
  int point = -1;
  for (int i = 0; i < len; i++)
    if (r[i] == '.') point = i;
  if (point >= 0) {
    int zeros = 0;
    int i = len - 1;
    // Trailing zeros are moved to the front as leading zeros: "12.50000" has four and becomes
    // "000012.5". In "7.00" no other digit is left after the point, so the point goes as well and
    // the result is "0007".
    while (i > point && r[i] == '0') {
      zeros++;
      i--;
    }
    if (i == point) zeros++;  // no other digit after the point: the point goes too
    if (zeros > 0) {
      std::memmove(r + zeros, r, static_cast<std::size_t>(len - zeros));
      std::memset(r, '0', static_cast<std::size_t>(zeros));
    }
  } else {
    for (int i = 0; i < len && r[i] == ' '; i++) r[i] = '0';
  }
}

void substr() {
  char* r = result();
  const char* op = operand(0, 1);
  // detail is a start counted from 0: start 2 and len 3 take "CDE" from "ABCDEF". The result may
  // overlap the operand, hence memmove.
  if (item().len > 0) std::memmove(r, op + item().detail, static_cast<std::size_t>(item().len));
  finish(1, r);
}

void timeNow() {
  char* r = result();
  date4timeNow(r);
  push(r);
}

void upper() {
  // The platform's case mapping, looked up a byte at a time: keys of an
  // UPPER() tag are built for every record of a rebuild.
  static const std::array<unsigned char, 256> toUpper = [] {
    std::array<unsigned char, 256> t{};
    for (int c = 0; c < 256; c++) t[static_cast<std::size_t>(c)] = os::upper(static_cast<unsigned char>(c));
    return t;
  }();
  const int len = item().len;
  char* r = inPlace(operand(0, 1), len);
  // Up to the first NUL, if any: the loop itself then tests nothing else.
  const void* nul = std::memchr(r, '\0', static_cast<std::size_t>(len > 0 ? len : 0));
  const long n = nul == nullptr ? len : static_cast<const char*>(nul) - r;
  for (long i = 0; i < n; i++) r[i] = static_cast<char>(toUpper[static_cast<unsigned char>(r[i])]);
  finish(1, r);
}

void dtos() {
  const char* op = operand(0, 1);
  char* r = result();
  if (std::memcmp(op, "       0", 8) == 0)
    std::memset(r, ' ', 8);
  else
    std::memmove(r, op, 8);
  finish(1, r);
}

void dtosDoub() {
  char text[8];
  date4assign(text, static_cast<long>(truncated(getD(operand(0, 1)))), 0);
  char* r = result();
  std::memcpy(r, text, 8);
  finish(1, r);
}

void dtoc() {
  char stored[8];
  // Saved first, because the formatted text may be written over the operand's place.
  std::memcpy(stored, operand(0, 1), 8);
  char* r = result();
  date4format(stored, r, S.expr->constants + item().detail);
  finish(1, r);
}

void dtocDoub() {
  char stored[8];
  date4assign(stored, static_cast<long>(truncated(getD(operand(0, 1)))), 0);
  char* r = result();
  date4format(stored, r, S.expr->constants + item().detail);
  finish(1, r);
}

void trim() {
  const int len = item().len;
  char* r = inPlace(operand(0, 1), len);
  // The length stays at item().len, whatever is trimmed: "AB  " keeps four bytes and ends in two
  // zero bytes. concatTrim, padl and padr recognise those zero bytes.
  trimBytes(r, len);
  finish(1, r);
}

void ltrim() {
  const int len = item().len;
  char* r = inPlace(operand(0, 1), len);
  ltrimBytes(r, len);
  finish(1, r);
}

void alltrim() {
  const int len = item().len;
  char* r = inPlace(operand(0, 1), len);
  ltrimBytes(r, len);
  trimBytes(r, len);
  finish(1, r);
}

void padl() {
  const int len = item().len;
  int pad = item().detail;
  const int opLen = lastParam().len;
  char* r = inPlace(operand(0, 1), opLen < len ? opLen : len);
  // pad blanks go in front of count operand bytes. Trailing zero bytes, as a trim leaves them,
  // count as padding too: with len 8 and pad 3, "AB" and three zero bytes give count 2 and pad 6,
  // so the text ends flush right.
  int count = len - pad;
  while (count > 0 && r[count - 1] == '\0') {
    count--;
    pad++;
  }
  if (count > 0 && pad > 0) std::memmove(r + pad, r, static_cast<std::size_t>(count));
  std::memset(r, ' ', static_cast<std::size_t>(pad));
  finish(1, r);
}

void padr() {
  const int len = item().len;
  const int pad = item().detail;
  const int opLen = lastParam().len;
  char* r = inPlace(operand(0, 1), opLen < len ? opLen : len);
  std::memset(r + len - pad, ' ', static_cast<std::size_t>(pad));
  // Trailing zero bytes of the operand become blanks as well, so a trimmed value is padded right
  // from its last character.
  for (int i = len - pad - 1; i >= 0 && r[i] == '\0'; i--) r[i] = ' ';
  finish(1, r);
}

void iif() {
  // Both branches have been evaluated by now; the chosen one is copied, and len bytes are read
  // from it whichever it is.
  const char* src = getL(operand(0, 3)) != 0 ? operand(1, 3) : operand(2, 3);
  char* r = result();
  std::memmove(r, src, static_cast<std::size_t>(item().len));
  finish(3, r);
}

void stod() {
  char stored[8];
  std::memset(stored, ' ', sizeof stored);
  const int n = lastParam().len < 8 ? lastParam().len : 8;
  std::memcpy(stored, operand(0, 1), static_cast<std::size_t>(n));
  char* r = result();
  putD(r, static_cast<double>(date4dayNumber(stored)));
  finish(1, r);
}

void ctod() {
  char text[64];
  const int n = lastParam().len < 63 ? lastParam().len : 63;
  std::memcpy(text, operand(0, 1), static_cast<std::size_t>(n));
  text[n] = '\0';
  char stored[8];
  date4fromText(stored, text, S.expr->constants + item().detail);
  char* r = result();
  putD(r, static_cast<double>(date4dayNumber(stored)));
  finish(1, r);
}

void today() {
  char stored[8];
  date4today(stored);
  char* r = result();
  putD(r, static_cast<double>(date4dayNumber(stored)));
  push(r);
}

void day() { dayPart(operand(0, 1), 6, 2); }
void month() { dayPart(operand(0, 1), 4, 2); }
void year() { dayPart(operand(0, 1), 0, 4); }

void dayDoub() {
  char stored[8];
  date4assign(stored, static_cast<long>(truncated(getD(operand(0, 1)))), 0);
  dayPart(stored, 6, 2);
}
void monthDoub() {
  char stored[8];
  date4assign(stored, static_cast<long>(truncated(getD(operand(0, 1)))), 0);
  dayPart(stored, 4, 2);
}
void yearDoub() {
  char stored[8];
  date4assign(stored, static_cast<long>(truncated(getD(operand(0, 1)))), 0);
  dayPart(stored, 0, 4);
}

void deleted() {
  char* r = result();
  putL(r, recordOf()[0] == '*');
  push(r);
}

void reccount() {
  char* r = result();
  putD(r, static_cast<double>(d4recCount(S.expr->data)));
  push(r);
}

void recno() {
  char* r = result();
  putD(r, static_cast<double>(S.expr->data->recNum));
  push(r);
}

void val() {
  const double v = textToDouble(operand(0, 1), lastParam().len);
  char* r = result();
  putD(r, v);
  finish(1, r);
}

void ascend() {
  // The row's first parameter type picks the encoding, as nothing in the operand's bytes tells its
  // type.
  const char type = expr4functions[item().row].parmTypes[0];
  char* r = result();
  encode(type, r, operand(0, 1), lastParam().len);
  finish(1, r);
}

void descend() {
  // ascend must come first: it leaves the key bytes at the result place and the stack in order,
  // and c4descend then works on those same bytes.
  ascend();
  c4descend(result(), static_cast<std::size_t>(item().len));
}

void emptyStr() { logical(1, allBlank(operand(0, 1), item().detail)); }
void emptyDateStr() { logical(1, allBlank(operand(0, 1), 8)); }
void emptyDoub() { logical(1, getD(operand(0, 1)) == 0.0); }
void emptyLog() { logical(1, getL(operand(0, 1)) == 0); }
void emptyDateTime() {
  const char* op = operand(0, 1);
  // Empty when all eight bytes are blank or zero, or when the first 32-bit half is 0, whatever the
  // second half holds.
  logical(1, allBlank(op, 8) || load32le(op) == 0);
}

}  // namespace e4
}  // namespace tessaly
