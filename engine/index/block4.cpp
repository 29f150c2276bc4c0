// Nodes in memory: entries of branches and compact leaves, the soundness
// check of a node read from the file, moving and seeking inside a node, and
// rewriting a leaf from whole keys.
#include "index/block4.h"

#include <cassert>
#include <cstring>

#include "format/coding.h"
#include "format/cdx4format.h"

namespace tessaly {
namespace {

unsigned bitLength(unsigned long v) {
  unsigned n = 0;
  while (v != 0) {
    n++;
    v >>= 1;
  }
  return n;
}

std::uint64_t loadInfo(const unsigned char* p, unsigned len) {
  std::uint64_t v = 0;
  for (unsigned i = len; i-- > 0;) v = (v << 8) | p[i];
  return v;
}

void storeInfo(unsigned char* p, unsigned len, std::uint64_t v) {
  for (unsigned i = 0; i < len; i++) {
    p[i] = static_cast<unsigned char>(v);
    v >>= 8;
  }
}

std::uint32_t maskOf(unsigned bits) { return bits >= 32 ? 0xFFFFFFFFu : ((1u << bits) - 1u); }

LeafLayout layoutOf(const unsigned char* data) {
  LeafLayout l{};
  l.recBits = data[cdx::lRecBits];
  l.dupBits = data[cdx::lDupBits];
  l.trailBits = data[cdx::lTrailBits];
  l.infoLen = data[cdx::lInfoLen];
  l.recMask = maskOf(l.recBits);
  l.dupMask = maskOf(l.dupBits);
  l.trailMask = maskOf(l.trailBits);
  return l;
}

LeafEntry entryOf(const unsigned char* data, const LeafLayout& l, int i) {
  // Every node is at least the default block size long, so an entry that
  // starts 8 bytes or more before that reads its bytes in one load.
  const unsigned at = cdx::leafEntries + static_cast<unsigned>(i) * l.infoLen;
  const std::uint64_t v = at + 8 <= cdx::defaultBlockSize && l.infoLen < 8
                              ? load64le(data + at) & ((std::uint64_t{1} << (8 * l.infoLen)) - 1)
                              : loadInfo(data + at, l.infoLen);
  LeafEntry e{};
  e.recNo = static_cast<std::uint32_t>(v & l.recMask);
  e.dup = static_cast<int>((v >> l.recBits) & l.dupMask);
  e.trail = static_cast<int>((v >> (l.recBits + l.dupBits)) & l.trailMask);
  return e;
}

int storedBytes(const Block4* b, const LeafEntry& e) { return block4keyLen(b) - e.dup - e.trail; }

// Builds an entry's key over the key before it: its `s` stored bytes after
// the bytes the two share, then its trailing pad bytes. Most entries of a
// leaf have no trailing bytes, and many store none.
void placeEntry(unsigned char* key, int keyLen, const unsigned char* stored, int s, const LeafEntry& e,
                unsigned char pad) {
  if (s > 0) std::memcpy(key + e.dup, stored, static_cast<std::size_t>(s));
  if (e.trail > 0) std::memset(key + keyLen - e.trail, pad, static_cast<std::size_t>(e.trail));
}

unsigned char* keyBytes(Block4* b) { return b->key + 4; }

// Whether keys keep their trailing pad bytes in the leaf: the tag says.
bool trailsKept(const Tag4file* t) { return t->trailsKept != 0; }

int trailOf(const Tag4file* t, const unsigned char* key) {
  if (trailsKept(t)) return 0;
  return static_cast<int>(
      trailingRunLength(key, static_cast<std::size_t>(t->header.keyLen), static_cast<unsigned char>(t->padByte)));
}

// Widths a leaf takes for these entries: its own, with the record-number
// bits raised 8 at a time until every record number fits.
bool widen(LeafLayout& l, std::uint32_t maxRecNo) {
  while (maxRecNo > l.recMask) {
    if (l.recBits + 8 > 32) return false;
    l.recBits += 8;
    l.infoLen += 1;
    l.recMask = maskOf(l.recBits);
  }
  return true;
}

// Counts a rewrite gives `key` stored after `prev` (null: first in the
// leaf), whose trailing count was `prevTrail`.
void pairCounts(const Tag4file* t, const LeafLayout& l, const unsigned char* prev, int prevTrail,
                const unsigned char* key, int* dup, int* trail) {
  int tr = trailOf(t, key);
  if (static_cast<unsigned>(tr) > l.trailMask) tr = static_cast<int>(l.trailMask);
  int d = 0;
  if (prev != nullptr) {
    const int cap = t->header.keyLen - (prevTrail > tr ? prevTrail : tr);
    if (cap > 0) d = static_cast<int>(commonPrefixLength(key, prev, static_cast<std::size_t>(cap)));
    if (static_cast<unsigned>(d) > l.dupMask) d = static_cast<int>(l.dupMask);
  }
  *dup = d;
  *trail = tr;
}

// Counts of entry i of a rewrite (keys whole).
void countsOf(const Tag4file* t, const LeafLayout& l, const LeafKeys& e, int i, int prevTrail, int* dup, int* trail) {
  pairCounts(t, l, i > 0 ? e.keys[i - 1] : nullptr, prevTrail, e.keys[i], dup, trail);
}

// Bytes left free in the leaf after a rewrite with these entries, negative
// when they do not fit; with `dups` and `trails`, the counts of every entry
// are kept there for the rewrite.
long freeFor(const Block4* b, const LeafKeys& e, LeafLayout* out, unsigned char* dups = nullptr,
             unsigned char* trails = nullptr) {
  LeafLayout l = block4layout(b);
  std::uint32_t maxRec = 0;
  for (int i = 0; i < e.n; i++) maxRec = e.recNos[i] > maxRec ? e.recNos[i] : maxRec;
  if (!widen(l, maxRec)) return -1;
  const Tag4file* t = b->tag;
  long used = static_cast<long>(e.n) * l.infoLen;
  int prevTrail = 0;
  for (int i = 0; i < e.n; i++) {
    int d, tr;
    countsOf(t, l, e, i, prevTrail, &d, &tr);
    used += t->header.keyLen - d - tr;
    prevTrail = tr;
    if (dups != nullptr) {
      dups[i] = static_cast<unsigned char>(d);
      trails[i] = static_cast<unsigned char>(tr);
    }
  }
  if (out != nullptr) *out = l;
  return static_cast<long>(block4blockSize(b)) - cdx::leafEntries - used;
}

// Counts of leaf entry i that no key of the tag can have: more shared and
// trailing bytes than the key holds, or shared bytes on the first entry.
bool countsFault(const LeafEntry& e, int i, int keyLen) { return e.dup + e.trail > keyLen || (i == 0 && e.dup != 0); }

}  // namespace

bool block4isLeaf(const Block4* b) { return cdx::attrIsLeaf(load16le(b->data + cdx::nAttribute)); }
int block4nKeys(const Block4* b) { return load16le(b->data + cdx::nKeyCount); }
std::uint32_t block4left(const Block4* b) { return load32le(b->data + cdx::nLeft); }
std::uint32_t block4right(const Block4* b) { return load32le(b->data + cdx::nRight); }
LeafLayout block4layout(const Block4* b) { return layoutOf(b->data); }

void block4storeLayout(unsigned char* node, const LeafLayout& l) {
  store32le(node + cdx::lRecMask, l.recMask);
  node[cdx::lDupMask] = static_cast<unsigned char>(l.dupMask);
  node[cdx::lTrailMask] = static_cast<unsigned char>(l.trailMask);
  node[cdx::lRecBits] = static_cast<unsigned char>(l.recBits);
  node[cdx::lDupBits] = static_cast<unsigned char>(l.dupBits);
  node[cdx::lTrailBits] = static_cast<unsigned char>(l.trailBits);
  node[cdx::lInfoLen] = static_cast<unsigned char>(l.infoLen);
}
LeafEntry block4entry(const Block4* b, const LeafLayout& layout, int i) { return entryOf(b->data, layout, i); }
int block4keyLen(const Block4* b) { return b->tag->header.keyLen; }
std::uint32_t block4blockSize(const Block4* b) { return b->tag->indexFile->blockSize; }

void block4rebuiltLeaf(Block4* b) {
  if (block4isLeaf(b) && !trailsKept(b->tag)) b->asWritten = 1;
}

const char* block4headerFault(const Tag4file* t, const unsigned char* data) {
  const std::uint32_t size = t->indexFile->blockSize;
  const unsigned attribute = load16le(data + cdx::nAttribute);
  const long n = load16le(data + cdx::nKeyCount);
  const int keyLen = t->header.keyLen;
  if ((attribute & ~cdx::attrKnown) != 0) return "node attribute";
  if (!cdx::attrIsLeaf(attribute)) {
    if (cdx::branchEntries + static_cast<std::uint64_t>(n) * (static_cast<unsigned>(keyLen) + 8) > size) {
      return "branch key count";
    }
    return nullptr;
  }
  const LeafLayout l = layoutOf(data);
  const unsigned bits = l.recBits + l.dupBits + l.trailBits;
  if (n == 0 && bits == 0) return nullptr;  // a leaf whose header was never set
  if (bits == 0 || bits % 8 != 0 || bits / 8 != l.infoLen || l.recBits > 32 || bits > 48 || l.dupBits > 16 ||
      l.trailBits > 16) {
    return "leaf bit widths";
  }
  const std::uint64_t entries = cdx::leafEntries + static_cast<std::uint64_t>(n) * l.infoLen;
  if (entries > size) return "leaf key count";
  return nullptr;
}

const char* block4fault(const Tag4file* t, const unsigned char* data) {
  if (const char* fault = block4headerFault(t, data)) return fault;
  const unsigned attribute = load16le(data + cdx::nAttribute);
  const long n = load16le(data + cdx::nKeyCount);
  if (!cdx::attrIsLeaf(attribute) || n == 0) return nullptr;
  const int keyLen = t->header.keyLen;
  const LeafLayout l = layoutOf(data);
  const std::uint64_t entries = cdx::leafEntries + static_cast<std::uint64_t>(n) * l.infoLen;
  std::uint64_t stored = 0;
  for (long i = 0; i < n; i++) {
    const LeafEntry e = entryOf(data, l, static_cast<int>(i));
    if (countsFault(e, static_cast<int>(i), keyLen)) return "leaf entry counts";
    stored += static_cast<unsigned>(keyLen - e.dup - e.trail);
  }
  if (entries + stored > t->indexFile->blockSize) return "leaf key bytes";
  return nullptr;
}

const char* block4orderFault(const Tag4file* t, const unsigned char* data) {
  const long n = load16le(data + cdx::nKeyCount);
  const unsigned keyLen = static_cast<unsigned>(t->header.keyLen);
  if (!cdx::attrIsLeaf(load16le(data + cdx::nAttribute))) {
    const unsigned width = keyLen + 8;
    for (long i = 1; i < n; i++) {
      const unsigned char* before = data + cdx::branchEntries + static_cast<unsigned>(i - 1) * width;
      const unsigned char* entry = before + width;
      const int c = std::memcmp(before, entry, keyLen);
      if (c > 0 || (c == 0 && load32be(before + keyLen) >= load32be(entry + keyLen))) return "branch out of order";
    }
    return nullptr;
  }
  const LeafLayout l = layoutOf(data);
  const unsigned char pad = static_cast<unsigned char>(t->padByte);
  unsigned char key[cdx::maxKeyBuffer];
  unsigned char before[cdx::maxKeyBuffer];
  std::uint32_t beforeRec = 0;
  int pos = static_cast<int>(t->indexFile->blockSize);
  for (long i = 0; i < n; i++) {
    const LeafEntry e = entryOf(data, l, static_cast<int>(i));
    const int s = static_cast<int>(keyLen) - e.dup - e.trail;
    pos -= s;
    placeEntry(key, static_cast<int>(keyLen), data + pos, s, e, pad);
    if (i > 0) {
      const int c = std::memcmp(before, key, keyLen);
      if (c > 0 || (c == 0 && beforeRec >= e.recNo)) return "leaf out of order";
    }
    std::memcpy(before, key, keyLen);
    beforeRec = e.recNo;
  }
  return nullptr;
}

const char* block4leafNext(const Block4* b, const LeafLayout& l, int i, int* pos, unsigned char* key,
                           std::uint32_t* recNo) {
  const int keyLen = block4keyLen(b);
  const LeafEntry e = entryOf(b->data, l, i);
  if (countsFault(e, i, keyLen)) return "leaf entry counts";
  const int s = keyLen - e.dup - e.trail;
  const int floor = static_cast<int>(cdx::leafEntries + static_cast<unsigned>(block4nKeys(b)) * l.infoLen);
  if (*pos - s < floor) return "leaf key bytes";
  *pos -= s;
  placeEntry(key, keyLen, b->data + *pos, s, e, static_cast<unsigned char>(b->tag->padByte));
  *recNo = e.recNo;
  return nullptr;
}

void block4goTo(Block4* b, int i) {
  const int n = block4nKeys(b);
  assert(i >= 0 && i <= n);
  if (!block4isLeaf(b)) {
    b->keyOn = i;
    return;
  }
  const LeafLayout l = block4layout(b);
  int on = 0;
  int pos = static_cast<int>(block4blockSize(b));
  if (b->keyOn >= 0 && b->keyOn <= i && b->keyOn < n && b->curPos > 0) {
    on = b->keyOn;
    pos = b->curPos + storedBytes(b, entryOf(b->data, l, on));  // back to the start of entry `on`
  }
  for (; on < n; on++) {
    const LeafEntry e = entryOf(b->data, l, on);
    pos -= storedBytes(b, e);
    if (on == i) break;
  }
  b->keyOn = i;
  b->curPos = pos;
}

const unsigned char* block4keyAt(Block4* b, int i) {
  const int keyLen = block4keyLen(b);
  unsigned char* key = keyBytes(b);
  if (!block4isLeaf(b)) {
    const unsigned char* entry = block4branchEntry(b, i);
    std::memcpy(key, entry, static_cast<std::size_t>(keyLen));
    key[keyLen] = 0;
    std::memcpy(b->key, entry + keyLen + 4, 4);
    return key;
  }
  const LeafLayout l = block4layout(b);
  int on = 0;
  int pos = static_cast<int>(block4blockSize(b));
  if (b->builtOn >= 0 && b->builtOn <= i) {
    if (b->builtOn == i) return key;
    on = b->builtOn + 1;
    pos = b->builtPos;
  }
  const unsigned char pad = b->tag->padByte;
  std::uint32_t rec = 0;
  for (; on <= i; on++) {
    const LeafEntry e = entryOf(b->data, l, on);
    const int s = storedBytes(b, e);
    pos -= s;
    placeEntry(key, keyLen, b->data + pos, s, e, pad);
    rec = e.recNo;  // entry i's, after the last pass
  }
  key[keyLen] = 0;
  std::memcpy(b->key, &rec, 4);
  b->builtOn = i;
  b->builtPos = pos;
  return key;
}

std::uint32_t block4recNoAt(const Block4* b, int i) {
  if (!block4isLeaf(b)) {
    const unsigned keyLen = static_cast<unsigned>(block4keyLen(b));
    return load32be(b->data + cdx::branchEntries + static_cast<unsigned>(i) * (keyLen + 8) + keyLen);
  }
  return entryOf(b->data, block4layout(b), i).recNo;
}

unsigned char* block4branchEntry(Block4* b, int i) {
  const unsigned keyLen = static_cast<unsigned>(block4keyLen(b));
  return b->data + cdx::branchEntries + static_cast<unsigned>(i) * (keyLen + 8);
}

std::uint32_t block4child(const Block4* b, int i) {
  const unsigned keyLen = static_cast<unsigned>(block4keyLen(b));
  return load32be(b->data + cdx::branchEntries + static_cast<unsigned>(i) * (keyLen + 8) + keyLen + 4);
}

int block4seek(Block4* b, const unsigned char* key, int length) {
  const int n = block4nKeys(b);
  if (!block4isLeaf(b)) {
    if (n == 0) {
      b->keyOn = 0;
      return 2;
    }
    int lower = -1;
    int upper = n - 1;
    int lastCompare = 1;
    while (upper - 1 > lower) {
      const int middle = (lower + upper) / 2;
      const int c = std::memcmp(block4branchEntry(b, middle), key, static_cast<std::size_t>(length));
      if (c >= 0) {
        upper = middle;
        lastCompare = c;
      } else {
        lower = middle;
      }
    }
    if (upper == n - 1 && lastCompare != 0) {
      // The last entry was never compared, or compared greater.
      lastCompare = std::memcmp(block4branchEntry(b, upper), key, static_cast<std::size_t>(length));
    }
    b->keyOn = upper;
    return lastCompare == 0 ? 0 : 2;
  }
  // A leaf is scanned without rebuilding its keys, from its first entry or
  // from just after the key in the node's buffer when that one is below
  // the sought key. The sought key and the key before the entry share
  // their first `known` bytes. An entry that shares more with the key
  // before is below the sought key too; one that shares less or as much
  // equals the sought key in its shared bytes, so only its stored bytes and
  // trailing pad bytes are compared.
  const int keyLen = block4keyLen(b);
  const LeafLayout l = block4layout(b);
  const unsigned char pad = b->tag->padByte;
  int pos = static_cast<int>(block4blockSize(b));
  int known = 0;
  int from = 0;
  if (b->builtOn >= 0 && b->builtOn < n && length > 0) {
    const unsigned char* built = keyBytes(b);
    const int same = static_cast<int>(commonPrefixLength(built, key, static_cast<std::size_t>(length)));
    if (same < length && built[same] < key[same]) {
      from = b->builtOn + 1;
      pos = b->builtPos;
      known = same;
    }
  }
  for (int j = from; j < n; j++) {
    const LeafEntry e = entryOf(b->data, l, j);
    const int s = keyLen - e.dup - e.trail;
    pos -= s;
    if (j > 0 && e.dup > known) continue;
    const unsigned char* stored = b->data + pos;
    int c = e.dup;
    const int storedEnd = keyLen - e.trail;
    if (c < length) {
      const int inStored = (storedEnd < length ? storedEnd : length) - c;
      const int same = static_cast<int>(commonPrefixLength(stored, key + c, static_cast<std::size_t>(inStored)));
      c += same;
      if (same == inStored) {
        while (c < length && key[c] == pad) c++;
      }
    }
    const bool stop = c == length || (c < storedEnd ? stored[c - e.dup] : pad) > key[c];
    if (stop) {
      // The entry's key: the sought key's first bytes, its stored bytes,
      // its trailing pad.
      unsigned char* built = keyBytes(b);
      std::memcpy(built, key, static_cast<std::size_t>(e.dup));
      placeEntry(built, keyLen, stored, s, e, pad);
      built[keyLen] = 0;
      std::memcpy(b->key, &e.recNo, 4);
      b->builtOn = j;
      b->builtPos = pos;
      b->keyOn = j;
      b->curPos = pos;
      return c == length ? 0 : 2;
    }
    known = c;
  }
  b->keyOn = n;
  b->curPos = pos;
  return 2;
}

int block4seekRecNo(Block4* b, const unsigned char* key, int length, std::uint32_t recNo, int found) {
  if (found != 0) return found;
  const int n = block4nKeys(b);
  while (block4recNoAt(b, b->keyOn) < recNo && b->keyOn < n - 1) {
    b->keyOn++;
    if (std::memcmp(block4branchEntry(b, b->keyOn), key, static_cast<std::size_t>(length)) != 0) return 0;
  }
  return 0;
}

void block4initLeaf(Block4* b, long recordCount) {
  unsigned char* d = b->data;
  const unsigned keyBits = bitLength(static_cast<unsigned long>(block4keyLen(b)));
  unsigned recBits = bitLength(recordCount > 0 ? static_cast<unsigned long>(recordCount) : 0ul) +
                     (8 - 2 * (keyBits % 4)) % 8;
  if (recBits < 12) recBits = 12;
  while ((recBits + 2 * keyBits) % 8 != 0) recBits++;
  if (recBits > 32) recBits = 32;
  std::memset(d + cdx::lFree, 0, block4blockSize(b) - cdx::lFree);
  b->asWritten = 0;
  store16le(d + cdx::lFree, static_cast<std::uint16_t>(block4blockSize(b) - cdx::leafEntries));
  block4storeLayout(d, LeafLayout{recBits, keyBits, keyBits, (recBits + 2 * keyBits) / 8, maskOf(recBits),
                                   maskOf(keyBits), maskOf(keyBits)});
}

int block4writeLeaf(Block4* b, const LeafKeys& e) {
  LeafLayout l{};
  // The counts found while measuring are used again for the rewrite; a
  // leaf of more entries than the arrays hold counts twice.
  constexpr int kept = 1024;
  unsigned char dups[kept];
  unsigned char trails[kept];
  const bool keep = e.n <= kept && b->tag->header.keyLen <= 255;
  const long free = keep ? freeFor(b, e, &l, dups, trails) : freeFor(b, e, &l);
  if (free < 0) return 1;
  const Tag4file* t = b->tag;
  unsigned char* d = b->data;
  const std::uint32_t size = block4blockSize(b);
  std::memset(d + cdx::leafEntries, 0, size - cdx::leafEntries);
  int pos = static_cast<int>(size);
  int prevTrail = 0;
  for (int i = 0; i < e.n; i++) {
    int dup, trail;
    if (keep) {
      dup = dups[i];
      trail = trails[i];
    } else {
      countsOf(t, l, e, i, prevTrail, &dup, &trail);
    }
    const int s = t->header.keyLen - dup - trail;
    pos -= s;
    std::memcpy(d + pos, e.keys[i] + dup, static_cast<std::size_t>(s));
    const std::uint64_t info = e.recNos[i] | (static_cast<std::uint64_t>(dup) << l.recBits) |
                               (static_cast<std::uint64_t>(trail) << (l.recBits + l.dupBits));
    storeInfo(d + cdx::leafEntries + static_cast<unsigned>(i) * l.infoLen, l.infoLen, info);
    prevTrail = trail;
  }
  assert(pos >= static_cast<int>(cdx::leafEntries + static_cast<unsigned>(e.n) * l.infoLen));
  store16le(d + cdx::nKeyCount, static_cast<std::uint16_t>(e.n));
  store16le(d + cdx::lFree, static_cast<std::uint16_t>(free));
  block4storeLayout(d, l);
  b->builtOn = -1;
  b->asWritten = 1;
  b->changed = 1;
  return 0;
}

namespace {

std::uint64_t infoOf(const LeafLayout& l, std::uint32_t recNo, int dup, int trail) {
  return recNo | (static_cast<std::uint64_t>(dup) << l.recBits) |
         (static_cast<std::uint64_t>(trail) << (l.recBits + l.dupBits));
}

// The entries of a leaf around an edit in place. The keys of the entries
// from `first` to `first + 2` (those there are) are copied into `keys`,
// their counts into `entries`; `above` is the offset just above the stored
// bytes of entry `first + 1`, `low` the lowest stored byte.
struct LeafScan {
  unsigned char keys[3][cdx::maxKeyBuffer];
  LeafEntry entries[3];
  int above = 0;
  int low = 0;
};

// Walks a leaf rebuilding each key over the one before it. A leaf not known
// to be stored as block4writeLeaf would store its entries is walked whole
// and checked entry by entry (false when it is stored otherwise); a leaf
// known to be is walked only as far as the entries wanted, from the key
// last rebuilt in the node's buffer when that is early enough.
bool scanLeaf(Block4* b, const LeafLayout& l, int first, LeafScan* out) {
  const Tag4file* t = b->tag;
  const unsigned char* d = b->data;
  const int n = block4nKeys(b);
  const int keyLen = t->header.keyLen;
  const int floor = static_cast<int>(cdx::leafEntries + static_cast<unsigned>(n) * l.infoLen);
  const bool check = !b->asWritten;
  const bool keepsTrails = trailsKept(t);
  const unsigned char pad = static_cast<unsigned char>(t->padByte);
  unsigned char run[cdx::maxKeyBuffer];
  int pos = static_cast<int>(block4blockSize(b));
  int prevTrail = 0;
  int j = 0;
  const int last = check || first + 3 > n ? n : first + 3;
  if (!check && first >= 0 && b->builtOn == first + 1 && b->builtOn < n) {
    // The key after `first` is in the node's buffer (a seek stops there):
    // the key of `first` is rebuilt backwards from it, the rest forwards.
    const int c = b->builtOn;
    const LeafEntry ec = entryOf(d, l, c);
    out->above = b->builtPos + (keyLen - ec.dup - ec.trail);
    unsigned char* before = out->keys[0];
    std::memcpy(before, keyBytes(b), static_cast<std::size_t>(keyLen));
    std::memcpy(out->keys[1], before, static_cast<std::size_t>(keyLen));
    out->entries[1] = ec;
    out->entries[0] = entryOf(d, l, c - 1);
    // Bytes from `lo` up to `hi` are still wanted; each entry further back
    // gives those from its shared count on.
    const int lo = ec.dup;
    int hi = keyLen;
    int at = out->above;
    for (int k = c - 1; k >= 0 && hi > lo; k--) {
      const LeafEntry e = entryOf(d, l, k);
      const int s = keyLen - e.dup - e.trail;
      if (s < 0 || at < floor || at + s > static_cast<int>(block4blockSize(b))) return false;
      const int from = e.dup > lo ? e.dup : lo;
      const int storedEnd = keyLen - e.trail;
      if (from < hi) {
        const int padFrom = storedEnd > from ? storedEnd : from;
        if (padFrom < hi) std::memset(before + padFrom, pad, static_cast<std::size_t>(hi - padFrom));
        const int copyEnd = storedEnd < hi ? storedEnd : hi;
        if (copyEnd > from) {
          std::memcpy(before + from, d + at + (from - e.dup), static_cast<std::size_t>(copyEnd - from));
        }
        hi = from;
      }
      at += s;
    }
    j = c + 1;
    pos = b->builtPos;
    std::memcpy(run, out->keys[1], static_cast<std::size_t>(keyLen));
    prevTrail = ec.trail;
  } else if (!check && b->builtOn >= 0 && b->builtOn <= first && b->builtOn < n) {
    j = b->builtOn;
    pos = b->builtPos;
    std::memcpy(run, keyBytes(b), static_cast<std::size_t>(keyLen));
    const LeafEntry e = entryOf(d, l, j);
    prevTrail = e.trail;
    if (j == first) {
      std::memcpy(out->keys[0], run, static_cast<std::size_t>(keyLen));
      out->entries[0] = e;
    }
    j++;
  }
  for (; j < last; j++) {
    if (j == first + 1) out->above = pos;
    const unsigned char* info = d + cdx::leafEntries + static_cast<unsigned>(j) * l.infoLen;
    const LeafEntry e = entryOf(d, l, j);
    const int s = keyLen - e.dup - e.trail;
    if (s < 0 || pos - s < floor) return false;
    pos -= s;
    if (check) {
      if (loadInfo(info, l.infoLen) != infoOf(l, e.recNo, e.dup, e.trail)) return false;
      if (j == 0) {
        if (e.dup != 0) return false;
      } else {
        // The shared count a rewrite finds: as many leading bytes as
        // match, up to the cap the trailing counts set and the width allows.
        const int cap = keyLen - (prevTrail > e.trail ? prevTrail : e.trail);
        if (e.dup > cap) return false;
        if (e.dup < cap && static_cast<unsigned>(e.dup) < l.dupMask && d[pos] == run[e.dup]) return false;
      }
    }
    placeEntry(run, keyLen, d + pos, s, e, pad);
    if (check) {
      // The trailing count a rewrite finds: every trailing pad byte, up to
      // the width; none where trailing bytes are kept.
      if (keepsTrails) {
        if (e.trail != 0) return false;
      } else if (static_cast<unsigned>(e.trail) < l.trailMask && e.trail < keyLen &&
                 run[keyLen - 1 - e.trail] == pad) {
        return false;
      }
    }
    prevTrail = e.trail;
    const int k = j - first;
    if (k >= 0 && k < 3) {
      std::memcpy(out->keys[k], run, static_cast<std::size_t>(keyLen));
      out->entries[k] = e;
    }
  }
  if (first + 1 >= n) out->above = pos;
  if (check) {
    out->low = pos;
  } else {
    out->low = floor + load16le(d + cdx::lFree);
    assert(last < n || out->low == pos);
  }
  return true;
}

// The end of an edit in place: the gap between entries and key bytes
// cleared, the counts and widths stored as a rewrite stores them.
void finishLeaf(Block4* b, const LeafLayout& l, int n, int low) {
  unsigned char* d = b->data;
  const int infoEnd = static_cast<int>(cdx::leafEntries + static_cast<unsigned>(n) * l.infoLen);
  assert(low >= infoEnd);
  std::memset(d + infoEnd, 0, static_cast<std::size_t>(low - infoEnd));
  store16le(d + cdx::nKeyCount, static_cast<std::uint16_t>(n));
  store16le(d + cdx::lFree, static_cast<std::uint16_t>(low - infoEnd));
  block4storeLayout(d, l);
  b->builtOn = -1;
  b->asWritten = 1;
  b->changed = 1;
}

// Whether the edit in place can be had at all: a key buffer big enough and
// a pad byte that compares the same as a byte and as a char.
bool editable(const Block4* b) {
  const Tag4file* t = b->tag;
  return t->header.keyLen > 0 && t->header.keyLen <= cdx::maxKeyBuffer &&
         static_cast<int>(static_cast<unsigned char>(t->padByte)) == static_cast<int>(t->padByte);
}

}  // namespace

int block4leafInsert(Block4* b, int p, const unsigned char* key, std::uint32_t recNo) {
  assert(block4isLeaf(b));
  const int n = block4nKeys(b);
  if (n == 0 || p < 0 || p > n || !editable(b)) return 1;
  const LeafLayout l = block4layout(b);
  if (recNo > l.recMask || l.infoLen == 0) return 1;
  LeafScan scan;
  if (!scanLeaf(b, l, p - 1, &scan)) return 1;
  const Tag4file* t = b->tag;
  const int keyLen = t->header.keyLen;
  // Slots 0, 1 of the scan: the entries before and after the new key.
  const bool hasPrev = p > 0;
  const bool hasNext = p < n;
  const unsigned char* prev = hasPrev ? scan.keys[0] : nullptr;
  const unsigned char* next = scan.keys[1];
  const LeafEntry oldNext = scan.entries[1];
  int dup, trail;
  pairCounts(t, l, prev, hasPrev ? scan.entries[0].trail : 0, key, &dup, &trail);
  const int stored = keyLen - dup - trail;
  int nextDup = 0, nextTrail = 0, nextStored = 0, nextOld = 0;
  if (hasNext) {
    pairCounts(t, l, key, trail, next, &nextDup, &nextTrail);
    nextStored = keyLen - nextDup - nextTrail;
    nextOld = keyLen - oldNext.dup - oldNext.trail;
  }
  const int growth = stored + nextStored - nextOld;
  const int low = scan.low - growth;
  if (low < static_cast<int>(cdx::leafEntries + static_cast<unsigned>(n + 1) * l.infoLen)) return 1;

  unsigned char* d = b->data;
  const int above = hasPrev ? scan.above : static_cast<int>(block4blockSize(b));
  // Key bytes first (they only move within the stored area), then the
  // entries, which grow into room the key bytes no longer take.
  if (hasNext) {
    const int rest = above - nextOld - scan.low;
    std::memmove(d + scan.low - growth, d + scan.low, static_cast<std::size_t>(rest));
    std::memcpy(d + above - stored - nextStored, next + nextDup, static_cast<std::size_t>(nextStored));
  }
  std::memcpy(d + above - stored, key + dup, static_cast<std::size_t>(stored));
  unsigned char* info = d + cdx::leafEntries + static_cast<unsigned>(p) * l.infoLen;
  std::memmove(info + l.infoLen, info, static_cast<std::size_t>(n - p) * l.infoLen);
  storeInfo(info, l.infoLen, infoOf(l, recNo, dup, trail));
  if (hasNext) storeInfo(info + l.infoLen, l.infoLen, infoOf(l, oldNext.recNo, nextDup, nextTrail));
  finishLeaf(b, l, n + 1, low);
  // The new entry's key stays in the node's buffer: the next key put in
  // this leaf is mostly a little further on, and its seek starts there.
  std::memcpy(keyBytes(b), key, static_cast<std::size_t>(keyLen));
  keyBytes(b)[keyLen] = 0;
  std::memcpy(b->key, &recNo, 4);
  b->builtOn = p;
  b->builtPos = above - stored;
  return 0;
}

int block4leafRemove(Block4* b, int p) {
  assert(block4isLeaf(b));
  const int n = block4nKeys(b);
  if (n < 2 || p < 0 || p >= n || !editable(b)) return 1;
  const LeafLayout l = block4layout(b);
  if (l.infoLen == 0) return 1;
  LeafScan scan;
  if (!scanLeaf(b, l, p - 1, &scan)) return 1;
  const Tag4file* t = b->tag;
  const int keyLen = t->header.keyLen;
  // Slots of the scan: the entry before (when there), the one going, the
  // one after (when there).
  const bool hasPrev = p > 0;
  const bool hasNext = p + 1 < n;
  const LeafEntry gone = scan.entries[1];
  const int goneStored = keyLen - gone.dup - gone.trail;
  int nextDup = 0, nextTrail = 0, nextStored = 0, nextOld = 0;
  if (hasNext) {
    const LeafEntry& e = scan.entries[2];
    pairCounts(t, l, hasPrev ? scan.keys[0] : nullptr, hasPrev ? scan.entries[0].trail : 0, scan.keys[2],
               &nextDup, &nextTrail);
    nextStored = keyLen - nextDup - nextTrail;
    nextOld = keyLen - e.dup - e.trail;
  }
  const int shrink = goneStored + nextOld - nextStored;
  const int low = scan.low + shrink;
  if (low < static_cast<int>(cdx::leafEntries + static_cast<unsigned>(n - 1) * l.infoLen)) return 1;

  unsigned char* d = b->data;
  const int above = hasPrev ? scan.above : static_cast<int>(block4blockSize(b));
  // Entries first (they shrink), then the key bytes, which may grow into
  // room the entries gave up.
  unsigned char* info = d + cdx::leafEntries + static_cast<unsigned>(p) * l.infoLen;
  std::memmove(info, info + l.infoLen, static_cast<std::size_t>(n - 1 - p) * l.infoLen);
  if (hasNext) {
    storeInfo(info, l.infoLen, infoOf(l, scan.entries[2].recNo, nextDup, nextTrail));
    const int rest = above - goneStored - nextOld - scan.low;
    std::memmove(d + low, d + scan.low, static_cast<std::size_t>(rest));
    std::memcpy(d + above - nextStored, scan.keys[2] + nextDup, static_cast<std::size_t>(nextStored));
  }
  finishLeaf(b, l, n - 1, low);
  return 0;
}

}  // namespace tessaly
