// Which records of a table survive a pack, and the numbers they get: one
// bit per record before the pack (set: kept), with the count of kept
// records before each 64-bit word kept beside the word, so that a lookup
// takes one cache line. The pack's index rebuild uses it to
// carry the keys of tags that were rebuilt just before over to the packed
// table instead of evaluating and sorting them again.
#pragma once

#include <cstdint>

namespace tessaly {

struct PackMap4word {
  std::uint64_t kept;    // bit (n-1) % 64 of word (n-1) / 64: record n kept
  std::uint64_t before;  // kept records in the words before this one
};

struct PackMap4 {
  PackMap4word* words = nullptr;
  long count = 0;                   // records before the pack
  bool ready = false;               // every record has been entered
  // Record writes of the data file before the pack began (see
  // Data4file::recordWrites).
  std::uint64_t writesBefore = 0;

  PackMap4() = default;
  ~PackMap4();
  PackMap4(const PackMap4&) = delete;
  PackMap4& operator=(const PackMap4&) = delete;
};

// The largest table a map is made for: above it the map's memory (an
// eighth of a byte and more per record) would grow with the table, and the
// rebuild evaluates the keys instead.
constexpr long packMap4maxRecords = 16L * 1024 * 1024;

// Room for `count` records, all dropped; false when it cannot be had (no
// error is raised: the caller goes without the map).
bool packMap4init(PackMap4* m, long count);
// REQUIRES: records are entered in ascending order, before packMap4finish.
void packMap4keep(PackMap4* m, long recNo);
void packMap4finish(PackMap4* m);
// The number record recNo has after the pack; 0 when it was dropped.
long packMap4newNumber(const PackMap4* m, long recNo);
// Asks the processor to bring in the part of the map that
// packMap4newNumber(m, recNo) reads, which lookups in random record order
// would otherwise wait for. Nothing for a number outside the map.
inline void packMap4prefetch(const PackMap4* m, long recNo) {
  if (recNo >= 1 && recNo <= m->count) __builtin_prefetch(&m->words[static_cast<unsigned long>(recNo - 1) / 64]);
}
void packMap4free(PackMap4* m);

}  // namespace tessaly
