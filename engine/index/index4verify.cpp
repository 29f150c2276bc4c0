// Soundness checks of a compound index, reading nodes straight from the file
// after every pending change of the tags has been written.
#include "index/index4verify.h"

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "context/code4.h"
#include "format/coding.h"
#include "context/error4.h"
#include "index/block4.h"
#include "format/cdx4format.h"
#include "index/node4.h"
#include "index/tag4.h"
#include "record/data4.h"

namespace tessaly {
namespace {

// Checks an index by walking the nodes from the file instead of the tag's buffered ones. verifyTag
// writes pending nodes, then walk descends from the root, collecting blocks per depth and carrying
// the last leaf key across leaves in a Walk; checkLevels compares sibling links only after a
// complete walk. The free list check repeats those walks silently to learn which blocks tags
// occupy. tag4verifyRecords instead goes through the tag's ordinary navigation and compares
// entries with the table's records. Faults are reported and counted while checking goes on where
// it can; -1 means the check itself failed.
struct Walk {
  Tag4file* t;
  Verify4* v;
  long faults = 0;
  std::set<std::uint32_t>* used;
  // The descent is depth first in entry order, so each list comes out left to right, which
  // checkLevels relies on.
  std::vector<std::vector<std::uint32_t>> levels;  // nodes of each depth, in key order
  std::vector<std::pair<std::string, std::uint32_t>> last;  // previous leaf key
  std::string prevKey;
  std::uint32_t prevRec = 0;
  bool havePrev = false;
  long keys = 0;
  // Stays -1 until the first leaf is reached; that leaf sets the depth the others must share.
  int leafDepth = -1;

  void fault(const char* what, std::uint32_t block) {
    faults++;
    if (v->report != nullptr) {
      char text[160];
      std::snprintf(text, sizeof text, "%s (node at %llu)", what,
                    static_cast<unsigned long long>(index4position(t->indexFile, block)));
      v->report(v->context, t->alias[0] ? t->alias : "(directory)", text);
    }
  }
};

// Reads one node into `b`; false (with a fault) when it cannot be read.
bool readNode(Walk& w, Block4* b, std::uint32_t block) {
  Index4file* i = w.t->indexFile;
  // The pointer is tested before a file position is computed from it.
  if (!index4nodeInFile(i, block)) {
    w.fault("node pointer outside the nodes", block);
    return false;
  }
  if (file4read(&i->file, index4position(i, block), b->data, i->blockSize) != i->blockSize) {
    w.fault("node beyond the end of the file", block);
    return false;
  }
  // The format check comes before any caller trusts the node's counts, widths or entry offsets.
  if (const char* f = block4fault(w.t, b->data)) {
    w.fault(f, block);
    return false;
  }
  // One buffer serves every node, so the state left from the previous one is reset along with the
  // new bytes.
  b->fileBlock = block;
  b->builtOn = -1;
  b->asWritten = 0;
  b->keyOn = 0;
  b->curPos = 0;
  return true;
}

// Recomputes the leaf's free byte count: block size, less the fixed part and the entry records,
// less the key bytes really stored. A key of length 10 with 3 duplicate and 2 trailing bytes
// stores 5.
void checkLeafBytes(Walk& w, Block4* b) {
  const LeafLayout l = block4layout(b);
  const int n = block4nKeys(b);
  // An empty leaf whose record width is 0 has no entry layout to check.
  if (n == 0 && l.recBits == 0) return;
  long stored = 0;
  for (int j = 0; j < n; j++) {
    const LeafEntry e = block4entry(b, l, j);
    stored += w.t->header.keyLen - e.dup - e.trail;
  }
  const long size = static_cast<long>(w.t->indexFile->blockSize);
  const long entries = cdx::leafEntries + static_cast<long>(n) * l.infoLen;
  // The gap between the entries and the key bytes is not looked at: Visual
  // FoxPro leaves old bytes there, and nothing reads them.
  if (load16le(b->data + cdx::lFree) != size - entries - stored) w.fault("leaf free byte count", b->fileBlock);
  if (l.recMask != load32le(b->data + cdx::lRecMask) || l.dupMask != b->data[cdx::lDupMask] ||
      l.trailMask != b->data[cdx::lTrailMask]) {
    w.fault("leaf masks disagree with bit widths", b->fileBlock);
  }
}

// Walks the subtree at `block`; returns false when it cannot go on. On
// success `greatest` and `greatestRec` hold the subtree's greatest entry.
bool walk(Walk& w, Block4* scratch, std::uint32_t block, int depth, bool isRoot, std::string* greatest,
          std::uint32_t* greatestRec) {
  // Recorded before descending, so a child pointer leading back to an ancestor stops here. When
  // the caller shares the set between tags, a node belonging to two trees is caught as well.
  if (!w.used->insert(block).second) {
    w.fault("node reached twice", block);
    return false;
  }
  // Bounds the recursion, and with it the stack, on a damaged tree.
  if (depth > 40) {
    w.fault("tree too deep", block);
    return false;
  }
  if (!readNode(w, scratch, block)) return false;
  if (static_cast<int>(w.levels.size()) <= depth) w.levels.resize(static_cast<std::size_t>(depth) + 1);
  w.levels[static_cast<std::size_t>(depth)].push_back(block);
  const unsigned attribute = load16le(scratch->data + cdx::nAttribute);
  // The root bit must be set on the root and clear on every other node; a mismatch does not stop
  // the walk.
  if (cdx::attrIsRoot(attribute) != isRoot) w.fault("root bit", block);
  const int n = block4nKeys(scratch);
  const int keyLen = w.t->header.keyLen;
  if (n == 0 && !isRoot) w.fault("empty node", block);
  if (block4isLeaf(scratch)) {
    if (w.leafDepth < 0) w.leafDepth = depth;
    if (w.leafDepth != depth) w.fault("leaves at different depths", block);
    checkLeafBytes(w, scratch);
    for (int j = 0; j < n; j++) {
      const std::string key(reinterpret_cast<const char*>(block4keyAt(scratch, j)), static_cast<std::size_t>(keyLen));
      const std::uint32_t rec = block4recNoAt(scratch, j);
      // Entries must rise strictly by key bytes, then by record number: after key AB of record 7,
      // AB of record 9 is in order, but AB of record 7 or 5 is a fault. As prevKey survives from
      // leaf to leaf, the step between neighbouring leaves is checked too.
      if (w.havePrev && (key < w.prevKey || (key == w.prevKey && rec <= w.prevRec))) {
        w.fault("keys out of order", block);
      }
      w.prevKey = key;
      w.prevRec = rec;
      w.havePrev = true;
      w.keys++;
    }
    // An empty leaf leaves the outputs as the caller set them.
    if (n > 0) {
      *greatest = w.prevKey;
      *greatestRec = w.prevRec;
    }
    return true;
  }
  // A branch: copy its entries, since the scratch buffer is reused below.
  std::vector<std::string> keys;
  std::vector<std::uint32_t> recs, children;
  for (int j = 0; j < n; j++) {
    // A branch entry is the full key, then the record number and the child block, both big-endian:
    // with a key length of 10 they sit at offsets 10 and 14.
    const unsigned char* e = block4branchEntry(scratch, j);
    keys.emplace_back(reinterpret_cast<const char*>(e), static_cast<std::size_t>(keyLen));
    recs.push_back(load32be(e + keyLen));
    children.push_back(load32be(e + keyLen + 4));
  }
  for (int j = 0; j < n; j++) {
    std::string below;
    std::uint32_t belowRec = 0;
    // A failure below abandons the whole walk, since the greatest key of that subtree is unknown.
    if (!walk(w, scratch, children[static_cast<std::size_t>(j)], depth + 1, false, &below, &belowRec)) return false;
    if (below != keys[static_cast<std::size_t>(j)] || belowRec != recs[static_cast<std::size_t>(j)]) {
      w.fault("separator differs from the greatest key below it", block);
    }
  }
  if (n > 0) {
    *greatest = keys.back();
    *greatestRec = recs.back();
  }
  return true;
}

// Reads every node again, because the walk kept only block numbers. For a level of blocks 5, 9,
// 12, block 9 must link to 5 and 12, while 5 has no left and 12 no right neighbour.
void checkLevels(Walk& w, Block4* scratch) {
  for (const std::vector<std::uint32_t>& level : w.levels) {
    for (std::size_t k = 0; k < level.size(); k++) {
      if (!readNode(w, scratch, level[k])) return;
      const std::uint32_t left = k == 0 ? cdx::noBlock : level[k - 1];
      const std::uint32_t right = k + 1 == level.size() ? cdx::noBlock : level[k + 1];
      if (block4left(scratch) != left) w.fault("left sibling link", level[k]);
      if (block4right(scratch) != right) w.fault("right sibling link", level[k]);
    }
  }
}

long verifyTag(Tag4file* t, Verify4* v, std::set<std::uint32_t>* used) {
  // Changed nodes still in memory must reach the file first, or the walk would judge outdated
  // bytes.
  if (tfile4writeNodes(t) < 0) return -1;
  Block4* scratch = node4alloc(t);
  if (scratch == nullptr) return -1;
  // The initialiser is positional, so a field added to or moved within Walk has to be matched
  // here.
  Walk w{t, v, 0, used, {}, {}, {}, 0, false, 0, -1};
  const std::uint32_t root = node4root(t);
  std::string greatest;
  std::uint32_t greatestRec = 0;
  if (root != cdx::noBlock && walk(w, scratch, root, 0, true, &greatest, &greatestRec)) checkLevels(w, scratch);
  node4free(scratch);
  // The key count is replaced for each tag, while faults accumulate over calls.
  v->keys = w.keys;
  v->faults += w.faults;
  return t->c4->currentError < 0 ? -1 : w.faults;
}

}  // namespace

// The set is new for each call, so a node reached twice here means twice within this one tag.
long index4verifyTag(Tag4file* t, Verify4* v) {
  std::set<std::uint32_t> used;
  return verifyTag(t, v, &used);
}

long index4verifyFreeList(Index4file* i, Verify4* v) {
  std::set<std::uint32_t> used;
  long faults = 0;
  auto note = [&](const char* what) {
    faults++;
    if (v->report != nullptr) v->report(v->context, "(free list)", what);
  };
  // Has no report function, and its counts are dropped: these walks only fill `used`.
  Verify4 quiet;
  for (Link4* l = l4first(&i->tags); l != nullptr; l = l4next(&i->tags, l)) verifyTag(tfile4fromLink(l), &quiet, &used);
  if (i->directory.header.typeCode >= cdx::typeCompound) verifyTag(&i->directory, &quiet, &used);
  // Kept apart from `used`, so that a loop in the list is told from a block a tag still holds.
  // Only the loop ends the traversal.
  std::set<std::uint32_t> seen;
  for (std::uint32_t block = i->directory.freeList; block != 0;) {
    if (!index4nodeInFile(i, block)) {
      note("free block outside the nodes");
      break;
    }
    if (used.count(block) != 0) note("free block still in a tag");
    if (!seen.insert(block).second) {
      note("cycle in the free list");
      break;
    }
    unsigned char next[4];
    if (file4read(&i->file, index4position(i, block), next, 4) != 4) {
      note("free block beyond the end of the file");
      break;
    }
    // A free block's first four bytes hold the next free block, little-endian; 0 ends the list.
    block = load32le(next);
  }
  v->faults += faults;
  return faults;
}

long index4verify(Index4file* i, Verify4* v) {
  long faults = 0;
  // The caller's count may already be above zero: with 3 on entry and 5 at the end, the result is
  // 2.
  const long before = v->faults;
  if (i->directory.header.typeCode >= cdx::typeCompound && index4verifyTag(&i->directory, v) < 0) return -1;
  for (Link4* l = l4first(&i->tags); l != nullptr; l = l4next(&i->tags, l)) {
    if (index4verifyTag(tfile4fromLink(l), v) < 0) return -1;
  }
  if (index4verifyFreeList(i, v) < 0) return -1;
  faults = v->faults - before;
  return faults;
}

// Works in three passes: each entry against its record, the entries backward against forward, then
// the records no entry named. It moves the tag's position. On an early -1, faults already reported
// are not added to v->faults.
long tag4verifyRecords(Tag4* tag, Verify4* v) {
  Tag4file* t = tag->tagFile;
  Data4* d = tag->index->data;
  long faults = 0;
  auto note = [&](const char* what, long rec) {
    faults++;
    if (v->report != nullptr) {
      char text[120];
      std::snprintf(text, sizeof text, "%s (record %ld)", what, rec);
      v->report(v->context, t->alias, text);
    }
  };
  const long count = d4recCount(d);
  if (count < 0) return -1;
  // Keys are evaluated at the record's own number (RECNO() in a key).
  struct Current {
    Data4* d;
    long recNum;
    // Restores the table's record number on every way out, early returns included.
    ~Current() { d->recNum = recNum; }
  } current{d, d->recNum};
  const std::size_t keyLen = static_cast<std::size_t>(t->header.keyLen);
  std::vector<char> record(d->dataFile->recWidth + 1u);
  // Indexed by record number, which starts at 1, hence the extra element.
  std::vector<char> seen(static_cast<std::size_t>(count) + 1u, 0);
  // Every entry: a record that passes the filter, whose key it holds, once.
  const int rc = t->header.descending ? tfile4last(t) : tfile4first(t);
  if (rc < 0) return -1;
  while (!tfile4atEnd(t)) {
    const long rec = tfile4record(t);
    std::string stored(reinterpret_cast<const char*>(tfile4key(t)), keyLen);
    if (rec < 1 || rec > count) {
      note("key of a record beyond the table", rec);
    } else {
      if (seen[static_cast<std::size_t>(rec)]) note("record holds two keys", rec);
      seen[static_cast<std::size_t>(rec)] = 1;
      if (d4readRecord(d, rec, record.data()) != 0) return -1;
      d->recNum = rec;
      const int passes = tfile4filterOf(t, d, record.data());
      if (passes < 0) return -1;
      const unsigned char* key = nullptr;
      // The key is evaluated even when the filter refuses the record, so one entry can show both
      // faults.
      if (tfile4keyOf(t, d, record.data(), &key) < 0) return -1;
      if (passes == 0) note("key of a record the filter refuses", rec);
      if (std::memcmp(key, stored.data(), keyLen) != 0) note("stored key differs from the record's", rec);
    }
    const long moved = tfile4move(t, 1);
    if (d->c4->currentError < 0) return -1;
    // No further entry to move to; without this the loop could stay on the last one.
    if (moved == 0) break;
  }
  // Backward: the same entries in reverse.
  {
    std::vector<long> forward, backward;
    for (int direction : {1, -1}) {
      std::vector<long>& into = direction > 0 ? forward : backward;
      const bool physicallyFirst = direction > 0;
      // Forward starts at tfile4first on an ascending tag and at tfile4last on a descending one;
      // backward starts at the opposite end.
      const int at = (physicallyFirst == (t->header.descending == 0)) ? tfile4first(t) : tfile4last(t);
      if (at < 0) return -1;
      while (!tfile4atEnd(t)) {
        into.push_back(tfile4record(t));
        const long moved = tfile4move(t, direction);
        if (d->c4->currentError < 0) return -1;
        if (moved == 0) break;
      }
    }
    // Forward 4, 9, 2 must be matched by backward 2, 9, 4.
    if (std::vector<long>(backward.rbegin(), backward.rend()) != forward) note("walking backward differs", 0);
  }
  // Every record that passes: its entry (a unique tag: its key) is there.
  const bool unique = tag->errUnique != 0;
  for (long rec = 1; rec <= count; rec++) {
    if (seen[static_cast<std::size_t>(rec)]) continue;
    if (d4readRecord(d, rec, record.data()) != 0) return -1;
    d->recNum = rec;
    const int passes = tfile4filterOf(t, d, record.data());
    if (passes < 0) return -1;
    if (passes == 0) continue;
    // In a unique tag a record may rightly have no entry, because another record with the same key
    // holds it. Such a record is a fault only if its key cannot be found at all.
    if (!unique) {
      note("record's key missing from the tag", rec);
      continue;
    }
    const unsigned char* key = nullptr;
    if (tfile4keyOf(t, d, record.data(), &key) < 0) return -1;
    const int found = tfile4find(t, key, static_cast<int>(keyLen), Order4::ascending);
    if (found < 0) return -1;
    if (found != 0) note("record's key missing from the unique tag", rec);
  }
  v->faults += faults;
  return faults;
}

}  // namespace tessaly
