// The shared state of one tag of a compound index: what key conversion
// needs (the expressions, conversions, header fields, collation and pad
// byte), and the index module's own state (node stack, header image).
#pragma once

#include <cstddef>
#include <cstdint>

#include "context/list4.h"
#include "context/mem4.h"

namespace tessaly {

struct Code4;
struct Expr4;
struct Index4file;
struct Tag4file;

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
  Link4 link;              // on the index file's tag list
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
  char trailsKept;         // leaf entries keep the keys' trailing pad bytes

  char alias[11];          // upper case, no trailing blanks
  int filterWritten;       // the header's filter byte has been written
  // Key changes of record writes are put off (d4keysDefer): a write that
  // would change the tag's keys marks it stale instead, and a stale tag is
  // rebuilt before it is read again or its table is closed.
  char keysDeferred;
  char keysStale;
  List4 blocks;            // node stack: root first, current leaf last
  List4 saved;             // buffers popped from the stack, contents kept
  // The rest of the header image.
  std::uint32_t root;      // 0 or all bits set: read from the header when needed
  std::uint32_t freeList;
  std::uint32_t version;   // change counter, native order
  unsigned char signature;
  std::uint32_t largeMarker;
  std::uint32_t largeBlockSize;
  std::uint32_t largeMultiplier;
  std::uint16_t filterPos;
  std::uint16_t filterLen;
  std::uint16_t exprPos;
  std::uint16_t exprLen;
  char exprText[256];      // as read, terminated
  char filterText[256];
  std::uint32_t headerPointer;
  int rootChanged;
  Mem4* keyPool;           // key buffers of this tag's nodes
};

}  // namespace tessaly
