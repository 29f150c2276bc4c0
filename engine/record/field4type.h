// What each type letter means, in one table: how the descriptor gives a
// field's width and decimals, what the field is to the record, how its value
// reads, writes and blanks, how an expression loads it and how a value of
// the type becomes index key bytes. The open, the field functions, the
// object layer, the expression loader and the key conversions look the
// letter up here instead of deciding by themselves.
//
// Besides the field types the table holds the two types only expressions
// produce: 'n' (a double) and 'd' (a day number held as a double).
#pragma once

#include <cstdint>

namespace tessaly {

struct Field4;

// How the descriptor gives the width.
enum class Width4 : std::uint8_t {
  refused,    // not a field type: -220
  narrow,     // the length byte
  wide,       // 16 bits at the length byte (C, O and W)
  vfpOnly,    // the length byte; a table that is not Visual FoxPro's refuses it (-200)
  nullFlags,  // only as the _NullFlags field of a Visual FoxPro table, else -200
};

// Whether the descriptor's decimals byte counts.
enum class Dec4 : std::uint8_t { none, always, vfpOnly };

// What the field is to the record.
enum class Role4 : std::uint8_t { value, memo, nullFlags };

// How an expression loads the field's bytes.
enum class Load4 : std::uint8_t {
  none,  // an expression may not name it
  text,
  wideText,
  wideField,
  logical,
  dateText,
  numberText,
  currency,
  binDouble,
  int32,
  uint32,
  int16,
  uint16,
  dateTime,
  int64,
  stamp2,
  stamp3,
  stamp4,
  memo,
};

// How a value of the type, as an expression yields it, becomes key bytes.
enum class Key4 : std::uint8_t {
  none,        // no key of this type: -950
  binDouble,   // a native double
  numberText,  // decimal text read as a double
  dateText,    // CCYYMMDD read as a day number
  dateTime,    // day and milliseconds as one double
  int64,
  int32,
  int16,
  uint32,
  uint16,
  logical,     // 'T' or 'F'
  shorts3,     // three 16-bit numbers, high byte first
  shorts7,     // seven, then two zero bytes
  text,        // bytes, or weights under the tag's collation
  wideText,    // UTF-16 code units, high byte first
};

// How a tag turns a sought text or number into key bytes.
enum class Seek4 : std::uint8_t {
  none,
  text,
  wideText,
  date,
  number,
  int32,
  uint32,
  currency,
  int64,
  stamp2,
  stamp3,
  stamp4,
  dateTime,
  logical,
};

// How the object layer shows the value as text.
enum class Text4 : std::uint8_t { bytes, fixed, integer, currency, dateTime };

// Writers return 0, the conversion's own result once something is stored,
// or f4noStoredForm when the value has no stored form and nothing was
// written.
constexpr int f4noStoredForm = 1;

struct FieldType4 {
  char letter;
  Width4 width;
  Dec4 decimals;
  Role4 role;
  char reportAs;        // the type f4type reports
  char binaryAs;        // what it reports for a binary field (flag 1), 0: as reportAs
  Load4 load;
  unsigned loadBytes;   // bytes a load reads; a narrower field is refused
  Key4 key;
  unsigned keyLen;      // the key's fixed width without the null byte, 0: the value's length
  Seek4 seek;
  Text4 text;
  // Null where the type refuses the operation (-930, 80053).
  double (*readDouble)(const Field4* f, const char* p);
  long (*readLong)(const Field4* f, const char* p);
  int (*writeDouble)(const Field4* f, char* p, double value);
  int (*writeLong)(const Field4* f, char* p, long value);
  // Fills the field's bytes in `p` with its blank value.
  void (*blank)(const Field4* f, char* p);
};

// The entry of a type letter (case matters); a letter no type has gets an
// entry that refuses everything.
const FieldType4& field4type(char letter);

}  // namespace tessaly
