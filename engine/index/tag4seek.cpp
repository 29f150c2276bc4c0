// Walking and searching a tag: first and last key, seeking a key or a key
// with its record number, moving along the leaf level, and the current key.
#include <cassert>
#include <cstring>
#include <initializer_list>

#include "context/code4.h"
#include "context/error4.h"
#include "index/block4.h"
#include "format/cdx4format.h"
#include "index/node4.h"
#include "index/tag4.h"
#include "values/collate4.h"

namespace tessaly {
namespace {

// Stale siblings one move may meet before the walk gives up.
constexpr int maxStaleSiblings = 16;

// Puts the root on an empty stack, or goes up to it: 0, 2 stale, negative.
int startAtRoot(Tag4file* t) {
  node4upToRoot(t);
  if (t->blocks.nLink == 0) return node4down(t);
  return 0;
}

// Descends to a leaf taking the first or the last entry of every node.
int goEnd(Tag4file* t, bool physicallyLast) {
  if (t->c4->currentError < 0) return -1;
  int restarts = 0;
  for (;;) {
    int rc = startAtRoot(t);
    while (rc == 0) {
      Block4* b = node4current(t);
      const int n = block4nKeys(b);
      block4goTo(b, physicallyLast && n > 0 ? n - 1 : 0);
      if (block4isLeaf(b)) {
        node4readAheadNext(t, physicallyLast);
        return 0;
      }
      rc = node4down(t);
    }
    if (rc < 0) return rc;
    if (node4stale(t, &restarts, ext4::tagMoved) < 0) return -1;
  }
}

// Seeks `key` (its first `length` bytes) down to the leaf: 0 found, 2 after.
int seekDown(Tag4file* t, const unsigned char* key, int length) {
  int restarts = 0;
  for (;;) {
    int rc = startAtRoot(t);
    while (rc == 0) {
      Block4* b = node4current(t);
      const int found = block4seek(b, key, length);
      if (block4isLeaf(b)) return found;
      rc = node4down(t);
    }
    if (rc < 0) return rc;
    if (node4stale(t, &restarts, ext4::tagMoved) < 0) return -1;
  }
}

// Whether the stored key begins with the sought one of `length` bytes,
// compared in the tag's collating sequence (a general one weighs all
// primaries before the secondaries).
bool sameLeading(const Tag4file* t, const unsigned char* stored, const unsigned char* sought, int length) {
  if (t->collateNum == 2 || t->collateNum == 3) {
    return collate4compare(stored, sought, static_cast<unsigned>(length), static_cast<unsigned>(t->header.keyLen), 0,
                           collate4get(t->collateNum)) == 0;
  }
  return std::memcmp(stored, sought, static_cast<std::size_t>(length)) == 0;
}

// Reads the sibling of the current leaf into its buffer, checking that the
// leaf level stays in order (so that a damaged chain can never cycle). The
// key and record number left behind (the leaf's last, or first moving
// back) go to `edge` and `edgeRec`. 0, negative, or 2 when the sibling does
// not continue the leaf level and another process may be changing the
// file: a split or a join since the leaf was read, not damage.
int crossTo(Tag4file* t, Block4* b, std::uint32_t sibling, bool forward, unsigned char* edge,
            std::uint32_t* edgeRec) {
  const int keyLen = t->header.keyLen;
  const int n = block4nKeys(b);
  const bool shared = !index4trusted(t->indexFile);
  if (n == 0) return shared ? 2 : node4fault(t, "empty leaf with a sibling");
  const int at = forward ? n - 1 : 0;
  std::memcpy(edge, block4keyAt(b, at), static_cast<std::size_t>(keyLen));
  *edgeRec = block4recNoAt(b, at);
  const std::uint32_t from = b->fileBlock;
  if (node4write(b) < 0) return -1;
  if (Block4* other = node4holding(t, sibling)) {
    if (node4write(other) < 0) return -1;
    other->fileBlock = cdx::noBlock;
  }
  const int rc = node4read(b, sibling, nullptr, -1);
  if (rc < 0) return rc;
  const char* fault = nullptr;
  if (rc == 2) {
    fault = "stale sibling";
  } else if (!block4isLeaf(b)) {
    fault = "sibling of a leaf is a branch";
  } else if ((forward ? block4left(b) : block4right(b)) != from) {
    fault = "sibling links disagree";
  } else {
    const int m = block4nKeys(b);
    const int there = forward ? 0 : m - 1;
    const int order = tfile4compare(t, block4keyAt(b, there), block4recNoAt(b, there), edge, *edgeRec);
    if (forward ? order <= 0 : order >= 0) fault = "leaf level out of order";
    block4goTo(b, there);
  }
  if (fault == nullptr) {
    node4readAhead(t, forward ? block4right(b) : block4left(b));
    return 0;
  }
  if (shared) {
    b->fileBlock = cdx::noBlock;
    return 2;
  }
  return node4fault(t, fault);
}

// After a stale sibling: drops the tag's nodes and the cache's copies of the
// file and seeks the key left behind again. 1 when the key is gone and the
// position is on the key after it, 0 when it is on the key itself, 3 when
// no key follows it, negative on an error.
int seekAgain(Tag4file* t, const unsigned char* edge, std::uint32_t edgeRec) {
  if (tfile4dropNodes(t) < 0) return -1;
  file4refresh(&t->indexFile->file);
  t->root = cdx::noBlock;
  const int rc = tfile4findEntry(t, edge, edgeRec, 0);
  if (rc < 0) return rc;
  if (rc == 0) return 0;
  return tfile4atEnd(t) ? 3 : 1;
}

}  // namespace

int tfile4compare(const Tag4file* t, const unsigned char* a, std::uint32_t ra, const unsigned char* b,
                  std::uint32_t rb) {
  const int c = std::memcmp(a, b, static_cast<std::size_t>(t->header.keyLen));
  if (c != 0) return c < 0 ? -1 : 1;
  return ra < rb ? -1 : (ra > rb ? 1 : 0);
}

bool tfile4positioned(const Tag4file* t) { return t->blocks.nLink > 0 && block4isLeaf(node4current(t)); }

int tfile4first(Tag4file* t) { return goEnd(t, t->header.descending != 0); }
int tfile4last(Tag4file* t) { return goEnd(t, t->header.descending == 0); }

long tfile4record(Tag4file* t) {
  if (!tfile4positioned(t)) return -2;
  Block4* b = node4current(t);
  const int n = block4nKeys(b);
  if (n == 0) return 0;
  if (b->keyOn >= n) return -1;
  return static_cast<long>(block4recNoAt(b, b->keyOn));
}

const unsigned char* tfile4key(Tag4file* t) {
  if (!tfile4positioned(t)) return nullptr;
  Block4* b = node4current(t);
  if (b->keyOn >= block4nKeys(b)) return nullptr;
  return block4keyAt(b, b->keyOn);
}

bool tfile4atEnd(Tag4file* t) {
  if (!tfile4positioned(t)) return false;
  Block4* b = node4current(t);
  const int n = block4nKeys(b);
  return n == 0 || b->keyOn >= n;
}

long tfile4move(Tag4file* t, long count) {
  if (t->c4->currentError < 0) return -1;
  if (!tfile4positioned(t)) return 0;
  const bool forward = count > 0;
  const long want = forward ? count : -count;
  Block4* b = node4current(t);
  unsigned char edge[cdx::maxKeyBuffer];
  std::uint32_t edgeRec = 0;
  int stale = 0;
  long done = 0;
  while (done < want) {
    const int n = block4nKeys(b);
    // Keys left in this leaf the way the move goes.
    const long inLeaf = forward ? n - 1 - b->keyOn : b->keyOn;
    if (inLeaf > 0) {
      const long step = want - done < inLeaf ? want - done : inLeaf;
      block4goTo(b, b->keyOn + static_cast<int>(forward ? step : -step));
      done += step;
      continue;
    }
    const std::uint32_t next = forward ? block4right(b) : block4left(b);
    if (next == cdx::noBlock) {
      block4goTo(b, forward && n > 0 ? n - 1 : 0);
      break;
    }
    int rc = crossTo(t, b, next, forward, edge, &edgeRec);
    if (rc == 2) {
      // Another process split or joined the leaf: find the key left behind
      // again. When it is gone the position is on the key after it, which
      // is a step forward; going back, the next step reaches the one before.
      if (++stale > maxStaleSiblings) return error4raiseText(t->c4, e4index, ext4::staleSibling, t->alias);
      // Met again in the same move, the other process is still at work (a
      // rebuild rewrites every node): give it time, as a stale descent does.
      if (stale > 1) node4waitNextSecond();
      rc = seekAgain(t, edge, edgeRec);
      if (rc < 0) return rc;
      b = node4current(t);
      if (rc == 3 && forward) {
        const int m = block4nKeys(b);
        block4goTo(b, m > 0 ? m - 1 : 0);
        break;
      }
      if (rc == 3) block4goTo(b, block4nKeys(b));
      if (rc == 1 && forward) done++;
      continue;
    }
    if (rc < 0) {
      // The leaf's buffer holds what the failed read left: the tag keeps no
      // position, and the next seek or move starts from the root.
      while (t->blocks.nLink > 0) node4pop(t);
      return rc;
    }
    done++;
  }
  return forward ? done : -done;
}

int tfile4find(Tag4file* t, const unsigned char* key, int length, Order4 order) {
  if (t->c4->currentError < 0) return -1;
  assert(length >= 0 && length <= t->header.keyLen);
  if (order == Order4::ascending) return seekDown(t, key, length);

  // Keys lie in ascending byte order and are read backwards: seek the
  // successor of the key, then step back one.
  unsigned char successor[cdx::maxKeyBuffer];
  std::memcpy(successor, key, static_cast<std::size_t>(length));
  int seekLength = length;
  bool overflow = false;
  if (t->collateNum == 2 || t->collateNum == 3) {
    int at = length - 1;
    while (at >= 0 && successor[at] < 10) at--;
    if (at >= 0) {
      successor[at]++;
      seekLength = at + 1;
    } else if (length > 0 && successor[0] == 0) {
      // Only secondary weights: the successor is the smallest primary key.
      const int half = length / 2 - 1 > 0 ? length / 2 - 1 : 0;
      for (int i = 0; i < half; i++) successor[i] = 0x11;
      successor[half] = 0x12;
    }
  } else {
    int at = length - 1;
    while (at >= 0 && successor[at] == 0xFF) successor[at--] = 0;
    if (at >= 0) {
      successor[at]++;
    } else {
      overflow = true;
    }
  }
  int rc;
  if (overflow) {
    rc = goEnd(t, true);
    if (rc < 0) return rc;
    Block4* b = node4current(t);
    if (block4nKeys(b) > 0 && sameLeading(t, block4keyAt(b, b->keyOn), key, length)) return 0;
    block4goTo(b, block4nKeys(b));
    return 3;
  }
  rc = seekDown(t, successor, seekLength);
  if (rc < 0) return rc;
  Block4* b = node4current(t);
  const int n = block4nKeys(b);
  if (n == 0) return 3;
  if (b->keyOn > 0) {
    block4goTo(b, b->keyOn - 1);
  } else {
    const long moved = tfile4move(t, -1);
    if (t->c4->currentError < 0) return -1;
    b = node4current(t);
    if (moved == 0) {
      block4goTo(b, block4nKeys(b));
      return 3;
    }
    // Crossing leaves leaves the upper levels behind: seek the entry again.
    unsigned char entry[cdx::maxKeyBuffer];
    std::memcpy(entry, block4keyAt(b, b->keyOn), static_cast<std::size_t>(t->header.keyLen));
    const std::uint32_t rec = block4recNoAt(b, b->keyOn);
    const int again = tfile4findEntry(t, entry, rec, 0);
    if (again < 0) return again;
    b = node4current(t);
  }
  return sameLeading(t, block4keyAt(b, b->keyOn), key, length) ? 0 : 2;
}

int tfile4findEntry(Tag4file* t, const unsigned char* key, std::uint32_t recNo, int inserting) {
  if (t->c4->currentError < 0) return -1;
  const int keyLen = t->header.keyLen;
  int restarts = 0;
  Block4* leaf = nullptr;
  int found = 2;
  for (;;) {
    int rc = startAtRoot(t);
    while (rc == 0) {
      Block4* b = node4current(t);
      found = block4seek(b, key, keyLen);
      if (block4isLeaf(b)) {
        leaf = b;
        break;
      }
      block4seekRecNo(b, key, keyLen, recNo, found);
      rc = node4down(t);
    }
    if (leaf != nullptr) break;
    if (rc < 0) return rc;
    if (node4stale(t, &restarts, ext4::tagMoved) < 0) return -1;
  }
  if (found != 0) return 2;
  for (;;) {
    const std::uint32_t r = block4recNoAt(leaf, leaf->keyOn);
    if (!inserting && r == recNo) return 0;
    if (r >= recNo) return 1;
    const int n = block4nKeys(leaf);
    if (leaf->keyOn + 1 < n) {
      block4goTo(leaf, leaf->keyOn + 1);
    } else if (inserting) {
      block4goTo(leaf, n);
      return 1;
    } else {
      const long moved = tfile4move(t, 1);
      if (moved < 0) return static_cast<int>(moved);
      leaf = node4current(t);
      if (moved == 0) {
        block4goTo(leaf, block4nKeys(leaf));
        return 1;
      }
    }
    if (std::memcmp(block4keyAt(leaf, leaf->keyOn), key, static_cast<std::size_t>(keyLen)) != 0) return 1;
  }
}

int tfile4writeNodes(Tag4file* t) {
  int rc = 0;
  for (List4* list : {&t->blocks, &t->saved}) {
    for (Link4* l = l4first(list); l != nullptr; l = l4next(list, l)) {
      if (node4write(block4fromLink(l)) < 0) rc = -1;
    }
  }
  if (t->rootChanged && rc == 0) {
    Index4file* i = t->indexFile;
    unsigned char bytes[4];
    bytes[0] = static_cast<unsigned char>(t->root);
    bytes[1] = static_cast<unsigned char>(t->root >> 8);
    bytes[2] = static_cast<unsigned char>(t->root >> 16);
    bytes[3] = static_cast<unsigned char>(t->root >> 24);
    if (file4write(&i->file, index4position(i, t->headerPointer) + cdx::hRoot, bytes, 4) < 0) return -1;
    t->rootChanged = 0;
  }
  return rc;
}

int tfile4dropNodes(Tag4file* t) {
  const int rc = tfile4writeNodes(t);
  while (t->blocks.nLink > 0) node4pop(t);
  while (Link4* l = l4pop(&t->saved)) node4free(block4fromLink(l));
  return rc;
}

int tfile4discard(Tag4file* t) { return tfile4dropNodes(t); }

void tfile4release(Tag4file* t) {
  while (t->blocks.nLink > 0) node4pop(t);
  while (Link4* l = l4pop(&t->saved)) node4free(block4fromLink(l));
}

}  // namespace tessaly
