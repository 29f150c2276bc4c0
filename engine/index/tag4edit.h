// Whole entries of a node taken out for a change (insertion, split,
// removal) and written back: the key bytes, record numbers and, for
// branches, child pointers, held in one allocation of their own.
#pragma once

#include <cstdint>

#include "index/block4.h"
#include "index/index4.h"

namespace tessaly {

class Edit4Entries {
 public:
  // Room for `capacity` entries of the tag's key length; ok() is false (and
  // -920 reported) when it cannot be had.
  Edit4Entries(Tag4file* t, int capacity);
  ~Edit4Entries();
  Edit4Entries(const Edit4Entries&) = delete;
  Edit4Entries& operator=(const Edit4Entries&) = delete;
  bool ok() const { return block_ != nullptr; }

  int n = 0;
  int keyLen = 0;
  int capacity = 0;
  unsigned char* bytes = nullptr;
  const unsigned char** keys = nullptr;
  std::uint32_t* recNos = nullptr;
  std::uint32_t* children = nullptr;

 private:
  void* block_ = nullptr;
};

// Every entry of a leaf, keys rebuilt whole.
int edit4leafEntries(Block4* leaf, Edit4Entries* out);
void edit4set(Edit4Entries* e, int k, const unsigned char* key, std::uint32_t recNo, std::uint32_t child);
void edit4insertAt(Edit4Entries* e, int p, const unsigned char* key, std::uint32_t recNo);
void edit4removeAt(Edit4Entries* e, int p);
const unsigned char* edit4key(const Edit4Entries* e, int k);
std::uint32_t edit4rec(const Edit4Entries* e, int k);
LeafKeys edit4leafKeys(const Edit4Entries* e, int from, int count);

bool edit4branchFits(const Block4* b, int count);
// Writes `count` entries from `from` as the whole content of a branch.
void edit4branchWrite(Block4* b, const Edit4Entries& e, int from, int count);
// Puts one entry into a branch at p (there must be room).
void edit4branchInsert(Block4* b, int p, const unsigned char* key, std::uint32_t recNo, std::uint32_t child);
// Replaces the key and record number of branch entry p, keeping its child.
void edit4branchReplace(Block4* b, int p, const unsigned char* key, std::uint32_t recNo);
void edit4branchRemove(Block4* b, int p);

// The greatest key of `node` changed: replaces its parent's entry, and on up
// the stack while the replaced entry is the last of its node.
int edit4propagate(Tag4file* t, Block4* node, const unsigned char* key, std::uint32_t recNo);

// Whether edit4propagate from `node` would find every parent entry it
// replaces, so that it cannot fail once started.
bool edit4propagateSound(const Tag4file* t, Block4* node);

// A key change either completes or leaves the file as it was. Pending
// changes of earlier edits stay in their buffers; before the first change
// that can fail halfway their images are copied (edit4images), and a change
// that fails is dropped from memory with the block bookkeeping it had made,
// the copied images going to the file. A change that cannot fail once it
// has begun (one leaf edited in place) needs no images.
struct Edit4Undo {
  Edit4Undo() = default;
  ~Edit4Undo();
  Edit4Undo(const Edit4Undo&) = delete;
  Edit4Undo& operator=(const Edit4Undo&) = delete;

  std::uint32_t freeList = 0;
  std::uint32_t endPointer = 0;
  std::uint32_t root = 0;
  int rootChanged = 0;
  // Changed nodes before the first change: block pointers, then their
  // images.
  bool imagesTaken = false;
  int nImages = 0;
  std::uint32_t* imageBlocks = nullptr;
  unsigned char* images = nullptr;
};
int edit4begin(Tag4file* t, Edit4Undo* undo);
// Copies the images of the changed buffers, once per change; call before
// changing any buffer in a way that may still fail. 0, or -1 after a report.
int edit4images(Tag4file* t, Edit4Undo* undo);
void edit4abandon(Tag4file* t, const Edit4Undo& undo);

// Record count of the tag's table, for the widths of a new leaf.
long edit4recordCount(const Tag4file* t);

}  // namespace tessaly
