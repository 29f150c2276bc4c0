// Adding a key to a tag: placing it in its leaf, splitting full nodes into
// a left half that keeps the block and a new right neighbour, keeping every
// branch entry equal to the greatest key below it, and growing a new root.
#include <cassert>
#include <cstdlib>
#include <cstring>

#include "context/code4.h"
#include "format/coding.h"
#include "context/error4.h"
#include "index/block4.h"
#include "format/cdx4format.h"
#include "index/node4.h"
#include "index/tag4.h"
#include "index/tag4edit.h"

namespace tessaly {
namespace {

// A node just split in two, with copies of both halves' greatest keys.
struct Split {
  Block4* left;                    // the node that was split, on the stack
  std::uint32_t right;             // its new right neighbour
  unsigned char leftKey[cdx::maxKeyBuffer];
  std::uint32_t leftRec;
  unsigned char rightKey[cdx::maxKeyBuffer];
  std::uint32_t rightRec;

  Split(Block4* l, std::uint32_t r, const unsigned char* lk, std::uint32_t lr, const unsigned char* rk,
        std::uint32_t rr, int keyLen)
      : left(l), right(r), leftRec(lr), rightRec(rr) {
    std::memcpy(leftKey, lk, static_cast<std::size_t>(keyLen));
    std::memcpy(rightKey, rk, static_cast<std::size_t>(keyLen));
  }
};

// Links a new right neighbour into its level.
int linkRight(Tag4file* t, Block4* left, Block4* right) {
  const std::uint32_t after = block4right(left);
  store32le(right->data + cdx::nRight, after);
  store32le(right->data + cdx::nLeft, left->fileBlock);
  store32le(left->data + cdx::nRight, right->fileBlock);
  left->changed = 1;
  right->changed = 1;
  if (after != cdx::noBlock) return node4patch32(t, after, cdx::nLeft, right->fileBlock);
  return 0;
}

Block4* newNode(Tag4file* t) {
  const std::uint32_t block = index4extend(t->indexFile);
  if (block == cdx::noBlock) return nullptr;
  Block4* b = node4alloc(t);
  if (b == nullptr) {
    index4shrink(t->indexFile, block);
    return nullptr;
  }
  b->fileBlock = block;
  b->changed = 1;
  std::memset(b->data, 0, t->indexFile->blockSize);
  l4add(&t->saved, &b->link);
  return b;
}

int growRoot(Tag4file* t, const Split& s) {
  Index4file* i = t->indexFile;
  Block4* root = newNode(t);
  if (root == nullptr) return -1;
  Block4* left = s.left;
  std::uint32_t leftBlock = left->fileBlock;
  if (i->file.shareMode != 1) {
    // Others may hold the root pointer: the new root takes the old root's
    // block and the left half moves to the new one.
    const std::uint32_t moved = root->fileBlock;
    root->fileBlock = left->fileBlock;
    left->fileBlock = moved;
    leftBlock = moved;
    if (int rc = node4patch32(t, s.right, cdx::nLeft, moved); rc < 0) return rc;
  }
  store16le(left->data + cdx::nAttribute,
            static_cast<std::uint16_t>(load16le(left->data + cdx::nAttribute) & ~cdx::attrRoot));
  left->changed = 1;
  store16le(root->data + cdx::nAttribute, cdx::attrRoot);
  store32le(root->data + cdx::nLeft, cdx::noBlock);
  store32le(root->data + cdx::nRight, cdx::noBlock);
  edit4branchInsert(root, 0, s.leftKey, s.leftRec, leftBlock);
  edit4branchInsert(root, 1, s.rightKey, s.rightRec, s.right);
  t->root = root->fileBlock;
  t->rootChanged = 1;
  return 0;
}

// Enters a split into the parent of the node that was split: an entry for
// the left half before the one that pointed at the node, which now points at
// the right half. Splits the parent in turn when it is full.
int enterSplit(Tag4file* t, const Split& s) {
  Block4* parent = node4parent(t, s.left);
  if (parent == nullptr) return growRoot(t, s);
  const int keyLen = t->header.keyLen;
  const int pe = parent->keyOn;
  const int n = block4nKeys(parent);
  assert(pe < n);
  // The parent's entries with the change made, in the work area.
  Edit4Entries all(t, n + 1);
  if (!all.ok()) return -1;
  int k = 0;
  for (int j = 0; j < n; j++) {
    const unsigned char* e = block4branchEntry(parent, j);
    if (j == pe) {
      edit4set(&all, k++, s.leftKey, s.leftRec, s.left->fileBlock);
      edit4set(&all, k++, s.rightKey, s.rightRec, s.right);
    } else {
      edit4set(&all, k++, e, load32be(e + keyLen), load32be(e + keyLen + 4));
    }
  }
  const bool lastChanged = pe == n - 1 && (std::memcmp(block4branchEntry(parent, n - 1), s.rightKey,
                                                        static_cast<std::size_t>(keyLen)) != 0 ||
                                           load32be(block4branchEntry(parent, n - 1) + keyLen) != s.rightRec);
  if (edit4branchFits(parent, k)) {
    edit4branchWrite(parent, all, 0, k);
    if (lastChanged) return edit4propagate(t, parent, s.rightKey, s.rightRec);
    return 0;
  }
  Block4* right = newNode(t);
  if (right == nullptr) return -1;
  const int keep = (k + 1) / 2;
  edit4branchWrite(parent, all, 0, keep);
  edit4branchWrite(right, all, keep, k - keep);
  store16le(right->data + cdx::nAttribute, 0);
  store16le(parent->data + cdx::nAttribute,
            static_cast<std::uint16_t>(load16le(parent->data + cdx::nAttribute) & ~cdx::attrRoot));
  if (int rc = linkRight(t, parent, right); rc < 0) return rc;
  const Split up(parent, right->fileBlock, edit4key(&all, keep - 1), edit4rec(&all, keep - 1), edit4key(&all, k - 1),
                 edit4rec(&all, k - 1), keyLen);
  return enterSplit(t, up);
}

int insertKey(Tag4file* t, const unsigned char* key, std::uint32_t recNo, int uniqueCode, Edit4Undo* undo) {
  Code4* c4 = t->c4;
  if (c4->currentError < 0) return -1;
  Index4file* i = t->indexFile;
  int found = 0;
  if (uniqueCode != 0) {
    // Whether the key is there at all, whatever record numbers it has: the
    // entry search below may settle beside an equal key in another leaf.
    found = tfile4find(t, key, t->header.keyLen, Order4::ascending);
    if (found < 0) return found;
  }
  if (found == 0 && uniqueCode != 0) {
    switch (uniqueCode) {
      case e4unique:
      case e4candidate:
        return error4raiseText(c4, e4unique, ext4::t4addRecord, t->alias, i->file.name);
      case r4candidate:
      case r4unique:
        return r4unique;
      default:
        return r4uniqueContinue;
    }
  }
  found = tfile4findEntry(t, key, recNo, 1);
  if (found < 0) return found;
  if ((t->header.typeCode & cdx::typeFilter) && !t->filterWritten) {
    const unsigned char zero = 0;
    if (file4write(&i->file, index4position(i, t->headerPointer) + cdx::hFilterWritten, &zero, 1) < 0) return -1;
    t->filterWritten = 1;
  }
  i->directory.version = i->versionOld + 1;

  Block4* leaf = node4current(t);
  assert(leaf != nullptr && block4isLeaf(leaf));
  const int n = block4nKeys(leaf);
  const int p = leaf->keyOn;
  int rc = 0;
  // Mostly the key fits its leaf, which is changed in place; nothing after
  // that can fail, so no images are needed.
  if (n > 0 && (p < n || edit4propagateSound(t, leaf)) && block4leafInsert(leaf, p, key, recNo) == 0) {
    if (p == n) rc = edit4propagate(t, leaf, key, recNo);
    while (t->blocks.nLink > 0) node4pop(t);
    return rc;
  }
  if (edit4images(t, undo) < 0) return -1;
  if (n == 0 && load16le(leaf->data + cdx::lFree) == 0) block4initLeaf(leaf, edit4recordCount(t));
  Edit4Entries all(t, n + 1);
  if (!all.ok() || edit4leafEntries(leaf, &all) < 0) return -1;
  edit4insertAt(&all, p, key, recNo);
  if (block4writeLeaf(leaf, edit4leafKeys(&all, 0, n + 1)) == 0) {
    if (p == n) rc = edit4propagate(t, leaf, key, recNo);
  } else {
    // Split: the left half keeps the block, the upper half moves right. A
    // single entry stays alone, so that the key gets a node of its own.
    int keep = (n + 1) / 2;
    if (n == 1) keep = p == 0 ? 0 : 1;
    Block4* right = newNode(t);
    if (right == nullptr) return -1;
    std::memcpy(right->data + cdx::lFree, leaf->data + cdx::lFree, cdx::leafEntries - cdx::lFree);
    store16le(right->data + cdx::nAttribute, cdx::attrLeaf);
    store16le(leaf->data + cdx::nAttribute, cdx::attrLeaf);
    // The key goes with the entries around its position: p < keep, left.
    const bool inLeft = n == 1 ? p == 0 : p < keep;
    const int leftCount = keep + (inLeft ? 1 : 0);
    const int rightStart = leftCount;
    const int rightCount = n + 1 - leftCount;
    // A half without room for the key is written without it and the key goes
    // in again (t4add). Single entries always fit a leaf, so that takes
    // n >= 2, and both halves then hold fewer entries than the leaf did.
    int retry = 0;
    if (block4writeLeaf(leaf, edit4leafKeys(&all, 0, leftCount)) != 0) {
      // Only the key's half can fail to take it: write it without the key.
      assert(inLeft && n >= 2);
      edit4removeAt(&all, p);
      block4writeLeaf(leaf, edit4leafKeys(&all, 0, keep));
      retry = 1;
      if (block4writeLeaf(right, edit4leafKeys(&all, keep, n - keep)) != 0) return node4fault(t, "leaf split");
    } else if (block4writeLeaf(right, edit4leafKeys(&all, rightStart, rightCount)) != 0) {
      assert(!inLeft && n >= 2);
      edit4removeAt(&all, p);
      retry = 1;
      if (block4writeLeaf(right, edit4leafKeys(&all, keep, n - keep)) != 0) return node4fault(t, "leaf split");
    }
    if (rc = linkRight(t, leaf, right); rc < 0) return rc;
    const int leftN = block4nKeys(leaf);
    const int rightN = block4nKeys(right);
    assert(leftN > 0 && rightN > 0);
    // Greatest keys of both halves (rebuilt in their own key buffers).
    const std::uint32_t leftRec = block4recNoAt(leaf, leftN - 1);
    const std::uint32_t rightRec = block4recNoAt(right, rightN - 1);
    const Split s(leaf, right->fileBlock, block4keyAt(leaf, leftN - 1), leftRec, block4keyAt(right, rightN - 1),
                  rightRec, t->header.keyLen);
    rc = enterSplit(t, s);
    if (rc == 0) rc = retry;
  }
  // Every node touched goes to the saved list; the tag has no position.
  while (t->blocks.nLink > 0) node4pop(t);
  return rc;
}

}  // namespace

int tfile4insert(Tag4file* t, const unsigned char* key, std::uint32_t recNo, int uniqueCode) {
  assert(index4trusted(t->indexFile));
  if (t->c4->currentError < 0) return -1;
  Edit4Undo undo;
  if (edit4begin(t, &undo) < 0) return -1;
  const int rc = insertKey(t, key, recNo, uniqueCode, &undo);
  if (rc < 0) edit4abandon(t, undo);
  return rc;
}

int t4add(Tag4file* t, const unsigned char* key, std::uint32_t recNo, int uniqueCode) {
  // 1: a leaf split left the key out of its half, and the key goes in
  // again. That ends: each such split leaves the key's leaf with at most
  // (n + 1) / 2 of its n >= 2 entries, and a leaf of one entry splits with
  // the key alone in its half. So the rounds are at most one more than
  // log2 of a leaf's entries, far below 32.
  for (int round = 0;; round++) {
    assert(round < 32);
    const int rc = tfile4insert(t, key, recNo, uniqueCode);
    if (rc != 1) return rc;
  }
}

}  // namespace tessaly
