// A tag's conversions of sought texts and numbers into key bytes, chosen
// from its key expression's result type.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "context/code4.h"
#include "format/coding.h"
#include "context/error4.h"
#include "expr/key4.h"
#include "index/tag4conv.h"
#include "index/tag4file.h"
#include "record/field4type.h"
#include "values/collate4.h"
#include "values/date4.h"

namespace tessaly {
namespace {

// A key length of zero or less gives no room, so the text conversions below copy nothing.
int keyRoom(const Tag4file* t) { return t->header.keyLen > 0 ? t->header.keyLen : 0; }

// The text as a terminated string of at most `most` characters.
void terminated(char* out, std::size_t most, const char* text, int textLen) {
  std::size_t n = textLen < 0 ? 0 : static_cast<std::size_t>(textLen);
  // The buffer needs room for one byte more than `most`, for the terminator; callers pass 49 for a
  // buffer of 50.
  if (n > most) n = most;
  std::memcpy(out, text, n);
  out[n] = '\0';
}

// Currency amount of a decimal text: units of 1/10000.
std::int64_t textCurrency(const char* text, int textLen) {
  char buf[50];
  terminated(buf, 49, text, textLen);
  const char* p = buf;
  while (*p == ' ') p++;
  bool negative = false;
  // The sign is stepped over either way, but only a minus sets the flag.
  if (*p == '-' || *p == '+') negative = *p++ == '-';
  std::int64_t whole = 0;
  for (; *p >= '0' && *p <= '9'; p++)
    if (whole < 922337203685477LL) whole = whole * 10 + (*p - '0');
  // Digits after the fourth are dropped, not rounded, and missing ones are filled with zeros.
  // "1.5" collects 5 with one digit, is scaled to 5000 and gives 15000 units; "-12.34567" gives
  // -123456.
  std::int64_t fraction = 0;
  int digits = 0;
  if (*p == '.')
    for (p++; *p >= '0' && *p <= '9'; p++)
      if (digits < 4) {
        fraction = fraction * 10 + (*p - '0');
        digits++;
      }
  while (digits++ < 4) fraction *= 10;
  const std::int64_t v = whole * 10000 + fraction;
  return negative ? -v : v;
}

// Copies the text unpadded and cut to the key length, so the sought key may be shorter than a
// stored one; outLen tells how much of it counts.
int stokCopy(Tag4file* t, char* out, const char* text, int textLen, int* outLen) {
  int n = textLen < keyRoom(t) ? textLen : keyRoom(t);
  if (n < 0) n = 0;
  std::memcpy(out, text, static_cast<std::size_t>(n));
  *outLen = n;
  return 0;
}

int stokGeneral(Tag4file* t, char* out, const char* text, int textLen, int* outLen) {
  Collate4* c = collate4get(t->collateNum);
  int n = textLen;
  // An expanding collation can need two key bytes per character, so only half the key length is
  // taken from the text: a 20-byte key takes at most 10 characters of a 15-character text.
  if (c->expandFactor != 0 && n > keyRoom(t) / 2) n = keyRoom(t) / 2;
  if (n > keyRoom(t)) n = keyRoom(t);
  if (n < 0) n = 0;
  return collate4key(t->c4, c, out, text, n, outLen);
}

// Swaps the bytes of each 16-bit unit so the high byte comes first and a byte comparison orders
// keys by unit value: 41 00 becomes 00 41.
int stokWide(Tag4file* t, char* out, const char* text, int textLen, int* outLen) {
  int n = textLen < keyRoom(t) ? textLen : keyRoom(t);
  // An odd last byte is half a unit and is dropped; otherwise the swap below would read and write
  // one byte too far.
  n &= ~1;
  if (n < 0) n = 0;
  for (int i = 0; i < n; i += 2) {
    out[i] = text[i + 1];
    out[i + 1] = text[i];
  }
  *outLen = n;
  return 0;
}

int stokWideGeneral(Tag4file* t, char* out, const char* text, int textLen, int* outLen) {
  Collate4* c = collate4get(t->collateNum);
  int n = textLen;
  if (c->expandFactor != 0 && n > keyRoom(t) / 2) n = keyRoom(t) / 2;
  if (n > keyRoom(t)) n = keyRoom(t);
  if (n < 0) n = 0;
  // The limits above count bytes, so the length is made even here. An expanding collation with a
  // 10-byte key allows 5 bytes, of which 4, or two units, are used.
  return collate4keyWide(t->c4, c, out, text, n & ~1, outLen);
}

int stokDate(Tag4file*, char* out, const char* text, int textLen, int* outLen) {
  char stored[8];
  // Text shorter than eight characters is filled up with blanks, since the day number is worked
  // out from a full eight-character date.
  std::memset(stored, ' ', sizeof stored);
  std::memcpy(stored, text, static_cast<std::size_t>(textLen < 8 ? (textLen < 0 ? 0 : textLen) : 8));
  key4::fromDouble(out, static_cast<double>(date4dayNumber(stored)));
  *outLen = 8;
  return 0;
}

int stokNumber(Tag4file*, char* out, const char* text, int textLen, int* outLen) {
  key4::fromDouble(out, key4::numberTextValue(text, textLen));
  *outLen = 8;
  return 0;
}

// Serves both numbers and dates; for a date the value must already be a day number, the same
// quantity stokDate puts in the key.
int dtokDouble(Tag4file*, char* out, double value, int* outLen) {
  key4::fromDouble(out, value);
  *outLen = 8;
  return 0;
}

int stokInt(Tag4file*, char* out, const char* text, int textLen, int* outLen) {
  char buf[50];
  terminated(buf, 49, text, textLen);
  // Parsing stops at the first character that is not a digit, so "12.7" gives the key of 12, and
  // text without a leading number gives that of 0.
  key4::fromInt32(out, static_cast<std::int32_t>(std::strtol(buf, nullptr, 10)));
  *outLen = 4;
  return 0;
}

std::int64_t truncated(double v) {
  // The test is written so that NaN fails it too and ends as 0. Values beyond the limits go to the
  // nearest end of the 64-bit range, because casting them directly would be undefined; the limits
  // lie just inside that range.
  if (!(v > -9.2e18 && v < 9.2e18)) return v > 0 ? INT64_MAX : (v < 0 ? INT64_MIN : 0);
  return static_cast<std::int64_t>(std::trunc(v));
}

int dtokInt(Tag4file*, char* out, double value, int* outLen) {
  // The value is cut towards zero, then its low 32 bits are kept: -1.9 becomes -1 and stays -1
  // through the unsigned casts.
  key4::fromInt32(out, static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(truncated(value)))));
  *outLen = 4;
  return 0;
}

int stokUint(Tag4file*, char* out, const char* text, int textLen, int* outLen) {
  char buf[50];
  terminated(buf, 49, text, textLen);
  key4::fromUint32(out, static_cast<std::uint32_t>(std::strtoul(buf, nullptr, 10)));
  *outLen = 4;
  return 0;
}

int dtokUint(Tag4file*, char* out, double value, int* outLen) {
  const std::int64_t v = truncated(value);
  // An unsigned key cannot hold a negative, so -3.5 seeks 0 instead of wrapping to a large number.
  key4::fromUint32(out, v < 0 ? 0u : static_cast<std::uint32_t>(v));
  *outLen = 4;
  return 0;
}

int stokCurrency(Tag4file*, char* out, const char* text, int textLen, int* outLen) {
  key4::fromInt64(out, textCurrency(text, textLen));
  *outLen = 8;
  return 0;
}

int dtokCurrency(Tag4file*, char* out, double value, int* outLen) {
  char text[400];
  int n = 0;
  // Going through text rounds to four decimals: 12.34567 prints as "12.3457" and gives 123457
  // units. NaN, infinities and values from 1e300 up leave the length 0, which converts to zero,
  // and the size limit keeps the printed text inside the buffer.
  if (std::isfinite(value) && std::fabs(value) < 1e300) n = std::snprintf(text, sizeof text, "%.4f", value);
  key4::fromInt64(out, textCurrency(text, n < 0 ? 0 : n));
  *outLen = 8;
  return 0;
}

int stokInt64(Tag4file*, char* out, const char* text, int textLen, int* outLen) {
  char buf[50];
  terminated(buf, 49, text, textLen);
  // strtoll stops at the ends of the 64-bit range, so longer numbers give the greatest or least
  // key.
  key4::fromInt64(out, static_cast<std::int64_t>(std::strtoll(buf, nullptr, 10)));
  *outLen = 8;
  return 0;
}

int dtokInt64(Tag4file*, char* out, double value, int* outLen) {
  key4::fromInt64(out, truncated(value));
  *outLen = 8;
  return 0;
}

// Reads up to `count` characters as a decimal number, stopping at the end of the text; a part
// wholly past the end gives 0. The buffer limits `count` to 7, and callers ask for 4 at most.
long digitsAt(const char* text, int textLen, int from, int count) {
  char buf[8];
  int n = 0;
  for (int i = from; i < from + count && i < textLen; i++) buf[n++] = text[i];
  buf[n] = '\0';
  return std::strtol(buf, nullptr, 10);
}

// Year, month and day become three 16-bit numbers, high byte first, so byte order is date order.
// "20240315" gives 2024, 3 and 15, or 07 E8 00 03 00 0F; with "2024" alone, month and day are 0.
int stok2(Tag4file*, char* out, const char* text, int textLen, int* outLen) {
  store16be(out, static_cast<std::uint16_t>(digitsAt(text, textLen, 0, 4)));
  store16be(out + 2, static_cast<std::uint16_t>(digitsAt(text, textLen, 4, 2)));
  store16be(out + 4, static_cast<std::uint16_t>(digitsAt(text, textLen, 6, 2)));
  *outLen = 6;
  return 0;
}

int dtok2(Tag4file*, char* out, double value, int* outLen) {
  const std::int64_t day = truncated(value);
  long y = 0, m = 0, d = 0;
  // Day numbers outside this range leave all three parts zero; the upper limit also keeps the cast
  // to a 32-bit long exact.
  if (day > 0 && day < 0x7FFFFFFF) {
    char stored[8];
    date4assign(stored, static_cast<long>(day), 0);
    y = digitsAt(stored, 8, 0, 4);
    m = digitsAt(stored, 8, 4, 2);
    d = digitsAt(stored, 8, 6, 2);
  }
  store16be(out, static_cast<std::uint16_t>(y));
  store16be(out + 2, static_cast<std::uint16_t>(m));
  store16be(out + 4, static_cast<std::uint16_t>(d));
  *outLen = 6;
  return 0;
}

int stok3(Tag4file*, char* out, const char* text, int textLen, int* outLen) {
  for (int k = 0; k < 3; k++) {
    // The parts start at 0, 3 and 6, which skips the separators. Flipping the top bit makes signed
    // values sort as bytes, negatives below zero: "12:30:05" gives 80 0C 80 1E 80 05.
    const auto v = static_cast<std::int16_t>(digitsAt(text, textLen, 3 * k, 2));
    store16be(out + 2 * k, static_cast<std::uint16_t>(static_cast<std::uint16_t>(v) ^ 0x8000u));
  }
  *outLen = 6;
  return 0;
}

// Date-time text: CCYYMMDD, then HH:MM:SS and .mmm; `len` key bytes.
int stokStamp(char* out, const char* text, int textLen, int* outLen, int len) {
  std::memset(out, 0, static_cast<std::size_t>(len));
  *outLen = len;
  // Sixteen characters reach through the seconds; anything shorter keeps the all-zero key set
  // above.
  if (textLen < 16) return 0;
  char stored[8];
  std::memcpy(stored, text, 8);
  const double day = static_cast<double>(date4dayNumber(stored));
  long ms = digitsAt(text, textLen, 8, 2) * 3600000L + digitsAt(text, textLen, 11, 2) * 60000L +
            digitsAt(text, textLen, 14, 2) * 1000L;
  if (textLen > 16) ms += digitsAt(text, textLen, 17, 3);
  // The time becomes a fraction of a day added to the day number: 06:00:00 is 21600000 ms, or
  // 0.25. Only the first eight bytes are written, so a 16-byte key keeps zeros in its second half.
  key4::fromDouble(out, day + static_cast<double>(ms) / 86400000.0);
  return 0;
}

int stokDateTime(Tag4file*, char* out, const char* text, int textLen, int* outLen) {
  return stokStamp(out, text, textLen, outLen, 8);
}
int stokStamp4(Tag4file*, char* out, const char* text, int textLen, int* outLen) {
  return stokStamp(out, text, textLen, outLen, 16);
}

int stokLogical(Tag4file*, char* out, const char* text, int textLen, int* outLen) {
  char c = 'F';
  for (int i = 0; i < textLen; i++) {
    const char ch = text[i];
    // strchr also finds the terminator of its list, so a zero byte in the text has to be ruled out
    // separately. The first deciding letter wins: " Yes" gives T, and text with none of these
    // letters gives F.
    if (std::strchr("FNfn", ch) != nullptr && ch != '\0') break;
    if (std::strchr("TYty", ch) != nullptr && ch != '\0') {
      c = 'T';
      break;
    }
  }
  out[0] = c;
  *outLen = 1;
  return 0;
}

}  // namespace

// Fills in the tag's conversion functions, padding byte and wide flag from the key's result type
// and the tag's collation, and returns 0 or a negative code. The collation number must be set
// beforehand; 0 is replaced by the machine sequence.
int tfile4selectConversions(Tag4file* t, int type) {
  if (t == nullptr) return error4raise(nullptr, e4parmNull, ext4::tfile4selectConversions);
  Code4* c4 = t->c4;
  // Keys are compared as plain bytes whatever the type, so the conversions have to produce bytes
  // that sort like the values.
  t->cmp = compareBytes;
  // Cleared first so that choosing again for another type leaves no old function behind. Text,
  // logical, stamp3, stamp4 and dateTime keys keep it null, so it must be tested before a number
  // is sought.
  t->dtok = nullptr;
  t->padByte = 0;
  t->isWide = 0;
  if (t->collateNum == 0) t->collateNum = collate4machine;
  Collate4* c = collate4get(t->collateNum);
  if (c == nullptr) return error4raise(c4, e4notSupported, ext4::collation);
  const bool machine = c->kind == collate4kindMachine;
  // A type beyond the letters has no conversions.
  const char letter = type > 0 && type < 256 ? static_cast<char>(type) : '\0';
  switch (field4type(letter).seek) {
    case Seek4::text:
      if (machine) {
        t->stok = stokCopy;
        t->padByte = ' ';
      } else {
        // The table is loaded only when it is not there yet, and the kind is checked after that.
        if (c->table == nullptr && c4->loadCollation(c4, t->collateNum) < 0) return error4raise(c4, e4notSupported, ext4::collation);
        if (c->kind != collate4kindFull) return error4raise(c4, e4notSupported, ext4::collation);
        t->stok = stokGeneral;
      }
      break;
    case Seek4::wideText:
      t->isWide = 1;
      if (machine) {
        t->stok = stokWide;
      } else {
        if (c->kind != collate4kindFull) return error4raise(c4, e4notSupported, ext4::collation);
        const int rc = collate4buildWide(c4, c);
        if (rc < 0) return rc;
        t->stok = stokWideGeneral;
      }
      break;
    case Seek4::date:
      t->stok = stokDate;
      t->dtok = dtokDouble;
      break;
    case Seek4::number:
      t->stok = stokNumber;
      t->dtok = dtokDouble;
      break;
    case Seek4::int32:
      t->stok = stokInt;
      t->dtok = dtokInt;
      break;
    case Seek4::uint32:
      t->stok = stokUint;
      t->dtok = dtokUint;
      break;
    case Seek4::currency:
      t->stok = stokCurrency;
      t->dtok = dtokCurrency;
      break;
    case Seek4::int64:
      t->stok = stokInt64;
      t->dtok = dtokInt64;
      break;
    case Seek4::stamp2:
      t->stok = stok2;
      t->dtok = dtok2;
      break;
    case Seek4::stamp3:
      t->stok = stok3;
      break;
    case Seek4::stamp4:
      t->stok = stokStamp4;
      break;
    case Seek4::dateTime:
      t->stok = stokDateTime;
      break;
    case Seek4::logical:
      t->stok = stokLogical;
      break;
    case Seek4::none:
      // The comparison, padding and wide fields have been reset by now, but stok still holds
      // whatever it held before the call.
      return error4raise(c4, e4info, ext4::tfile4selectConversions);
  }
  return 0;
}

}  // namespace tessaly
