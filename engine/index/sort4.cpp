// The external sort: entries in pool units, pointer quick sort, spools to one
// temporary file and their merge in the memory the sort already holds.
#include "index/sort4.h"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "context/code4.h"
#include "format/coding.h"
#include "context/error4.h"
#include "context/helper4.h"
#include "context/mem4.h"
#include "file/name4.h"

namespace tessaly {

namespace {

constexpr long minimumSlots = 256;  // fewer after halving: out of memory

std::int32_t recordOf(const Sort4* s, const char* entry) {
  std::int32_t r;
  std::memcpy(&r, entry + s->keyLen, sizeof r);
  return r;
}

int compareRecords(std::int32_t a, std::int32_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Key bytes, then record number ascending: a total order.
int compareEntries(const Sort4* s, const char* a, const char* b) {
  const int rc = compareBytes(a, b, static_cast<std::size_t>(s->keyLen));
  if (rc != 0) return rc;
  return compareRecords(recordOf(s, a), recordOf(s, b));
}

// The first sixteen key bytes of an entry as two numbers (big-endian, zero
// filled): they settle most comparisons without touching the rest.
struct Prefix {
  std::uint64_t high;
  std::uint64_t low;
};

Prefix prefixOf(const Sort4* s, const char* entry) {
  if (s->keyLen >= 16) return Prefix{load64be(entry), load64be(entry + 8)};
  unsigned char bytes[16] = {};
  std::memcpy(bytes, entry, static_cast<std::size_t>(s->keyLen));
  return Prefix{load64be(bytes), load64be(bytes + 8)};
}

// The key bytes beyond the prefix of two entries (none for short keys).
int compareBeyondPrefixKey(const Sort4* s, const char* a, const char* b) {
  return s->keyLen > 16 ? compareBytes(a + 16, b + 16, static_cast<std::size_t>(s->keyLen - 16)) : 0;
}

// Same sign as compareEntries, for entries whose prefixes are equal.
int compareBeyondPrefix(const Sort4* s, const char* a, const char* b) {
  const int rc = compareBeyondPrefixKey(s, a, b);
  return rc != 0 ? rc : compareRecords(recordOf(s, a), recordOf(s, b));
}

// One slot while sorting: the entry's prefix beside the pointer to it.
struct Slot {
  std::uint64_t high;
  std::uint64_t low;
  char* entry;
};

Slot slotOf(const Sort4* s, char* entry) {
  const Prefix p = prefixOf(s, entry);
  return Slot{p.high, p.low, entry};
}

// Same sign as compareEntries on the slots' entries.
int compareSlots(const Sort4* s, const Slot& a, const Slot& b) {
  if (a.high != b.high) return a.high < b.high ? -1 : 1;
  if (a.low != b.low) return a.low < b.low ? -1 : 1;
  return compareBeyondPrefix(s, a.entry, b.entry);
}

Head4 headOf(const Sort4* s, const char* entry) {
  const Prefix p = prefixOf(s, entry);
  return Head4{p.high, p.low, recordOf(s, entry), head4entry};
}

// Same sign as compareEntries on the entries the heads were taken from.
int compareHeads(const Sort4* s, const Head4& a, const char* entryA, const Head4& b, const char* entryB) {
  if (a.high != b.high) return a.high < b.high ? -1 : 1;
  if (a.low != b.low) return a.low < b.low ? -1 : 1;
  const int rc = compareBeyondPrefixKey(s, entryA, entryB);
  return rc != 0 ? rc : compareRecords(a.record, b.record);
}

template <typename T, typename Compare>
void insertionSort(T* p, long lo, long hi, Compare compare) {
  for (long i = lo + 1; i <= hi; i++) {
    T v = p[i];
    long j = i - 1;
    while (j >= lo && compare(p[j], v) > 0) {
      p[j + 1] = p[j];
      j--;
    }
    p[j + 1] = v;
  }
}

// Moves the entries of p[lo+1 .. hi-2] below the pivot at p[hi-1] before
// the others, and the pivot between them; its place. p[lo] and p[hi] are
// already on their sides. The plain form: a scan from each end.
template <typename T, typename Compare>
long partitionScanning(T* p, long lo, long hi, Compare compare) {
  const T pivot = p[hi - 1];
  long i = lo;
  long j = hi - 1;
  for (;;) {
    while (compare(p[++i], pivot) < 0) {
    }
    while (compare(p[--j], pivot) > 0) {
    }
    if (i >= j) break;
    std::swap(p[i], p[j]);
  }
  std::swap(p[i], p[hi - 1]);
  return i;
}

// Iterative quick sort: median-of-three pivot, the larger part stacked and
// the smaller one taken next (so 32 ranges always suffice), ranges of 8 or
// fewer finished by insertion sort. `partition` is partitionScanning or a
// form with the same result.
template <typename T, typename Compare, typename Partition>
void quickSortOf(T* p, long count, Compare compare, Partition partition) {
  struct Range {
    long lo, hi;
  };
  Range stack[32];
  int depth = 0;
  long lo = 0;
  long hi = count - 1;
  for (;;) {
    while (hi - lo + 1 > 8) {
      const long mid = lo + (hi - lo) / 2;
      if (compare(p[mid], p[lo]) < 0) std::swap(p[mid], p[lo]);
      if (compare(p[hi], p[lo]) < 0) std::swap(p[hi], p[lo]);
      if (compare(p[hi], p[mid]) < 0) std::swap(p[hi], p[mid]);
      // p[lo] <= p[mid] <= p[hi]: both ends act as sentinels.
      std::swap(p[mid], p[hi - 1]);
      const long i = partition(p, lo, hi);
      // [lo, i-1] and [i+1, hi]: stack the larger, go on with the smaller.
      assert(depth < 32);
      if (i - lo > hi - i) {
        stack[depth++] = Range{lo, i - 1};
        lo = i + 1;
      } else {
        stack[depth++] = Range{i + 1, hi};
        hi = i - 1;
      }
    }
    if (hi > lo) insertionSort(p, lo, hi, compare);
    if (depth == 0) break;
    depth--;
    lo = stack[depth].lo;
    hi = stack[depth].hi;
  }
}

// Whether a slot sorts before the pivot. The two prefix words compare as
// one 128-bit number, which compiles to a few flag operations instead of
// branches the processor cannot foresee; only equal prefixes read the
// entries.
bool slotBelow(const Sort4* s, const Slot& a, const Slot& pivot) {
#ifdef __SIZEOF_INT128__
  const unsigned __int128 x = (static_cast<unsigned __int128>(a.high) << 64) | a.low;
  const unsigned __int128 y = (static_cast<unsigned __int128>(pivot.high) << 64) | pivot.low;
  if (x == y) [[unlikely]] return compareBeyondPrefix(s, a.entry, pivot.entry) < 0;
  return x < y;
#else
  return compareSlots(s, a, pivot) < 0;
#endif
}

// partitionScanning's result for slots, found a block at a time (as in
// Edelkamp and Weiss's BlockQuicksort): the places of the misplaced slots
// of a block from each end are gathered without branches, then swapped in
// pairs. What is left when the ends are two blocks apart is scanned.
long partitionSlots(const Sort4* s, Slot* p, long lo, long hi) {
  constexpr int block = 64;
  const Slot pivot = p[hi - 1];
  long l = lo + 1;  // [l, r]: not yet placed
  long r = hi - 2;
  unsigned char fromLeft[block];  // offsets from l of slots not below the pivot
  unsigned char fromRight[block];  // offsets back from r of slots below it
  int nLeft = 0, nRight = 0, firstLeft = 0, firstRight = 0;
  while (r - l + 1 > 2 * block) {
    if (nLeft == 0) {
      firstLeft = 0;
      for (int k = 0; k < block; k++) {
        fromLeft[nLeft] = static_cast<unsigned char>(k);
        nLeft += !slotBelow(s, p[l + k], pivot);
      }
    }
    if (nRight == 0) {
      firstRight = 0;
      for (int k = 0; k < block; k++) {
        fromRight[nRight] = static_cast<unsigned char>(k);
        nRight += slotBelow(s, p[r - k], pivot);
      }
    }
    const int pairs = nLeft < nRight ? nLeft : nRight;
    for (int k = 0; k < pairs; k++) std::swap(p[l + fromLeft[firstLeft + k]], p[r - fromRight[firstRight + k]]);
    nLeft -= pairs;
    nRight -= pairs;
    firstLeft += pairs;
    firstRight += pairs;
    if (nLeft == 0) l += block;
    if (nRight == 0) r -= block;
  }
  // Everything before l is below the pivot and everything after r above
  // it; a block still holding misplaced slots lies inside [l, r].
  long i = l;
  long j = r;
  for (;;) {
    while (i <= j && slotBelow(s, p[i], pivot)) i++;
    while (i <= j && !slotBelow(s, p[j], pivot)) j--;
    if (i > j) break;
    std::swap(p[i], p[j]);
  }
  std::swap(p[i], p[hi - 1]);
  return i;
}

// Most slots a sort takes beside its own memory (1.5 MB).
constexpr long maxSlots = 65536;
// Fewest entries a run needs before the helper sorts it: below it, handing
// it over costs more than the sort.
constexpr long minShared = 4096;

void quickSortSlots(const Sort4* s, Slot* slots, long count) {
  quickSortOf(
      slots, count, [s](const Slot& a, const Slot& b) { return compareSlots(s, a, b); },
      [s](Slot* p, long lo, long hi) { return partitionSlots(s, p, lo, hi); });
}

// Sorts the pointers to the entries. With room for the slots, the same
// steps run on slots carrying key prefixes; the order comes out the same.
void quickSort(const Sort4* s, char** p, long count) {
  if (count < 2) return;
  auto* slots =
      count > maxSlots ? nullptr : static_cast<Slot*>(std::malloc(static_cast<std::size_t>(count) * sizeof(Slot)));
  if (slots == nullptr) {
    const auto compare = [s](const char* a, const char* b) { return compareEntries(s, a, b); };
    quickSortOf(p, count, compare, [compare](char** q, long lo, long hi) { return partitionScanning(q, lo, hi, compare); });
    return;
  }
  for (long i = 0; i < count; i++) slots[i] = slotOf(s, p[i]);
  quickSortSlots(s, slots, count);
  for (long i = 0; i < count; i++) p[i] = slots[i].entry;
  std::free(slots);
}

// The helper's task: the run's copied entries sorted where they lie, so
// that they go to the spool in one write. The slots are sorted, then each
// cycle of the order is followed from its first place, with the entry that
// held it set aside in the spare entry after the run.
void sortRun(void* argument) {
  auto* s = static_cast<Sort4*>(argument);
  auto* slots = static_cast<Slot*>(s->runSlots);
  const long n = s->runCount;
  const auto len = static_cast<std::size_t>(s->entryLen);
  char* base = s->runEntries;
  char* spare = base + static_cast<std::size_t>(n) * len;
  for (long i = 0; i < n; i++) slots[i] = slotOf(s, base + static_cast<std::size_t>(i) * len);
  quickSortSlots(s, slots, n);
  // From here a slot's `high` is the place its entry comes from, and a
  // null entry marks a place already filled.
  for (long i = 0; i < n; i++) slots[i].high = static_cast<std::uint64_t>(slots[i].entry - base) / len;
  for (long i = 0; i < n; i++) {
    if (slots[i].entry == nullptr) continue;
    if (slots[i].high == static_cast<std::uint64_t>(i)) {
      slots[i].entry = nullptr;
      continue;
    }
    std::memcpy(spare, base + static_cast<std::size_t>(i) * len, len);
    for (long j = i;;) {
      const auto from = static_cast<long>(slots[j].high);
      slots[j].entry = nullptr;
      char* to = base + static_cast<std::size_t>(j) * len;
      if (from == i) {
        std::memcpy(to, spare, len);
        break;
      }
      std::memcpy(to, base + static_cast<std::size_t>(from) * len, len);
      j = from;
    }
  }
}

void freeUnits(Sort4* s) {
  while (Link4* unit = l4pop(&s->units)) mem4freeDefault(s->pool, unit);
}

// Gives the entries of one more pool unit to the next free slots; false when
// no unit can be had.
bool addUnit(Sort4* s) {
  auto* unit = static_cast<Link4*>(mem4allocDefault(s->pool, nullptr, 0));
  if (unit == nullptr) return false;
  l4add(&s->units, unit);
  char* entry = reinterpret_cast<char*>(unit) + sizeof(Link4);
  for (long i = 0; i < s->entriesPerUnit && s->slotsWithMemory < s->capacity; i++) {
    s->pointers[s->slotsWithMemory++] = entry;
    entry += s->entryLen;
  }
  return true;
}

// Waits for the run the helper has, if any.
void waitRun(Sort4* s) {
  if (s->runPosted) helper4wait(&s->runJob);
  s->runPosted = 0;
}

// Waits for a run still with the helper and frees the run's memory.
void freeRun(Sort4* s) {
  waitRun(s);
  std::free(s->runEntries);
  std::free(s->runSlots);
  s->runEntries = nullptr;
  s->runSlots = nullptr;
}

int openSpoolFile(Sort4* s) {
  if (s->fileOpen) return 0;
  const int rc = file4temp(&s->file, s->c4, 1, 1, nullptr);
  if (rc < 0) return rc;
  s->fileOpen = 1;
  file4seqWriteInit(&s->writer, &s->file, 0, s->writeBuffer, s->writeBufferLen);
  return 0;
}

// Waits for the run the helper is sorting, if any, and writes it as the
// next spool. REQUIRES: no other spool written since that run was handed.
int writeRun(Sort4* s) {
  if (!s->runPosted) return 0;
  assert(s->spoolCount == s->runSpool + 1);
  waitRun(s);
  int rc = openSpoolFile(s);
  if (rc == 0) {
    rc = file4seqWrite(&s->writer, s->runEntries, static_cast<std::uint32_t>(s->runCount * s->entryLen));
  }
  return rc < 0 ? rc : 0;
}

// Hands the entries put since the last spool to the helper, which sorts a
// copy of them while new entries take their place; false when the run is
// too small or the copy cannot be had.
bool handRun(Sort4* s) {
  if (s->helper == nullptr || s->nPut < minShared || s->slotsWithMemory > maxSlots) return false;
  // Runs are flushed only once the slots with memory are full, and those
  // no longer change after the first flush: every run fits that many.
  assert(s->nPut <= s->slotsWithMemory);
  if (s->runEntries == nullptr) {
    // Sized once for the largest run, and one spare entry.
    s->runEntries = static_cast<char*>(std::malloc(static_cast<std::size_t>(s->slotsWithMemory + 1) * s->entryLen));
    s->runSlots = std::malloc(static_cast<std::size_t>(s->slotsWithMemory) * sizeof(Slot));
  }
  if (s->runEntries == nullptr || s->runSlots == nullptr) return false;
  // Entries were given out a unit at a time, so neighbouring slots mostly
  // point at neighbouring entries: copy those stretches whole.
  const auto len = static_cast<std::size_t>(s->entryLen);
  char* to = s->runEntries;
  for (long i = 0; i < s->nPut;) {
    long j = i + 1;
    while (j < s->nPut && s->pointers[j] == s->pointers[j - 1] + len) j++;
    std::memcpy(to, s->pointers[i], static_cast<std::size_t>(j - i) * len);
    to += static_cast<std::size_t>(j - i) * len;
    i = j;
  }
  s->runCount = s->nPut;
  s->runSpool = s->spoolCount;
  s->runPosted = 1;
  helper4post(s->helper, &s->runJob, sortRun, s);
  return true;
}

// Writes the entries put since the last spool, sorted, as one more spool
// (with a helper, once it has sorted them: the spools come out the same).
int flushSpool(Sort4* s) {
  // The run before this one is the spool before it.
  int rc = writeRun(s);
  if (rc < 0) return rc;
  if (!handRun(s)) {
    quickSort(s, s->pointers, s->nPut);
    rc = openSpoolFile(s);
    for (long i = 0; i < s->nPut && rc == 0; i++) {
      rc = file4seqWrite(&s->writer, s->pointers[i], static_cast<std::uint32_t>(s->entryLen));
    }
    if (rc < 0) return rc;
  }
  s->lastSpoolEntries = s->nPut;
  s->nPut = 0;
  s->spoolCount++;
  return 0;
}

int fail(Sort4* s, int rc) {
  sort4free(s);
  return rc < 0 ? rc : -1;
}

const char* currentOf(const Sort4* s, long spool) {
  const Spool4& sp = s->spools[spool];
  return sp.buffer + sp.position;
}

// Whether spool a's current entry comes out before spool b's: a spool not
// yet loaded before any, one used up after all.
bool ahead(const Sort4* s, long a, long b) {
  const Head4& x = s->heads[a];
  const Head4& y = s->heads[b];
  if ((x.state | y.state) != head4entry) [[unlikely]] return x.state < y.state;
#ifdef __SIZEOF_INT128__
  // compareHeads's first steps as one 128-bit comparison, which compiles to
  // flag operations instead of a branch the processor cannot foresee.
  const unsigned __int128 p = (static_cast<unsigned __int128>(x.high) << 64) | x.low;
  const unsigned __int128 q = (static_cast<unsigned __int128>(y.high) << 64) | y.low;
  if (p != q) [[likely]] return p < q;
#endif
  return compareHeads(s, x, currentOf(s, a), y, currentOf(s, b)) < 0;
}

// Plays the matches of the subtree at node n: leaves each loser at its
// node and returns the winner.
long playBelow(Sort4* s, long n) {
  if (n >= s->spoolCount) return n - s->spoolCount;
  const long left = playBelow(s, 2 * n);
  const long right = playBelow(s, 2 * n + 1);
  const bool rightWins = ahead(s, right, left);
  s->tree[n] = rightWins ? left : right;
  return rightWins ? right : left;
}

void buildTree(Sort4* s) { s->tree[0] = playBelow(s, 1); }

// Plays the winner's matches again, from its leaf up, once its entry has
// changed: one comparison a level, and the new winner at the root.
void replayWinner(Sort4* s) {
  long winner = s->tree[0];
  for (long n = (s->spoolCount + winner) / 2; n > 0; n /= 2) {
    const long other = s->tree[n];
    const bool swap = ahead(s, other, winner);
    s->tree[n] = swap ? winner : other;
    winner = swap ? other : winner;
  }
  s->tree[0] = winner;
}

// What stopped a spool's step: nothing, a failed read, or a spool that came
// back shorter than it was written or out of order; and what else can stop
// the helper's merge: a failed write of the merged file.
enum SpoolFault { spoolOk, spoolReadFailed, spoolDamaged, mergeWriteFailed };

// Moves a spool one entry on, reading its next chunk when the buffer is
// used up (its first when nothing is loaded yet), and checks the entry
// against the one before. On the helper (`quiet`) the reads report nothing;
// on the program's thread a failed read has already been reported when
// this returns.
SpoolFault advanceSpool(Sort4* s, long number, bool quiet) {
  Spool4* sp = s->spools + number;
  const bool hadEntry = sp->position < sp->bytes;
  const Head4 before = s->heads[number];
  const char* beforeEntry = sp->buffer + sp->position;
  sp->position += static_cast<std::uint32_t>(s->entryLen);
  if (sp->position >= sp->bytes) {
    if (sp->fileOffset < 0) {
      s->heads[number].state = head4usedUp;
      s->spoolActive--;
      return spoolOk;
    }
    // The read overwrites the entry the next one is checked against.
    if (hadEntry) {
      std::memcpy(s->previous, beforeEntry, static_cast<std::size_t>(s->entryLen));
      beforeEntry = s->previous;
    }
    const std::int64_t left = sp->spoolEnd - sp->fileOffset;
    const std::uint32_t want =
        left < static_cast<std::int64_t>(s->bufferPerSpool) ? static_cast<std::uint32_t>(left) : s->bufferPerSpool;
    const auto at = static_cast<std::uint64_t>(sp->fileOffset);
    File4* file = s->readingMerged ? &s->mergedFile : &s->file;
    std::int64_t got;
    if (quiet) {
      got = file4readQuiet(file, at, sp->buffer, want);
      if (got < 0) {
        s->mergeFaultAt = sp->fileOffset;
        s->mergeFaultLen = want;
        return spoolReadFailed;
      }
    } else {
      got = file4read(file, at, sp->buffer, want);
      if (error4code(s->c4) < 0) return spoolReadFailed;
    }
    if (got != want || want == 0) return spoolDamaged;
    sp->fileOffset += got;
    if (sp->fileOffset >= sp->spoolEnd) sp->fileOffset = -1;
    sp->bytes = static_cast<std::uint32_t>(got);
    sp->position = 0;
  }
  const char* entry = sp->buffer + sp->position;
  s->heads[number] = headOf(s, entry);
  if (hadEntry && compareHeads(s, s->heads[number], entry, before, beforeEntry) < 0) return spoolDamaged;
  return spoolOk;
}

// Moves the spool whose entry went out one entry on and finds the next.
SpoolFault stepSpool(Sort4* s, bool quiet) {
  const SpoolFault fault = advanceSpool(s, s->tree[0], quiet);
  if (fault == spoolOk) replayWinner(s);
  return fault;
}

int damagedSpool(Sort4* s) {
  return error4raiseText(s->c4, e4read, ext4::sort4next, s->readingMerged ? s->mergedFile.name : s->file.name);
}

// A spool's fault on the program's thread as a result; negative after a
// report.
int reportFault(Sort4* s, SpoolFault fault) {
  switch (fault) {
    case spoolOk: return 0;
    case spoolReadFailed: return -1;
    case spoolDamaged:
    case mergeWriteFailed: break;  // a step never gives it: only the helper writes
  }
  return damagedSpool(s);
}

// The program thread's step of the merge; negative after a report.
int nextSpoolEntry(Sort4* s) { return reportFault(s, stepSpool(s, false)); }

// The helper's merge (see sort4mergeAhead): every entry in order into the
// merged buffer, written to the merged file each time it fills.

void mergeAll(void* argument) {
  auto* s = static_cast<Sort4*>(argument);
  const auto len = static_cast<std::uint32_t>(s->entryLen);
  std::uint32_t used = 0;
  // Writes what the buffer holds behind what the file holds; false when
  // the write failed.
  const auto flush = [s, &used]() {
    const auto at = static_cast<std::uint64_t>(s->mergedEnd);
    if (used > 0 && file4writeLow(&s->mergedFile, at, s->mergedBuffer, used) != 0) {
      s->mergeFault = mergeWriteFailed;
      return false;
    }
    s->mergedEnd += used;
    used = 0;
    return true;
  };
  for (;;) {
    const SpoolFault fault = stepSpool(s, true);
    if (fault != spoolOk) {
      s->mergeFault = fault;
      return;
    }
    if (s->spoolActive == 0) break;
    if (used + len > s->mergedBufferLen && !flush()) return;
    const Spool4* sp = s->spools + s->tree[0];
    std::memcpy(s->mergedBuffer + used, sp->buffer + sp->position, len);
    used += len;
  }
  flush();
}

// Waits for the helper's merge and sets the merge to read its entries back
// as the one spool, loaded by the next step; negative after a report.
int takeMerged(Sort4* s) {
  helper4wait(&s->mergeJob);
  s->mergePosted = 0;
  switch (s->mergeFault) {
    case 0: break;
    case spoolReadFailed:
      return file4readError(&s->file, static_cast<std::uint64_t>(s->mergeFaultAt), s->mergeFaultLen, "sort4get");
    case mergeWriteFailed: return error4raiseText(s->c4, e4write, ext4::file4write, s->mergedFile.name);
    default: return damagedSpool(s);
  }
  s->readingMerged = 1;
  Spool4* sp = s->spools;
  sp->buffer = s->mergedBuffer;
  sp->position = 0;
  sp->bytes = 0;
  sp->fileOffset = s->mergedEnd > 0 ? 0 : -1;
  sp->spoolEnd = s->mergedEnd;
  s->bufferPerSpool = s->mergedBufferLen;
  // Every other spool is used up: the merged one wins every match.
  s->heads[0].state = head4unloaded;
  s->spoolActive = 1;
  buildTree(s);
  return 0;
}

int spoolsInit(Sort4* s) {
  if (s->nPut > 0) {
    int rc = flushSpool(s);
    if (rc < 0) return rc;
  }
  int rc = writeRun(s);
  if (rc < 0) return rc;
  // The run's memory stays, as spool buffers beside the units: its entries
  // and its slots, in entries of room each.
  struct Region {
    char* at;
    long room;
  };
  Region regions[2] = {};
  if (s->runEntries != nullptr) regions[0] = {s->runEntries, s->slotsWithMemory + 1};
  if (s->runSlots != nullptr) {
    regions[1] = {static_cast<char*>(s->runSlots),
                  static_cast<long>(static_cast<std::size_t>(s->slotsWithMemory) * sizeof(Slot) / s->entryLen)};
  }
  rc = file4seqWriteFinish(&s->writer);
  if (rc < 0) return rc;
  std::free(s->writeBuffer);
  s->writeBuffer = nullptr;
  const long slotsPerSpool = s->slotsWithMemory;
  std::free(s->pointers);
  s->pointers = nullptr;

  s->spools = static_cast<Spool4*>(std::calloc(static_cast<std::size_t>(s->spoolCount), sizeof(Spool4)));
  s->heads = static_cast<Head4*>(std::calloc(static_cast<std::size_t>(s->spoolCount), sizeof(Head4)));
  s->tree = static_cast<long*>(std::calloc(static_cast<std::size_t>(s->spoolCount), sizeof(long)));
  s->previous = static_cast<char*>(std::malloc(static_cast<std::size_t>(s->entryLen)));
  while (s->spools == nullptr || s->heads == nullptr || s->tree == nullptr || s->previous == nullptr) {
    // Give pool units back one at a time for the spool records.
    if (s->units.nLink == 0) return error4raise(s->c4, e4memory, ext4::sort4spools);
    mem4freeDefault(s->pool, l4pop(&s->units));
    if (s->spools == nullptr) {
      s->spools = static_cast<Spool4*>(std::calloc(static_cast<std::size_t>(s->spoolCount), sizeof(Spool4)));
    }
    if (s->heads == nullptr) {
      s->heads = static_cast<Head4*>(std::calloc(static_cast<std::size_t>(s->spoolCount), sizeof(Head4)));
    }
    if (s->tree == nullptr) {
      s->tree = static_cast<long*>(std::calloc(static_cast<std::size_t>(s->spoolCount), sizeof(long)));
    }
    if (s->previous == nullptr) s->previous = static_cast<char*>(std::malloc(static_cast<std::size_t>(s->entryLen)));
  }

  // Share the units, and the run's memory, among the spools: e entries of
  // buffer each, as many as still leave every spool a buffer.
  long e = 0;
  for (;;) {
    const long units = static_cast<long>(s->units.nLink);
    const auto spoolsFor = [&](long entries) {
      return units * (s->entriesPerUnit / entries) + regions[0].room / entries + regions[1].room / entries;
    };
    e = (units * s->entriesPerUnit + regions[0].room + regions[1].room) / s->spoolCount;
    while (e > 0 && spoolsFor(e) < s->spoolCount) e--;
    if (e > 0) break;
    auto* unit = static_cast<Link4*>(mem4allocDefault(s->pool, nullptr, 0));
    if (unit != nullptr) {
      l4add(&s->units, unit);
      continue;
    }
    // No unit of this size: smaller ones may still be had. Halve the
    // entries per unit and build the pool again from nothing.
    s->entriesPerUnit /= 2;
    if (s->entriesPerUnit == 0) return error4raise(s->c4, e4memory, ext4::sort4spools);
    freeUnits(s);
    mem4drop(s->pool);
    s->unitSize = static_cast<std::uint32_t>(s->entriesPerUnit * s->entryLen + static_cast<long>(sizeof(Link4)));
    s->pool = mem4createDefault(s->c4, 1, s->unitSize, 1, 1);
    if (s->pool == nullptr) return error4raise(s->c4, e4memory, ext4::sort4spools);
  }
  s->bufferPerSpool = static_cast<std::uint32_t>(e * s->entryLen);
  s->bytesPerSpool = static_cast<std::int64_t>(slotsPerSpool) * s->entryLen;

  // Every spool but the last is loaded; the last one, not loaded, wins the
  // tree until the first output call loads it. The run's memory is handed
  // out first, then the units.
  const long perUnit = s->entriesPerUnit / e;
  Link4* unit = nullptr;
  int nextRegion = 0;
  long inRegion = 0;
  long regionRoom = 0;
  char* region = nullptr;
  for (long i = 0; i < s->spoolCount; i++) {
    while (inRegion == regionRoom) {
      if (nextRegion < 2) {
        region = regions[nextRegion].at;
        regionRoom = regions[nextRegion].room / e;
        nextRegion++;
      } else {
        unit = unit == nullptr ? l4first(&s->units) : l4next(&s->units, unit);
        assert(unit != nullptr);
        region = reinterpret_cast<char*>(unit) + sizeof(Link4);
        regionRoom = perUnit;
      }
      inRegion = 0;
    }
    Spool4* sp = s->spools + i;
    sp->buffer = region + inRegion * e * s->entryLen;
    inRegion++;
    sp->position = 0;
    sp->bytes = 0;
    sp->fileOffset = i * s->bytesPerSpool;
    const long entries = i == s->spoolCount - 1 ? s->lastSpoolEntries : slotsPerSpool;
    sp->spoolEnd = sp->fileOffset + static_cast<std::int64_t>(entries) * s->entryLen;
    if (i < s->spoolCount - 1) {
      rc = reportFault(s, advanceSpool(s, i, false));
      if (rc < 0) return rc;
    } else {
      s->heads[i].state = head4unloaded;
    }
  }
  s->spoolActive = s->spoolCount;
  buildTree(s);
  s->merging = 1;
  return 0;
}

}  // namespace

int sort4initSet(Sort4* s, Code4* c4, int keyLen, int infoLen) {
  std::memset(static_cast<void*>(s), 0, sizeof *s);
  s->c4 = c4;
  s->keyLen = keyLen;
  s->infoLen = infoLen;
  s->infoOffset = keyLen + 4;
  s->entryLen = keyLen + 4 + infoLen;
  // A unit holds at least one entry and the array at least two slots, so
  // even the smallest buffer setting sorts (in many spools).
  long unit = c4->sortBufferSize;
  if (unit < static_cast<long>(sizeof(Link4)) + s->entryLen) unit = static_cast<long>(sizeof(Link4)) + s->entryLen;
  s->unitSize = static_cast<std::uint32_t>(unit);
  s->capacity = c4->sortBufferSize / 4;
  if (s->capacity < 2) s->capacity = 2;
  s->entriesPerUnit = (unit - static_cast<long>(sizeof(Link4))) / s->entryLen;
  s->moreMemory = 1;
  return 0;
}

int sort4initAlloc(Sort4* s) {
  s->writeBufferLen = static_cast<std::uint32_t>(s->c4->sortFileBufferSize);
  s->writeBuffer = static_cast<char*>(std::malloc(s->writeBufferLen));
  for (;;) {
    s->pointers = static_cast<char**>(std::malloc(static_cast<std::size_t>(s->capacity) * sizeof(char*)));
    if (s->pointers != nullptr) break;
    s->capacity /= 2;
    if (s->capacity < minimumSlots) break;
  }
  s->pool = mem4createDefault(s->c4, 1, s->unitSize, 1, 1);
  if (s->writeBuffer == nullptr || s->pointers == nullptr || s->pool == nullptr || !addUnit(s)) {
    sort4free(s);
    return error4raise(s->c4, e4memory, ext4::sort4init);
  }
  return 0;
}

int sort4init(Sort4* s, Code4* c4, int keyLen, int infoLen) {
  if (s == nullptr || c4 == nullptr) return error4raise(c4, e4parmNull, ext4::sort4init);
  if (c4->currentError < 0) return -1;
  if (keyLen <= 0 || infoLen < 0) return error4raise(c4, e4parm, ext4::sort4init);
  sort4initSet(s, c4, keyLen, infoLen);
  return sort4initAlloc(s);
}

int sort4put(Sort4* s, long recordNumber, const void* key, const void* info) {
  if (s->c4->currentError < 0) return -1;
  if (recordNumber < 0 || key == nullptr || recordNumber > 0x7FFFFFFFL) return error4raise(s->c4, e4parm, ext4::sort4put);
  assert(s->pointers != nullptr && !s->merging);
  if (s->nPut == s->slotsWithMemory && s->slotsWithMemory < s->capacity && s->moreMemory) {
    if (!addUnit(s)) {
      // No more units: the free end of the pointer array holds entries.
      const long used = s->slotsWithMemory;
      const long n = static_cast<long>(static_cast<std::size_t>(s->capacity - used - 1) * sizeof(char*) /
                                       (static_cast<std::size_t>(s->entryLen) + sizeof(char*)));
      s->capacity = used + n;
      char* entry = reinterpret_cast<char*>(s->pointers + s->capacity);
      for (long i = 0; i < n; i++) {
        s->pointers[s->slotsWithMemory++] = entry;
        entry += s->entryLen;
      }
      s->moreMemory = 0;
    }
  }
  if (s->nPut == s->slotsWithMemory) {
    int rc = flushSpool(s);
    if (rc < 0) return fail(s, rc);
  }
  char* entry = s->pointers[s->nPut++];
  std::memcpy(entry, key, static_cast<std::size_t>(s->keyLen));
  const auto r = static_cast<std::int32_t>(recordNumber);
  std::memcpy(entry + s->keyLen, &r, sizeof r);
  if (s->infoLen > 0) {
    if (info != nullptr) {
      std::memcpy(entry + s->infoOffset, info, static_cast<std::size_t>(s->infoLen));
    } else {
      std::memset(entry + s->infoOffset, 0, static_cast<std::size_t>(s->infoLen));
    }
  }
  return 0;
}

int sort4getInit(Sort4* s) {
  if (s->c4->currentError < 0) return -1;
  assert(!s->merging);
  if (s->spoolCount == 0) {
    quickSort(s, s->pointers, s->nPut);
    std::free(s->writeBuffer);
    s->writeBuffer = nullptr;
    s->readPosition = 0;
    return 0;
  }
  int rc = spoolsInit(s);
  if (rc < 0) return fail(s, rc);
  return 0;
}

int sort4mergeAhead(Sort4* s) {
  if (s->c4->currentError < 0) return -1;
  assert(s->merging || s->readPosition == 0);
  if (!s->merging || s->helper == nullptr || s->file.cached || s->mergePosted) return 0;
  // The first output call loads the last spool, the tree's winner till then.
  assert(s->spoolActive > 0 && s->heads[s->tree[0]].state == head4unloaded);
  const auto len = static_cast<std::uint32_t>(s->entryLen);
  const auto chunk = static_cast<std::uint32_t>(s->c4->sortFileBufferSize > 0 ? s->c4->sortFileBufferSize : 0);
  s->mergedBufferLen = chunk < len ? len : chunk - chunk % len;
  s->mergedBuffer = static_cast<char*>(std::malloc(s->mergedBufferLen));
  if (s->mergedBuffer == nullptr) return 0;  // the merge stays on this thread
  // A file of its own: writes past the end of the spool file could fill in
  // a spool cut short, which must read back short.
  const int rc = file4temp(&s->mergedFile, s->c4, 1, 1, nullptr);
  if (rc < 0) return rc;
  s->mergedFileOpen = 1;
  if (s->mergedFile.cached) return 0;
  s->mergedEnd = 0;
  s->mergeFault = 0;
  s->mergePosted = 1;
  helper4post(s->helper, &s->mergeJob, mergeAll, s);
  return 0;
}

int sort4get(Sort4* s, long* recordNumber, const char** key, const char** info) {
  if (s->c4->currentError < 0) return -1;
  const char* entry = nullptr;
  if (!s->merging) {
    if (s->pointers == nullptr || s->readPosition >= s->nPut) {
      sort4free(s);
      return r4done;
    }
    entry = s->pointers[s->readPosition++];
  } else {
    if (s->mergePosted) {
      const int rc = takeMerged(s);
      if (rc < 0) return fail(s, rc);
    }
    if (s->spoolActive == 0) {
      sort4free(s);
      return r4done;
    }
    int rc = nextSpoolEntry(s);
    if (rc < 0) return fail(s, rc);
    if (s->spoolActive == 0) {
      sort4free(s);
      return r4done;
    }
    const Spool4* next = s->spools + s->tree[0];
    entry = next->buffer + next->position;
  }
  if (recordNumber != nullptr) *recordNumber = recordOf(s, entry);
  if (key != nullptr) *key = entry;
  if (info != nullptr) *info = entry + s->infoOffset;
  return 0;
}

int sort4free(Sort4* s) {
  if (s == nullptr) return 0;
  // The helper may still be merging, in the buffers freed below.
  if (s->mergePosted) helper4wait(&s->mergeJob);
  // The helper may still be sorting a copy of the last run.
  freeRun(s);
  // Closing first: the write-behind worker may still be writing a half of
  // the spool buffer. Queued spool writes are dropped, the running one is
  // waited for, and the file is removed as it closes.
  int rc = 0;
  if (s->fileOpen) rc = file4close(&s->file);
  if (s->mergedFileOpen) {
    const int closed = file4close(&s->mergedFile);
    if (rc == 0) rc = closed;
  }
  std::free(s->mergedBuffer);
  if (s->pool != nullptr) {
    freeUnits(s);
    mem4drop(s->pool);
  }
  std::free(s->pointers);
  std::free(s->writeBuffer);
  std::free(s->spools);
  std::free(s->heads);
  std::free(s->tree);
  std::free(s->previous);
  Code4* c4 = s->c4;
  std::memset(static_cast<void*>(s), 0, sizeof *s);
  s->c4 = c4;
  return rc < 0 ? rc : 0;
}

}  // namespace tessaly
