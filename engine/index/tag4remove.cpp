// Removing a key from a tag. Nodes are never merged: a node whose last key
// goes is unlinked from its level and its block goes on the free list; an
// emptied root becomes an empty root leaf.
#include <cassert>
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

int emptyRoot(Tag4file* t, Block4* b) {
  const bool wasBranch = !block4isLeaf(b);
  store16le(b->data + cdx::nAttribute, cdx::attrRoot | cdx::attrLeaf);
  store16le(b->data + cdx::nKeyCount, 0);
  store32le(b->data + cdx::nLeft, cdx::noBlock);
  store32le(b->data + cdx::nRight, cdx::noBlock);
  if (wasBranch) {
    block4initLeaf(b, edit4recordCount(t));
  } else {
    block4writeLeaf(b, LeafKeys{nullptr, nullptr, 0});
  }
  b->changed = 1;
  b->builtOn = -1;
  block4goTo(b, 0);
  return 0;
}

// Blocks a removal frees: they go on the free list once it has succeeded.
struct Freed {
  std::uint32_t blocks[48];
  int n = 0;
};

// Takes a node with one key out of its level; its block is to be freed.
int unlink(Tag4file* t, Block4* b, Freed* freed) {
  const std::uint32_t left = block4left(b);
  const std::uint32_t right = block4right(b);
  if (left != cdx::noBlock) {
    if (int rc = node4patch32(t, left, cdx::nRight, right); rc < 0) return rc;
  }
  if (right != cdx::noBlock) {
    if (int rc = node4patch32(t, right, cdx::nLeft, left); rc < 0) return rc;
  }
  if (freed->n >= static_cast<int>(sizeof freed->blocks / sizeof freed->blocks[0])) return node4fault(t, "tree too deep");
  freed->blocks[freed->n++] = b->fileBlock;
  b->changed = 0;
  b->fileBlock = cdx::noBlock;
  node4pop(t);
  return 0;
}

int removeKey(Tag4file* t, const unsigned char* key, std::uint32_t recNo, Freed* freed, Edit4Undo* undo) {
  Code4* c4 = t->c4;
  if (c4->currentError < 0) return -1;
  const int found = tfile4findEntry(t, key, recNo, 0);
  if (found < 0) return found;
  if (found != 0) return r4entry;
  Index4file* i = t->indexFile;
  i->directory.version = i->versionOld + 1;

  for (Block4* b = node4current(t); b != nullptr; b = node4current(t)) {
    const int n = block4nKeys(b);
    const int p = b->keyOn;
    if (p >= n) return node4fault(t, "removal position");
    // Mostly the key leaves its leaf in place; nothing after that can fail,
    // so no images are needed.
    const bool inPlace = block4isLeaf(b) && n > 1 && (p != n - 1 || edit4propagateSound(t, b)) &&
                         block4leafRemove(b, p) == 0;
    if (!inPlace && edit4images(t, undo) < 0) return -1;
    if (n == 1) {
      if (node4parent(t, b) == nullptr) return emptyRoot(t, b);
      if (int rc = unlink(t, b, freed); rc < 0) return rc;
      continue;  // the parent's entry for it goes next
    }
    if (block4isLeaf(b)) {
      if (!inPlace) {
        Edit4Entries all(t, n);
        if (!all.ok() || edit4leafEntries(b, &all) < 0) return -1;
        edit4removeAt(&all, p);
        if (block4writeLeaf(b, edit4leafKeys(&all, 0, n - 1)) != 0) return node4fault(t, "leaf removal");
      }
      block4goTo(b, p < n - 1 ? p : n - 1);
    } else {
      edit4branchRemove(b, p);
    }
    if (p != n - 1) return 0;
    // The node's greatest entry went: its parents take the new greatest.
    unsigned char last[cdx::maxKeyBuffer];
    std::memcpy(last, block4keyAt(b, n - 2), static_cast<std::size_t>(t->header.keyLen));
    return edit4propagate(t, b, last, block4recNoAt(b, n - 2));
  }
  return 0;
}

}  // namespace

int t4remove(Tag4file* t, const unsigned char* key, std::uint32_t recNo) {
  assert(index4trusted(t->indexFile));
  if (t->c4->currentError < 0) return -1;
  Edit4Undo undo;
  if (edit4begin(t, &undo) < 0) return -1;
  Freed freed;
  int rc = removeKey(t, key, recNo, &freed, &undo);
  if (rc < 0) {
    edit4abandon(t, undo);
    return rc;
  }
  for (int k = 0; k < freed.n && rc == 0; k++) rc = index4shrink(t->indexFile, freed.blocks[k]);
  return rc;
}

}  // namespace tessaly
