// Whole entries of a node for a change, and writing them back.
#include "index/tag4edit.h"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "context/code4.h"
#include "format/coding.h"
#include "context/error4.h"
#include "format/cdx4format.h"
#include "index/node4.h"
#include "index/tag4.h"
#include "record/data4.h"

namespace tessaly {

// Holds a node's entries in flat arrays while they are changed, edits branch blocks in place, and
// keeps what is needed to drop a half-made change. An insertion fills an Edit4Entries from a leaf
// or branch, alters it, and writes it back through edit4leafKeys or edit4branchWrite. When a
// node's greatest key changes, edit4propagate carries it up through the parents on the tag's node
// stack. Around all that, edit4begin comes first, edit4images before any change that may fail
// halfway, and edit4abandon after a failure.
Edit4Entries::Edit4Entries(Tag4file* t, int cap) : keyLen(t->header.keyLen), capacity(cap) {
  const std::size_t count = static_cast<std::size_t>(cap);
  // One block holds four arrays, the most strictly aligned first. With 8-byte pointers, 3 entries
  // of 10-byte keys take 3 * (8 + 8 + 10) = 78 bytes: keys at 0, recNos at 24, children at 36,
  // bytes at 48.
  const std::size_t size = count * (sizeof(const unsigned char*) + 2 * sizeof(std::uint32_t) +
                                    static_cast<std::size_t>(keyLen));
  // malloc(0) may return null, which ok() would take for a failure, so at least one byte is asked
  // for.
  block_ = std::malloc(size == 0 ? 1 : size);
  if (block_ == nullptr) {
    error4raise(t->c4, e4memory, ext4::node4alloc);
    return;
  }
  auto* p = static_cast<unsigned char*>(block_);
  keys = reinterpret_cast<const unsigned char**>(p);
  recNos = reinterpret_cast<std::uint32_t*>(p + count * sizeof(const unsigned char*));
  children = recNos + count;
  bytes = reinterpret_cast<unsigned char*>(children + count);
  // Slot k's pointer is fixed here for good. Insertion and removal shift the key bytes, not these
  // pointers.
  for (std::size_t k = 0; k < count; k++) keys[k] = bytes + k * static_cast<std::size_t>(keyLen);
}

Edit4Entries::~Edit4Entries() { std::free(block_); }

int edit4leafEntries(Block4* leaf, Edit4Entries* e) {
  const int n = block4nKeys(leaf);
  assert(n <= e->capacity);
  for (int j = 0; j < n; j++) {
    edit4set(e, j, block4keyAt(leaf, j), block4recNoAt(leaf, j), 0);
  }
  // edit4set only ever raises n, so the count is set outright in case the area held more entries
  // before.
  e->n = n;
  return 0;
}

// Writing at or past the end makes n equal to k + 1, so entries are filled in ascending order:
// skipping a slot would count one that was never written.
void edit4set(Edit4Entries* e, int k, const unsigned char* key, std::uint32_t recNo, std::uint32_t child) {
  assert(k >= 0 && k < e->capacity);
  std::memcpy(e->bytes + static_cast<std::size_t>(k) * static_cast<std::size_t>(e->keyLen), key,
              static_cast<std::size_t>(e->keyLen));
  e->recNos[k] = recNo;
  e->children[k] = child;
  if (k >= e->n) e->n = k + 1;
}

void edit4insertAt(Edit4Entries* e, int p, const unsigned char* key, std::uint32_t recNo) {
  assert(p >= 0 && p <= e->n && e->n < e->capacity);
  const std::size_t len = static_cast<std::size_t>(e->keyLen);
  const std::size_t moving = static_cast<std::size_t>(e->n - p);
  std::memmove(e->bytes + (static_cast<std::size_t>(p) + 1) * len, e->bytes + static_cast<std::size_t>(p) * len,
               moving * len);
  std::memmove(e->recNos + p + 1, e->recNos + p, moving * sizeof(std::uint32_t));
  std::memmove(e->children + p + 1, e->children + p, moving * sizeof(std::uint32_t));
  // The count goes up before edit4set, which then sees p below n and leaves n alone. The child is
  // 0, as for entries taken from a leaf.
  e->n++;
  edit4set(e, p, key, recNo, 0);
}

void edit4removeAt(Edit4Entries* e, int p) {
  assert(p >= 0 && p < e->n);
  const std::size_t len = static_cast<std::size_t>(e->keyLen);
  const std::size_t moving = static_cast<std::size_t>(e->n - p - 1);
  std::memmove(e->bytes + static_cast<std::size_t>(p) * len, e->bytes + (static_cast<std::size_t>(p) + 1) * len,
               moving * len);
  std::memmove(e->recNos + p, e->recNos + p + 1, moving * sizeof(std::uint32_t));
  std::memmove(e->children + p, e->children + p + 1, moving * sizeof(std::uint32_t));
  e->n--;
}

const unsigned char* edit4key(const Edit4Entries* e, int k) { return e->keys[k]; }
std::uint32_t edit4rec(const Edit4Entries* e, int k) { return e->recNos[k]; }

// The result points into e's own arrays: it must not outlive e, and a later insertion or removal
// shows through it.
LeafKeys edit4leafKeys(const Edit4Entries* e, int from, int count) {
  assert(from >= 0 && count >= 0 && from + count <= e->n);
  return LeafKeys{e->keys + from, e->recNos + from, count};
}

bool edit4branchFits(const Block4* b, int count) {
  // Each entry is the key, a 4-byte record number and a 4-byte child. Three entries with 10-byte
  // keys need 3 * 18 = 54 bytes beyond branchEntries. The 64-bit sum keeps a large count from
  // wrapping.
  const std::uint64_t need = cdx::branchEntries + static_cast<std::uint64_t>(count) *
                                                      (static_cast<unsigned>(block4keyLen(b)) + 8);
  return need <= block4blockSize(b);
}

// The source entries must be copies, since the branch's own entry area is cleared before they are
// written. Of the bytes before that area only the key count changes, so callers set attributes and
// neighbours themselves.
void edit4branchWrite(Block4* b, const Edit4Entries& e, int from, int count) {
  assert(edit4branchFits(b, count));
  const unsigned keyLen = static_cast<unsigned>(e.keyLen);
  unsigned char* d = b->data;
  std::memset(d + cdx::branchEntries, 0, block4blockSize(b) - cdx::branchEntries);
  for (int k = 0; k < count; k++) {
    unsigned char* at = d + cdx::branchEntries + static_cast<unsigned>(k) * (keyLen + 8);
    std::memcpy(at, e.keys[from + k], keyLen);
    // Record numbers and children are stored big-endian inside entries, while the key count in the
    // node header is little-endian.
    store32be(at + keyLen, e.recNos[from + k]);
    store32be(at + keyLen + 4, e.children[from + k]);
  }
  store16le(d + cdx::nKeyCount, static_cast<std::uint16_t>(count));
  b->changed = 1;
  b->builtOn = -1;
  b->asWritten = 0;
  // keyOn may equal count, meaning past the last entry, but must not go beyond it.
  if (b->keyOn > count) b->keyOn = count;
}

// Opens a gap by moving entries p to n - 1 up one place: with n = 5 and p = 2, three entries move.
// keyOn is not adjusted, so it may afterwards denote a different entry.
void edit4branchInsert(Block4* b, int p, const unsigned char* key, std::uint32_t recNo, std::uint32_t child) {
  const int n = block4nKeys(b);
  assert(edit4branchFits(b, n + 1) && p <= n);
  const unsigned keyLen = static_cast<unsigned>(block4keyLen(b));
  const unsigned entry = keyLen + 8;
  unsigned char* at = b->data + cdx::branchEntries + static_cast<unsigned>(p) * entry;
  std::memmove(at + entry, at, static_cast<std::size_t>(n - p) * entry);
  std::memcpy(at, key, keyLen);
  store32be(at + keyLen, recNo);
  store32be(at + keyLen + 4, child);
  store16le(b->data + cdx::nKeyCount, static_cast<std::uint16_t>(n + 1));
  b->changed = 1;
  b->builtOn = -1;
  b->asWritten = 0;
}

void edit4branchReplace(Block4* b, int p, const unsigned char* key, std::uint32_t recNo) {
  const unsigned keyLen = static_cast<unsigned>(block4keyLen(b));
  unsigned char* at = block4branchEntry(b, p);
  std::memcpy(at, key, keyLen);
  store32be(at + keyLen, recNo);
  b->changed = 1;
  b->builtOn = -1;
  b->asWritten = 0;
}

void edit4branchRemove(Block4* b, int p) {
  const int n = block4nKeys(b);
  assert(p >= 0 && p < n);
  const unsigned entry = static_cast<unsigned>(block4keyLen(b)) + 8;
  unsigned char* at = b->data + cdx::branchEntries + static_cast<unsigned>(p) * entry;
  std::memmove(at, at + entry, static_cast<std::size_t>(n - p - 1) * entry);
  // The last slot still holds a copy of the entry that moved down, so it is zeroed. With n = 5 and
  // p = 2, entries 3 and 4 move to 2 and 3, and slot 4 is cleared.
  std::memset(b->data + cdx::branchEntries + static_cast<unsigned>(n - 1) * entry, 0, entry);
  store16le(b->data + cdx::nKeyCount, static_cast<std::uint16_t>(n - 1));
  b->changed = 1;
  b->builtOn = -1;
  b->asWritten = 0;
  if (b->keyOn > n - 1) b->keyOn = n - 1;
}

// Walks the same parents as edit4propagate and stops at the same place, but writes nothing.
// insertKey asks this before it changes a leaf in place, because that path takes no images to go
// back to.
bool edit4propagateSound(const Tag4file* t, Block4* node) {
  for (Block4* parent = node4parent(t, node); parent != nullptr; parent = node4parent(t, parent)) {
    const int n = block4nKeys(parent);
    if (parent->keyOn >= n) return false;
    if (parent->keyOn != n - 1) break;
  }
  return true;
}

int edit4propagate(Tag4file* t, Block4* node, const unsigned char* key, std::uint32_t recNo) {
  for (Block4* parent = node4parent(t, node); parent != nullptr; parent = node4parent(t, parent)) {
    const int n = block4nKeys(parent);
    // By now lower parents may already be replaced, so a caller needs either edit4propagateSound
    // beforehand or images to fall back on.
    if (parent->keyOn >= n) return node4fault(t, "branch position");
    edit4branchReplace(parent, parent->keyOn, key, recNo);
    // A node's greatest key is its last entry. With 4 entries and keyOn 1, the node's own greatest
    // key is unchanged and the levels above stay right; with keyOn 3 the walk goes on.
    if (parent->keyOn != n - 1) break;
  }
  return 0;
}

// images points into the same allocation as imageBlocks, so this one call releases both.
Edit4Undo::~Edit4Undo() { std::free(imageBlocks); }

int edit4begin(Tag4file* t, Edit4Undo* undo) {
  Index4file* i = t->indexFile;
  i->keysRebuiltAt = 0;  // the tags no longer hold just what the rebuild wrote
  // Splits add buffers: the cache goes back to its bound first.
  if (node4trim(t, index4trusted(i) ? node4cachedBuffers : node4spareBuffers) < 0) return -1;
  // These are read before the change takes any block, so that putting them back also gives up the
  // blocks it added.
  undo->freeList = i->directory.freeList;
  undo->endPointer = i->endPointer;
  undo->root = t->root;
  undo->rootChanged = t->rootChanged;
  return 0;
}

int edit4images(Tag4file* t, Edit4Undo* undo) {
  if (undo->imagesTaken) return 0;
  // Set even when nothing turns out to be pending. edit4abandon then knows that every changed
  // buffer may carry this change and must be emptied.
  undo->imagesTaken = true;
  Index4file* i = t->indexFile;
  int changed = 0;
  // Changed nodes can be on the current stack or among the popped buffers, so both lists are
  // counted, and copied below in the same way.
  for (List4* list : {&t->blocks, &t->saved}) {
    for (Link4* l = l4first(list); l != nullptr; l = l4next(list, l)) changed += block4fromLink(l)->changed ? 1 : 0;
  }
  if (changed == 0) return 0;
  // One allocation: the block pointers, then the images, 4-byte aligned.
  const std::size_t count = static_cast<std::size_t>(changed);
  // Two changed nodes of 512 bytes take 2 * (4 + 512) = 1032 bytes, with the images starting at
  // byte 8.
  auto* area = static_cast<std::uint32_t*>(std::malloc(count * (sizeof(std::uint32_t) + i->blockSize)));
  if (area == nullptr) {
    // Without room for the copies, the changes go to the file instead.
    return tfile4writeNodes(t) < 0 ? -1 : 0;
  }
  undo->imageBlocks = area;
  undo->images = reinterpret_cast<unsigned char*>(area + count);
  for (List4* list : {&t->blocks, &t->saved}) {
    for (Link4* l = l4first(list); l != nullptr; l = l4next(list, l)) {
      const Block4* b = block4fromLink(l);
      if (!b->changed) continue;
      assert(b->fileBlock != cdx::noBlock);
      undo->imageBlocks[undo->nImages] = b->fileBlock;
      std::memcpy(undo->images + static_cast<std::size_t>(undo->nImages) * i->blockSize, b->data, i->blockSize);
      undo->nImages++;
    }
  }
  assert(undo->nImages == changed);
  return 0;
}

// Pops the whole stack first, so that one pass over the saved list reaches all the buffers. The
// tag is left without a position, and the next search starts from the restored root.
void edit4abandon(Tag4file* t, const Edit4Undo& undo) {
  while (t->blocks.nLink > 0) node4pop(t);
  // Without images nothing was changed yet: the pending changes stay in
  // their buffers and only the unchanged nodes are dropped.
  for (Link4* l = l4first(&t->saved); l != nullptr; l = l4next(&t->saved, l)) {
    Block4* b = block4fromLink(l);
    if (undo.imagesTaken || !b->changed) {
      // Clearing both the flag and the block number keeps the dropped contents from being written
      // or found again as a node.
      b->changed = 0;
      b->fileBlock = cdx::noBlock;
    }
    b->builtOn = -1;
    b->asWritten = 0;
    b->keyOn = 0;
    b->curPos = 0;
  }
  Index4file* i = t->indexFile;
  // Must match the emptied buffers: a root or end pointer from the failed change would refer to
  // nodes that were just dropped.
  i->directory.freeList = undo.freeList;
  i->endPointer = undo.endPointer;
  t->root = undo.root;
  t->rootChanged = undo.rootChanged;
  // The changes earlier edits had pending come back into buffers, emptied
  // ones first.
  Link4* l = l4first(&t->saved);
  for (int k = 0; k < undo.nImages; k++) {
    const unsigned char* image = undo.images + static_cast<std::size_t>(k) * i->blockSize;
    Block4* b = nullptr;
    if (l != nullptr) {
      b = block4fromLink(l);
      l = l4next(&t->saved, l);
    } else if ((b = node4alloc(t)) != nullptr) {
      l4add(&t->saved, &b->link);
    } else {
      // No buffer to be had: the image goes to the file past the standing
      // error, which is reported already.
      Code4* c4 = t->c4;
      const int standing = c4->currentError;
      c4->currentError = 0;
      file4write(&i->file, index4position(i, undo.imageBlocks[k]), image, i->blockSize);
      // The error that caused the abandon stays the one reported. If none was standing, an error
      // from this write remains.
      if (standing < 0) c4->currentError = standing;
      continue;
    }
    std::memcpy(b->data, image, i->blockSize);
    b->asWritten = 0;
    b->fileBlock = undo.imageBlocks[k];
    b->changed = 1;
    b->keyOn = 0;
    b->curPos = 0;
  }
}

long edit4recordCount(const Tag4file* t) {
  const Data4file* df = t->indexFile->dataFile;
  if (df == nullptr) return 0;
  // A negative recCount means the count is not at hand, and diskCount is used instead. Without a
  // table the answer is 0.
  return df->recCount >= 0 ? df->recCount : static_cast<long>(df->diskCount);
}

}  // namespace tessaly
