// One node of a tag in memory: reading its entries, checking a node read
// from the file, positioning and seeking inside it, and rewriting a leaf.
#pragma once

#include <cstdint>

#include "index/index4.h"

namespace tessaly {

// Bit widths of a compact leaf, as its header states them.
struct LeafLayout {
  unsigned recBits;
  unsigned dupBits;
  unsigned trailBits;
  unsigned infoLen;
  std::uint32_t recMask;
  unsigned dupMask;
  unsigned trailMask;
};

// One leaf entry taken apart.
struct LeafEntry {
  std::uint32_t recNo;
  int dup;
  int trail;
};

bool block4isLeaf(const Block4* b);
int block4nKeys(const Block4* b);
std::uint32_t block4left(const Block4* b);
std::uint32_t block4right(const Block4* b);
LeafLayout block4layout(const Block4* b);
// Writes the masks and widths of `layout` into the leaf header at `node`.
void block4storeLayout(unsigned char* node, const LeafLayout& layout);
LeafEntry block4entry(const Block4* b, const LeafLayout& layout, int i);
int block4keyLen(const Block4* b);
std::uint32_t block4blockSize(const Block4* b);

// Whether a node image is sound enough to be read without leaving it:
// counts, bit widths and key-byte accounting that fit the node. 0 sound,
// else a description of the fault.
const char* block4fault(const Tag4file* t, const unsigned char* data);
// The same check without the leaf's entries, for a reader that checks each
// entry as it rebuilds it (block4leafNext).
const char* block4headerFault(const Tag4file* t, const unsigned char* data);
// Whether the entries of a node image that passed block4fault stand in
// ascending order of key and record number, as every sound node's do. A
// node read while another process writes it may be a mix of the old and
// the new image: sound counts, entries out of order. 0 in order, else a
// description of the fault.
const char* block4orderFault(const Tag4file* t, const unsigned char* data);
// Rebuilds entry i of a leaf whose header passed block4headerFault, for
// reading a leaf once in order: `key` holds entry i-1's key, `*pos` the
// offset of its stored bytes (the block size before entry 0). Checks the
// entry as block4fault does, then moves `*pos` down past its stored bytes
// and puts its key in `key`. Null, or a description of the fault.
const char* block4leafNext(const Block4* b, const LeafLayout& l, int i, int* pos, unsigned char* key,
                           std::uint32_t* recNo);

// Marks a leaf just read from a file whose tags were all rebuilt by us (and
// edited only by us since) as stored the way block4writeLeaf stores its
// entries, so that an edit in place need not check it first. A rebuild
// counts trailing pad bytes even where block4writeLeaf keeps them: such a
// tag's leaves stay unmarked.
void block4rebuiltLeaf(Block4* b);

// Positions on entry i (0 .. key count); a leaf's stored-byte pointer moves
// with it.
void block4goTo(Block4* b, int i);
// The key bytes of entry i, rebuilt in the node's key buffer.
const unsigned char* block4keyAt(Block4* b, int i);
std::uint32_t block4recNoAt(const Block4* b, int i);
// Branch entries.
unsigned char* block4branchEntry(Block4* b, int i);
std::uint32_t block4child(const Block4* b, int i);
// Seeks the first entry whose first `length` bytes are not below `key`:
// 0 equal, 2 greater (or past the last entry).
int block4seek(Block4* b, const unsigned char* key, int length);
// In a branch after a key seek: moves on over equal keys with lower record
// numbers.
int block4seekRecNo(Block4* b, const unsigned char* key, int length, std::uint32_t recNo, int found);

// Sets the header of an empty leaf by the widths a new leaf takes.
void block4initLeaf(Block4* b, long recordCount);
// Rewrites a leaf from `n` whole entries (key bytes each key length long,
// record numbers beside them), widening the record-number bits when needed.
// 0 done, 1 the entries do not fit (the node is unchanged).
struct LeafKeys {
  const unsigned char* const* keys;
  const std::uint32_t* recNos;
  int n;
};
int block4writeLeaf(Block4* b, const LeafKeys& entries);
// One entry put in at p (0 .. key count) or taken out of p, in place, with
// the very bytes block4writeLeaf would give the leaf's entries after the
// change. 0 done; 1 when the change needs the whole rewrite (the leaf is
// unchanged): it does not fit, the record number needs wider bits, the
// leaf would be emptied, or the leaf is not stored as a rewrite stores it.
int block4leafInsert(Block4* b, int p, const unsigned char* key, std::uint32_t recNo);
int block4leafRemove(Block4* b, int p);

}  // namespace tessaly
