// Filling a collating sequence from the definition files "coll4inf",
// "collate4" and "compres4". None of the built-in sequences needs them.
#include <cstdlib>
#include <cstring>

#include "context/code4.h"
#include "context/setting4.h"
#include "record/data4.h"
#include "table/table4.h"
#include "values/collate4.h"

namespace tessaly {
namespace {

bool logicalOf(Data4* d, const char* name) {
  Field4* f = d4field(d, name);
  // A missing field reads as false and is no failure, unlike in numberOf.
  if (f == nullptr) return false;
  const char c = f4ptr(f)[0];
  return c == 'T' || c == 't' || c == 'Y' || c == 'y';
}

// Clears ok when the field is missing but never sets it, so a run of calls can share one flag that
// is tested at the end.
long numberOf(Data4* d, const char* name, bool* ok) {
  Field4* f = d4field(d, name);
  if (f == nullptr) {
    *ok = false;
    return 0;
  }
  return f4long(f);
}

// Opens a definition table with its own reports silenced.
Data4* openQuiet(Code4* c4, const char* name) {
  // A missing definition table only means the collation is not there.
  const Setting4<int> quiet(c4->openErrorReport, 0);
  return d4open(c4, name);
}

}  // namespace

int collate4load(Code4* c4, int number) {
  Collate4* c = collate4get(number);
  if (c4 == nullptr || c == nullptr || c4->currentError < 0) return -1;
  // The table pointer marks a loaded sequence. It is set only after everything has succeeded, so a
  // failed load can be tried again.
  if (c->table != nullptr) return 0;

  Data4* info = openQuiet(c4, "coll4inf");
  if (info == nullptr) return -1;
  // The collation's number is its record number in the definition table.
  bool ok = d4go(info, number) == 0;
  const bool unicode = ok && logicalOf(info, "ISUNICODE");
  const bool expand = ok && logicalOf(info, "EXPANREQD");
  const bool compress = ok && logicalOf(info, "COMPREQD");
  const bool sub = ok && logicalOf(info, "SUBREQD");
  const bool trans = ok && logicalOf(info, "TRANSREQD");
  const long collStart = numberOf(info, "COLLSTART", &ok);
  const long collEnd = numberOf(info, "COLLEND", &ok);
  const long compStart = numberOf(info, "COMPSTART", &ok);
  const long compEnd = numberOf(info, "COMPEND", &ok);
  const long compChar = numberOf(info, "COMPCHAR", &ok);
  const long noTail = numberOf(info, "NOTAILCHAR", &ok);
  d4close(info);
  if (!ok || unicode) return -1;

  // Without TRANSREQD the other flags do not affect the kind. With it, SUBREQD alone gives the
  // subsort kind, EXPANREQD alone the expand kind, and both together the full kind.
  int kind = collate4kindMachine;
  if (trans) {
    kind = (sub && (expand || compress)) ? collate4kindFull
           : (expand || compress)       ? collate4kindExpand
           : sub                        ? collate4kindSubSort
                                        : collate4kindTranslate;
  }
  // Compression alone leaves the factor at 0, and then SBSORTCODE is not read and the second
  // weights stay 0.
  const std::int16_t factor = (sub || expand) ? 1 : 0;

  // One pair of weights for each byte value, zeroed so that characters past the end of the range
  // keep 0 and 0.
  auto* table = static_cast<unsigned char(*)[2]>(std::calloc(256, 2));
  if (table == nullptr) return -1;
  Data4* weights = openQuiet(c4, "collate4");
  if (weights == nullptr) {
    std::free(table);
    return -1;
  }
  // The record at collStart describes character 0 and the following ones count up: with a start of
  // 257, character 65 is read from record 322. Records past the 256th are ignored.
  for (long r = collStart, ch = 0; ok && r <= collEnd && ch < 256; r++, ch++) {
    if (d4go(weights, r) != 0) {
      ok = false;
      break;
    }
    const long primary = numberOf(weights, "TRANS_CODE", &ok);
    const long secondary = factor ? numberOf(weights, "SBSORTCODE", &ok) : 0;
    // A weight that does not fit a byte fails the whole load, so the narrowed values stored next
    // are never used.
    if (primary < 0 || primary > 255 || secondary < 0 || secondary > 255) ok = false;
    table[ch][0] = static_cast<unsigned char>(primary);
    table[ch][1] = static_cast<unsigned char>(secondary);
  }
  d4close(weights);

  // Both ends are included: 10 to 14 is five entries. A start of zero or a reversed range means no
  // list, and the third table is not opened.
  const long count = compEnd >= compStart && compStart > 0 ? compEnd - compStart + 1 : 0;
  // The extra element is for the end marker, so even an empty list has one.
  auto* list = static_cast<Collate4expansion*>(std::calloc(static_cast<std::size_t>(count + 1), sizeof(Collate4expansion)));
  if (ok && list != nullptr && count > 0) {
    Data4* comp = openQuiet(c4, "compres4");
    if (comp == nullptr) {
      ok = false;
    } else {
      for (long i = 0; ok && i < count; i++) {
        if (d4go(comp, compStart + i) != 0) {
          ok = false;
          break;
        }
        list[i].kind = logicalOf(comp, "IS_EXPAND") ? collate4expand : collate4compress;
        list[i].char1 = static_cast<std::int32_t>(numberOf(comp, "CHAR1", &ok));
        list[i].char2 = static_cast<std::int32_t>(numberOf(comp, "CHAR2", &ok));
      }
      d4close(comp);
    }
  }
  // All later failures meet here with the tables already closed. The sequence has not been
  // touched, and freeing a null list does nothing.
  if (!ok || list == nullptr) {
    std::free(table);
    std::free(list);
    return -1;
  }
  list[count].kind = collate4listEnd;
  // From here the sequence owns both arrays.
  c->kind = kind;
  c->table = table;
  c->expansions = list;
  c->expandFactor = factor;
  c->expandChar = static_cast<std::uint16_t>(compChar);
  c->noTailChar = static_cast<std::uint16_t>(noTail);
  c->loaded = 1;
  return 0;
}

}  // namespace tessaly
