// Collating sequences: the weights by which character keys sort.
//
// Key bytes compare as unsigned bytes; every conversion here writes values
// so that byte order is value order: numbers high byte first with the sign
// bit inverted, doubles with all bits inverted when negative, characters by
// their bytes (machine order) or by weights (general collations).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessaly {

struct Code4;

// One entry of an expansion list.
// Kinds of expansion-list entries.
constexpr std::int32_t collate4expand = 1;
constexpr std::int32_t collate4compress = 2;
constexpr std::int32_t collate4listEnd = 3;

// Kinds of collating sequences: which of translation, sub-sorting and
// expansion they use. Only the full kind makes keys.
constexpr std::int32_t collate4kindMachine = 0;
constexpr std::int32_t collate4kindTranslate = 1;
constexpr std::int32_t collate4kindSubSort = 2;
constexpr std::int32_t collate4kindExpand = 4;
constexpr std::int32_t collate4kindFull = 6;

struct Collate4expansion {
  std::int32_t kind;       // collate4expand, collate4compress or collate4listEnd
  std::int32_t char1;
  std::int32_t char2;
};

// The process-wide descriptor of one collating sequence (numbers 1 to 4).
struct Collate4 {
  std::int32_t kind;                         // collate4kind...
  const unsigned char (*table)[2];           // 256 pairs (primary, secondary)
  std::uint16_t (*wideTable)[2];             // 65536 pairs, built on first use
  const Collate4expansion* expansions;
  Collate4expansion* expansionsCopy;         // made with the wide table
  std::int16_t expandFactor;                 // 1: keys are twice the value's length
  std::uint16_t expandChar;                  // primary weight meaning "expand"
  std::uint16_t noTailChar;                  // secondary weight not written
  std::uint8_t loaded;                       // table allocated by this process
  std::uint8_t wideLoaded;                   // wide table allocated by this process
  std::uint16_t wideExpandChar;
  std::uint16_t wideNoTailChar;
};

constexpr int collate4machine = 1;
constexpr int collate4general1252 = 2;
constexpr int collate4general437 = 3;
constexpr int collate4count = 4;

// The descriptor of a collation number (1..4), or null.
Collate4* collate4get(int number);
// The built-in weight tables, for tests and the definition-file loader.
extern const unsigned char collate4table1252[256][2];
extern const unsigned char collate4table437[256][2];

// Inverts every byte in place.
void c4descend(char* bytes, std::size_t length);

// General-collation key of a character value: valueLen * (1 + factor)
// bytes at `out`. 0, or -1090 after a report.
int collate4key(Code4* c4, Collate4* c, char* out, const char* value, int valueLen, int* outLen);
// The same over 16-bit code units, stored little-endian as W and O fields
// hold them; the key holds 16-bit primaries high byte first.
int collate4keyWide(Code4* c4, Collate4* c, char* out, const char* value, int valueLen, int* outLen);
// Builds the 65536-entry wide table; 0, or -920 after a report.
int collate4buildWide(Code4* c4, Collate4* c);

// Compares a stored key with a sought key: 0 equal, 1 when the sought key
// is lower, -1 when higher. zeroTolerance nonzero lets zero bytes of the
// sought key past the end of the stored key count as equal.
int collate4compare(const unsigned char* stored, const unsigned char* sought, unsigned soughtLen,
                    unsigned storedLen, int zeroTolerance, const Collate4* c);

// Frees every table this process loaded or built.
void collate4release();

}  // namespace tessaly
