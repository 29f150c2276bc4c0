// Node buffers of a tag and the node stack.
#include "index/node4.h"

#include <cassert>
#include <cstring>
#include <initializer_list>

#include "context/code4.h"
#include "format/coding.h"
#include "context/error4.h"
#include "file/cache4.h"
#include "index/block4.h"
#include "format/cdx4format.h"
#include "index/tag4.h"
#include "platform/platform.h"

namespace tessaly {
namespace {

// No sound tree is this deep: two entries per branch at least.
constexpr unsigned maxDepth = 40;
constexpr int maxRestarts = 5;

void emptyBuffer(Block4* b) {
  b->fileBlock = cdx::noBlock;
  b->changed = 0;
  b->builtOn = -1;
  b->asWritten = 0;
  b->keyOn = 0;
  b->curPos = 0;
}

}  // namespace

int node4fault(Tag4file* t, const char* what) {
  return error4raiseText(t->c4, e4index, ext4::indexBlock, t->alias, t->indexFile->file.name, what);
}

void node4readAhead(Tag4file* t, std::uint32_t block) {
  Index4file* i = t->indexFile;
  if (!i->file.cached || !index4nodeInFile(i, block)) return;
  const std::uint64_t at = index4position(i, block);
  // The whole cache block that holds the node's start.
  if (at < 0xFFFFFFFFull) file4readAheadBlock(&i->file, static_cast<std::uint32_t>(at), cache4blockSize(t->c4));
}

void node4readAheadNext(Tag4file* t, bool backward) {
  if (!t->indexFile->file.cached) return;
  Block4* leaf = node4current(t);
  Block4* parent = leaf == nullptr ? nullptr : node4parent(t, leaf);
  if (parent == nullptr) return;
  const int n = block4nKeys(parent);
  const int next = (parent->keyOn < n ? parent->keyOn : n - 1) + (backward ? -1 : 1);
  if (next >= 0 && next < n) node4readAhead(t, block4child(parent, next));
}

Block4* node4alloc(Tag4file* t) {
  Index4file* i = t->indexFile;
  Code4* c4 = t->c4;
  auto* b = static_cast<Block4*>(mem4allocPool(&i->blockPool, c4, c4->poolStartBlocks,
                                               static_cast<unsigned>(sizeof(Block4) + i->blockSize),
                                               c4->poolGrowBlocks, ext4::node4alloc));
  if (b == nullptr) return nullptr;
  // The block size is fixed before the pool is made: every node fits a unit.
  assert(i->blockPool->unitSize >= sizeof(Block4) + i->blockSize);
  b->key = static_cast<unsigned char*>(mem4allocDefault(t->keyPool, c4, 1));
  if (b->key == nullptr) {
    mem4freeDefault(i->blockPool, b);
    error4raise(c4, e4memory, ext4::node4alloc);
    return nullptr;
  }
  b->tag = t;
  b->data = reinterpret_cast<unsigned char*>(b + 1);
  emptyBuffer(b);
  return b;
}

void node4free(Block4* b) {
  Tag4file* t = b->tag;
  mem4freeDefault(t->keyPool, b->key);
  mem4freeDefault(t->indexFile->blockPool, b);
}

int node4write(Block4* b) {
  if (!b->changed) return 0;
  Index4file* i = b->tag->indexFile;
  assert(b->fileBlock != cdx::noBlock);
  const int rc = file4write(&i->file, index4position(i, b->fileBlock), b->data, i->blockSize);
  if (rc < 0) return -1;
  b->changed = 0;
  return 0;
}

int node4read(Block4* b, std::uint32_t block, Block4* parent, int parentEntry) {
  Tag4file* t = b->tag;
  Index4file* i = t->indexFile;
  Code4* c4 = t->c4;
  emptyBuffer(b);
  // While another process may be writing the file, a pointer read from an
  // older copy of a node (or of the root) can lead past the end of a file
  // its rebuild cut, or into a node it is rewriting: that is a stale node,
  // and the caller starts again from the root, not damage.
  const bool trusted = index4trusted(i);
  if (!index4nodeInFile(i, block)) {
    // Unless no other process can be writing, the file may have grown
    // since its length was last read.
    if (trusted || !index4refreshEnd(i)) {
      return c4->currentError < 0 ? -1 : node4fault(t, "node pointer outside the nodes");
    }
    if (!index4nodeInFile(i, block)) return c4->currentError < 0 ? -1 : 2;
  }
  const std::uint32_t got = file4read(&i->file, index4position(i, block), b->data, i->blockSize);
  if (c4->currentError < 0) return -1;
  if (got != i->blockSize) return trusted ? node4fault(t, "node beyond the end of the file") : 2;
  // Unlocked, a node that fails the format check is taken as changed too:
  // a pointer read from an older parent can lead into a block a writer has
  // freed or is rewriting. Only a reader no writer can disturb (exclusive,
  // or holding the index lock, as the checks do) reports it at once.
  if (const char* fault = block4fault(t, b->data)) return trusted ? node4fault(t, fault) : 2;
  // Unlocked, the node may have been read while another process wrote it:
  // a torn image can pass the counts with its entries out of order. Stale,
  // so the caller reads it again.
  if (!trusted && block4orderFault(t, b->data) != nullptr) return 2;
  if (c4->indexNodeCheck) {
    const int n = block4nKeys(b);
    bool stale = n == 0 && block != node4root(t);
    if (!stale && parent != nullptr && n > 0) stale = block4recNoAt(b, n - 1) != block4recNoAt(parent, parentEntry);
    if (stale) {
      if (index4trusted(i)) return error4raiseText(c4, e4index, ext4::indexBlock, t->alias, i->file.name);
      return 2;
    }
  }
  b->fileBlock = block;
  // The tag directory is not among the rebuilt tags.
  if (i->leavesAsWritten && t != &i->directory) block4rebuiltLeaf(b);
  block4goTo(b, 0);
  return 0;
}

Block4* node4current(const Tag4file* t) { return block4fromLink(l4last(&t->blocks)); }

Block4* node4parent(const Tag4file* t, Block4* b) { return block4fromLink(l4prev(&t->blocks, &b->link)); }

void node4pop(Tag4file* t) {
  Link4* l = l4last(&t->blocks);
  if (l == nullptr) return;
  l4remove(&t->blocks, l);
  l4add(&t->saved, l);
}

void node4upToRoot(Tag4file* t) {
  while (t->blocks.nLink > 1) node4pop(t);
}

std::uint32_t node4root(Tag4file* t) {
  if (t->root == 0 || t->root == cdx::noBlock) {
    Index4file* i = t->indexFile;
    unsigned char bytes[4];
    if (file4readAll(&i->file, index4position(i, t->headerPointer), bytes, 4) < 0) return cdx::noBlock;
    t->root = load32le(bytes);
  }
  return t->root;
}

Block4* node4holding(Tag4file* t, std::uint32_t block) {
  for (List4* list : {&t->blocks, &t->saved}) {
    for (Link4* l = l4first(list); l != nullptr; l = l4next(list, l)) {
      Block4* b = block4fromLink(l);
      if (b->fileBlock == block) return b;
    }
  }
  return nullptr;
}

int node4patch32(Tag4file* t, std::uint32_t block, unsigned offset, std::uint32_t value) {
  Block4* b = node4holding(t, block);
  if (b == nullptr) {
    // Read it into a buffer of its own, so that a change that fails halfway
    // can still be dropped whole.
    b = node4alloc(t);
    if (b == nullptr) return -1;
    const int rc = node4read(b, block, nullptr, -1);
    if (rc != 0) {
      node4free(b);
      return rc < 0 ? rc : node4fault(t, "stale sibling");
    }
    l4add(&t->saved, &b->link);
  }
  store32le(b->data + offset, value);
  b->changed = 1;
  return 0;
}

int node4down(Tag4file* t) {
  Code4* c4 = t->c4;
  if (c4->currentError < 0) return -1;
  Block4* parent = node4current(t);
  int parentEntry = -1;
  std::uint32_t target;
  if (parent == nullptr) {
    target = node4root(t);
    if (c4->currentError < 0) return -1;
  } else {
    assert(!block4isLeaf(parent));
    const int n = block4nKeys(parent);
    if (n == 0) return node4fault(t, "empty branch");
    parentEntry = parent->keyOn < n ? parent->keyOn : n - 1;
    target = block4child(parent, parentEntry);
  }
  // Checked before the saved buffers are searched: an emptied buffer holds
  // no block, and a child pointer of no block must not find it. Every other
  // saved buffer holds a block that was checked when it was read or made.
  if (target == cdx::noBlock) return node4fault(t, "node pointer outside the nodes");
  if (t->blocks.nLink >= maxDepth) return node4fault(t, "tree too deep");
  for (Link4* l = l4first(&t->blocks); l != nullptr; l = l4next(&t->blocks, l)) {
    if (block4fromLink(l)->fileBlock == target) return node4fault(t, "cycle in the child pointers");
  }
  // Most recently saved first: the upper levels a key change left.
  for (Link4* l = l4last(&t->saved); l != nullptr; l = l4prev(&t->saved, l)) {
    Block4* b = block4fromLink(l);
    if (b->fileBlock != target) continue;
    l4remove(&t->saved, l);
    l4add(&t->blocks, l);
    b->keyOn = 0;
    b->curPos = 0;
    block4goTo(b, 0);
    return 0;
  }
  const bool trusted = index4trusted(t->indexFile);
  // While nobody else can change the file, saved nodes stay valid: the
  // least recently used one makes room. Otherwise the most recent is reused
  // and the rest are dropped after the read.
  Block4* b = nullptr;
  if (!trusted) {
    b = block4fromLink(l4last(&t->saved));
  } else if (t->saved.nLink >= node4cachedBuffers) {
    b = block4fromLink(l4first(&t->saved));
  }
  if (b != nullptr) {
    if (node4write(b) < 0) return -1;
    l4remove(&t->saved, &b->link);
  } else {
    b = node4alloc(t);
    if (b == nullptr) return -1;
  }
  l4add(&t->blocks, &b->link);
  const int rc = node4read(b, target, parent, parentEntry);
  if (rc != 0) {
    l4remove(&t->blocks, &b->link);
    l4add(&t->saved, &b->link);
    return rc;
  }
  if (trusted) return node4trim(t, node4cachedBuffers);
  for (Link4* l = l4first(&t->saved); l != nullptr; l = l4next(&t->saved, l)) {
    Block4* other = block4fromLink(l);
    if (node4write(other) < 0) return -1;
    emptyBuffer(other);
  }
  // Emptied, saved buffers are only spares; keeping every one a run of
  // splits left would make each descent walk them all.
  return node4trim(t, node4spareBuffers);
}

int node4trim(Tag4file* t, unsigned keep) {
  while (t->saved.nLink > keep) {
    Block4* b = block4fromLink(l4first(&t->saved));
    if (node4write(b) < 0) return -1;
    l4remove(&t->saved, &b->link);
    node4free(b);
  }
  return 0;
}

int node4forget(Tag4file* t) {
  for (Link4* l = l4first(&t->saved); l != nullptr; l = l4next(&t->saved, l)) {
    Block4* b = block4fromLink(l);
    if (node4write(b) < 0) return -1;
    emptyBuffer(b);
  }
  return node4trim(t, node4spareBuffers);
}

void node4waitNextSecond() {
  const std::int64_t now = os::timeSeconds();
  while (os::timeSeconds() == now) os::sleepMs(10);
}

int node4stale(Tag4file* t, int* restarts, long extendedCode) {
  Index4file* i = t->indexFile;
  if (index4trusted(i) || ++*restarts > maxRestarts) {
    return error4raiseText(t->c4, e4index, extendedCode, t->alias, i->file.name);
  }
  // Another process is changing the file: wait for the clock's next second,
  // then start again from the root.
  node4waitNextSecond();
  if (tfile4dropNodes(t) < 0) return -1;
  file4refresh(&i->file);
  t->root = cdx::noBlock;
  return 0;
}

}  // namespace tessaly
