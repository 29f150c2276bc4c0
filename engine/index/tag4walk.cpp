/*
 * Streams a tag's entries in leaf order without the node stack that seeks use. tag4walkStart
 * descends to the first leaf, then tag4walkNext yields one entry per call and moves to the right
 * sibling when a leaf is used up. Both reach nodes through walkTo, which counts them, checks the
 * header and points the node into a shared window, so node data lasts only until the next window
 * read.
 */
#include "index/tag4walk.h"

#include <cstdlib>
#include <cstring>

#include "context/code4.h"
#include "context/error4.h"
#include "file/file4.h"
#include "index/block4.h"
#include "index/node4.h"

namespace tessaly {
namespace {

constexpr std::uint32_t windowLen = 32768;
constexpr int mostLevels = 32;

int fault(Tag4walk* w, const char* what) { return w->quiet ? tag4walkDamaged : node4fault(w->tag, what); }

// Makes node `block` the current one, reading a new window when it lies
// outside the present one.
int walkTo(Tag4walk* w, std::uint32_t block) {
  Tag4file* t = w->tag;
  Index4file* i = t->indexFile;
  if (w->nodesLeft == 0) return fault(w, "sibling links run in a circle");
  w->nodesLeft--;
  if (!index4nodeInFile(i, block)) return fault(w, "node pointer outside the nodes");
  const std::uint64_t at = index4position(i, block);
  // The whole block must lie in the window. With 512-byte blocks, a full window starting at 4096
  // still serves the block at 36352, which ends exactly at 36864; the next one causes a read.
  if (at < w->windowStart || at + i->blockSize > w->windowStart + w->windowBytes) {
    const std::uint32_t got = file4read(&i->file, at, w->window, windowLen);
    // A read error is returned as negative even on a quiet walk; only damage is kept quiet.
    if (t->c4->currentError < 0) return -1;
    w->windowStart = at;
    w->windowBytes = got > windowLen ? 0 : got;
    if (w->windowBytes < i->blockSize) return fault(w, "node beyond the end of the file");
  }
  auto* data = reinterpret_cast<unsigned char*>(w->window) + (at - w->windowStart);
  // A leaf's entries are checked one by one as they are read.
  if (const char* what = block4headerFault(t, data)) return fault(w, what);
  w->node.tag = t;
  w->node.fileBlock = block;
  w->node.data = data;
  w->node.key = w->key;
  w->node.builtOn = -1;
  w->node.keyOn = 0;
  w->on = 0;
  if (block4isLeaf(&w->node)) {
    w->layout = block4layout(&w->node);
    // A leaf's key bytes are packed from the end of the block backwards, so before the first entry
    // the position is the block's end.
    w->pos = static_cast<int>(i->blockSize);
  }
  return 0;
}

}  // namespace

Tag4walk::~Tag4walk() { tag4walkEnd(this); }

int tag4walkStart(Tag4walk* w, Tag4file* t, bool quiet) {
  tag4walkEnd(w);
  w->tag = t;
  w->quiet = quiet;
  Index4file* i = t->indexFile;
  // One visit per block up to the end of the file, plus the levels of the descent: 100 blocks
  // allow 132 visits, and a longer walk must be looping.
  w->nodesLeft = index4position(i, i->endPointer) / i->blockSize + mostLevels;
  w->window = static_cast<char*>(std::malloc(windowLen));
  if (w->window == nullptr) return error4raise(t->c4, e4memory, ext4::u4allocErDefault);
  std::uint32_t block = node4root(t);
  if (t->c4->currentError < 0) return -1;
  for (int level = 0; level < mostLevels; level++) {
    if (const int rc = walkTo(w, block); rc != 0) return rc;
    if (block4isLeaf(&w->node)) return 0;
    if (block4nKeys(&w->node) <= 0) return fault(w, "empty branch");
    block = block4child(&w->node, 0);
  }
  return fault(w, "tree deeper than any tag");
}

int tag4walkNext(Tag4walk* w, const unsigned char** key, std::uint32_t* recNo) {
  // A loop, because the sibling reached may itself hold no keys.
  while (w->on >= block4nKeys(&w->node)) {
    const std::uint32_t right = block4right(&w->node);
    if (right == cdx::noBlock) return r4eof;
    if (const int rc = walkTo(w, right); rc != 0) return rc;
    if (!block4isLeaf(&w->node)) return fault(w, "branch on the leaf level");
  }
  // The key buffer holds the record number, then the key.
  unsigned char* bytes = w->key + 4;
  if (const char* what = block4leafNext(&w->node, w->layout, w->on, &w->pos, bytes, recNo)) return fault(w, what);
  w->on++;
  *key = bytes;
  return 0;
}

void tag4walkEnd(Tag4walk* w) {
  std::free(w->window);
  w->window = nullptr;
  w->windowStart = 0;
  // With no bytes in the window no block can fit, so the next walk's first node forces a read.
  w->windowBytes = 0;
}

}  // namespace tessaly
