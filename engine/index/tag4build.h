// Writing one tag bottom-up from its keys in order: compact leaves filled as
// far as their bytes allow, branches written exactly full, every node
// through one sequential writer. The sibling pointers a node gets when it is
// written are provisional (the next block written); the ones a later branch
// write made wrong are collected and corrected by tag4buildRepairLinks.
#pragma once

#include <cstdint>
#include <vector>

#include "file/file4seq.h"
#include "index/block4.h"

namespace tessaly {

struct Index4file;
struct Tag4file;

// A right pointer to correct once the nodes are on disk.
struct Link4patch {
  std::uint32_t block;
  std::uint32_t right;
};

struct Tag4build {
  Index4file* indexFile;
  Tag4file* tag;
  File4seqWrite* writer;
  int keyLen;
  unsigned char padByte;
  bool trailsKept;             // entries keep the keys' trailing pad bytes (t = 0)
  std::uint32_t step;          // one block in pointer units
  std::uint32_t lastBlock;     // last block pointer written
  // Level buffers: level 0 is the open leaf; L node images in all.
  unsigned char* levels;
  int nLevels;
  int levelsUsed;
  int branchMax;               // entries per branch
  std::uint32_t lastAt[32];    // last node written at each level, noBlock none
  LeafLayout layout;
  int leafFree;
  int leafKeys;
  int leafTop;                 // offset of the lowest stored key byte
  unsigned char previous[1024];
  int previousTrail;
  std::uint32_t previousRec;
  std::vector<Link4patch>* patches;
};

// Starts a tag: `recordCount` sets the leaves' record-number bits; the first
// node goes to the block after `lastBlock`. REQUIRES: `levels` holds
// nLevels (2 to 32) nodes of the file's block size (its size is not
// checked).
int tag4buildInit(Tag4build* b, Index4file* i, Tag4file* t, int keyLen, unsigned char padByte, long recordCount,
                  File4seqWrite* writer, std::uint32_t lastBlock, unsigned char* levels, int nLevels,
                  std::vector<Link4patch>* patches);
// Adds the next key (not below the one before).
int tag4buildAdd(Tag4build* b, const unsigned char* key, std::uint32_t recNo);
// Writes the open nodes; the root pointer of the tag, or noBlock on failure.
std::uint32_t tag4buildFinish(Tag4build* b);
// Writes the corrected right pointers into `f`, which holds the index
// file's bytes from `base` on (the nodes must have been written there).
int tag4buildRepairLinks(Index4file* i, File4* f, std::uint64_t base, const std::vector<Link4patch>& patches);

}  // namespace tessaly
