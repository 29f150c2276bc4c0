// The shared state of one tag of a compound index, as far as key
// conversion needs it. The index module extends this record.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessaly {

struct Code4;
struct Expr4;
struct Index4file;
struct Tag4file;

namespace tag4type {
constexpr unsigned char unique = 0x01;
constexpr unsigned char candidate = 0x04;
constexpr unsigned char filter = 0x08;
constexpr unsigned char compact = 0x20;
constexpr unsigned char compound = 0x40;
constexpr unsigned char noExpression = 0x80;
}  // namespace tag4type

// Key comparison: unsigned bytes; 0 equal, <0 or >0.
using Tag4compare = int (*)(const void* a, const void* b, std::size_t length);
// Text to key bytes: writes at most the tag's key length at `out`.
using Tag4stok = int (*)(Tag4file* t, char* out, const char* text, int textLen, int* outLen);
// Number to key bytes.
using Tag4dtok = int (*)(Tag4file* t, char* out, double value, int* outLen);

struct Tag4header {
  std::int16_t keyLen;
  unsigned char typeCode;
  std::int16_t descending;
  char collateName[8];
};

struct Tag4file {
  Code4* c4;
  Index4file* indexFile;
  Expr4* expr;             // compiled key expression
  Expr4* filter;           // compiled filter, or null
  Tag4compare cmp;
  Tag4stok stok;
  Tag4dtok dtok;           // null: the tag has no number conversion
  Tag4header header;
  int collateNum;          // 1 machine, 2 and 3 general, 1..4 for "CB" names
  char isWide;             // key expression of type W or O
  char padByte;            // fills keys: blank for machine-order C keys, else 0
};

}  // namespace tessaly
