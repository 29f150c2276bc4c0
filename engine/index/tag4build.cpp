// The bottom-up tag writer of the rebuild.
#include "index/tag4build.h"

#include <cassert>
#include <cstring>

#include "context/code4.h"
#include "format/coding.h"
#include "context/error4.h"
#include "format/cdx4format.h"
#include "index/index4.h"

namespace tessaly {
namespace {

unsigned bitLength(unsigned long v) {
  unsigned n = 0;
  for (; v != 0; v >>= 1) n++;
  return n;
}

std::uint32_t maskOf(unsigned bits) { return bits >= 32 ? 0xFFFFFFFFu : ((1u << bits) - 1u); }

unsigned char* levelNode(Tag4build* b, int level) {
  return b->levels + static_cast<std::size_t>(level) * b->indexFile->blockSize;
}

void clearNode(Tag4build* b, int level, std::uint32_t left) {
  unsigned char* node = levelNode(b, level);
  std::memset(node, 0, b->indexFile->blockSize);
  store32le(node + cdx::nLeft, left);
  store32le(node + cdx::nRight, cdx::noBlock);
}

// Gives the open leaf its header; it holds no keys yet.
void startLeaf(Tag4build* b) {
  unsigned char* node = levelNode(b, 0);
  const LeafLayout& l = b->layout;
  store16le(node + cdx::nAttribute, cdx::attrLeaf);
  store16le(node + cdx::nKeyCount, 0);
  block4storeLayout(node, l);
  b->leafFree = static_cast<int>(b->indexFile->blockSize) - static_cast<int>(cdx::leafEntries);
  b->leafKeys = 0;
  b->leafTop = static_cast<int>(b->indexFile->blockSize);
}

// Writes the node of a level at the next block. A node written before the
// end of its level points right at the block after it for now; when the
// level's previous node did not get its true right neighbour that way, it
// is corrected in the writer's buffer while it is still there, else the
// correction is noted.
int writeNode(Tag4build* b, int level, bool lastOfLevel) {
  unsigned char* node = levelNode(b, level);
  b->lastBlock += b->step;
  const std::uint32_t block = b->lastBlock;
  if (!lastOfLevel) store32le(node + cdx::nRight, block + b->step);
  if (level == 0) store16le(node + cdx::lFree, static_cast<std::uint16_t>(b->leafFree));
  const std::uint32_t previous = b->lastAt[level];
  if (previous != cdx::noBlock && previous + b->step != block) {
    // This node goes where the writer's next byte does.
    const std::uint64_t back = index4position(b->indexFile, block) - index4position(b->indexFile, previous);
    unsigned char right[4];
    store32le(right, block);
    if (!file4seqWritePatch(b->writer, file4seqWriteAt(b->writer) - back + cdx::nRight, right, sizeof right)) {
      b->patches->push_back(Link4patch{previous, block});
    }
  }
  b->lastAt[level] = block;
  return file4seqWrite(b->writer, node, b->indexFile->blockSize);
}

void appendBranch(Tag4build* b, int level, const unsigned char* key, std::uint32_t recNo, std::uint32_t child) {
  unsigned char* node = levelNode(b, level);
  const int n = load16le(node + cdx::nKeyCount);
  assert(n < b->branchMax);
  unsigned char* entry = node + cdx::branchEntries + static_cast<std::size_t>(n) * (b->keyLen + 8u);
  std::memcpy(entry, key, static_cast<std::size_t>(b->keyLen));
  store32be(entry + b->keyLen, recNo);
  store32be(entry + b->keyLen + 4, child);
  store16le(node + cdx::nKeyCount, static_cast<std::uint16_t>(n + 1));
}

// The open leaf is full: write it, send its greatest key up, and write every
// branch that becomes exactly full on the way.
int leafFull(Tag4build* b) {
  int level = 0;
  for (;;) {
    int rc = writeNode(b, level, false);
    if (rc < 0) return rc;
    const std::uint32_t written = b->lastBlock;
    clearNode(b, level, written);
    if (level == 0) startLeaf(b);
    const int up = level + 1;
    if (up >= b->nLevels) {
      return error4raiseText(b->indexFile->c4, e4index, ext4::tag4build, b->indexFile->file.name, b->tag->alias);
    }
    if (b->levelsUsed < up + 1) b->levelsUsed = up + 1;
    appendBranch(b, up, b->previous, b->previousRec, written);
    if (load16le(levelNode(b, up) + cdx::nKeyCount) < b->branchMax) return 0;
    level = up;
  }
}

int trailOf(const Tag4build* b, const unsigned char* key) {
  if (b->trailsKept) return 0;
  return static_cast<int>(trailingRunLength(key, static_cast<std::size_t>(b->keyLen), b->padByte));
}

}  // namespace

int tag4buildInit(Tag4build* b, Index4file* i, Tag4file* t, int keyLen, unsigned char padByte, long recordCount,
                  File4seqWrite* writer, std::uint32_t lastBlock, unsigned char* levels, int nLevels,
                  std::vector<Link4patch>* patches) {
  assert(levels != nullptr && nLevels >= 2 && nLevels <= 32);
  assert(keyLen > 0 && keyLen <= static_cast<int>(sizeof b->previous));
  b->indexFile = i;
  b->tag = t;
  b->writer = writer;
  b->keyLen = keyLen;
  b->padByte = padByte;
  // Filtered tags of 2.6 tables store every key whole, as key edits do.
  b->trailsKept = t->trailsKept != 0;
  b->step = i->blockSize / i->multiplier;
  b->lastBlock = lastBlock;
  b->levels = levels;
  b->nLevels = nLevels;
  b->levelsUsed = 0;
  b->branchMax = static_cast<int>((i->blockSize - cdx::branchEntries) / (static_cast<unsigned>(keyLen) + 8u));
  b->patches = patches;
  for (std::uint32_t& at : b->lastAt) at = cdx::noBlock;

  // Leaves of a rebuild: duplicate and trailing counts wide enough for the
  // key length, record numbers for the largest number the tag can hold.
  LeafLayout& l = b->layout;
  l.dupBits = l.trailBits = bitLength(static_cast<unsigned long>(keyLen));
  l.recBits = bitLength(recordCount > 0 ? static_cast<unsigned long>(recordCount) : 0ul);
  if (l.recBits < 12) l.recBits = 12;
  while ((l.recBits + l.dupBits + l.trailBits) % 8 != 0) l.recBits++;
  if (l.recBits > 32 || l.recBits + l.dupBits + l.trailBits > 48) {
    return error4raiseText(i->c4, e4index, ext4::tag4build, i->file.name, t->alias, "record numbers");
  }
  l.infoLen = (l.recBits + l.dupBits + l.trailBits) / 8;
  l.recMask = maskOf(l.recBits);
  l.dupMask = maskOf(l.dupBits);
  l.trailMask = maskOf(l.trailBits);

  for (int level = 0; level < nLevels; level++) clearNode(b, level, cdx::noBlock);
  startLeaf(b);
  std::memset(b->previous, padByte, static_cast<std::size_t>(keyLen));
  b->previousTrail = keyLen;
  b->previousRec = 0;
  return 0;
}

int tag4buildAdd(Tag4build* b, const unsigned char* key, std::uint32_t recNo) {
  const int keyLen = b->keyLen;
  const LeafLayout& l = b->layout;
  assert(recNo <= l.recMask);
  int d = 0;
  if (b->leafKeys > 0) {
    d = static_cast<int>(commonPrefixLength(key, b->previous, static_cast<std::size_t>(keyLen - b->previousTrail)));
  }
  int t = d == keyLen ? 0 : trailOf(b, key);
  if (d > keyLen - t) d = keyLen - t;
  int s = keyLen - d - t;
  if (b->leafFree < s + static_cast<int>(l.infoLen)) {
    const int rc = leafFull(b);
    if (rc < 0) return rc;
    t = trailOf(b, key);
    d = 0;
    s = keyLen - t;
  }
  unsigned char* node = levelNode(b, 0);
  b->leafTop -= s;
  std::memcpy(node + b->leafTop, key + d, static_cast<std::size_t>(s));
  const std::uint64_t info = recNo | (static_cast<std::uint64_t>(d) << l.recBits) |
                             (static_cast<std::uint64_t>(t) << (l.recBits + l.dupBits));
  unsigned char* entry = node + cdx::leafEntries + static_cast<std::size_t>(b->leafKeys) * l.infoLen;
  // Little-endian, infoLen bytes: the first four in one store.
  unsigned k = 0;
  if (l.infoLen >= 4) {
    store32le(entry, static_cast<std::uint32_t>(info));
    k = 4;
  }
  for (; k < l.infoLen; k++) entry[k] = static_cast<unsigned char>(info >> (8 * k));
  b->leafFree -= s + static_cast<int>(l.infoLen);
  b->leafKeys++;
  store16le(node + cdx::nKeyCount, static_cast<std::uint16_t>(b->leafKeys));
  std::memcpy(b->previous, key, static_cast<std::size_t>(keyLen));
  b->previousTrail = t;
  b->previousRec = recNo;
  assert(b->leafFree >= 0);
  return 0;
}

std::uint32_t tag4buildFinish(Tag4build* b) {
  unsigned char* leaf = levelNode(b, 0);
  if (b->levelsUsed <= 1) {
    store16le(leaf + cdx::nAttribute, cdx::attrLeaf | cdx::attrRoot);
    if (writeNode(b, 0, true) < 0) return cdx::noBlock;
    return b->lastBlock;
  }
  if (writeNode(b, 0, true) < 0) return cdx::noBlock;
  for (int level = 1; level < b->levelsUsed; level++) {
    appendBranch(b, level, b->previous, b->previousRec, b->lastBlock);
    if (level == b->levelsUsed - 1) store16le(levelNode(b, level) + cdx::nAttribute, cdx::attrRoot);
    if (writeNode(b, level, true) < 0) return cdx::noBlock;
  }
  return b->lastBlock;
}

int tag4buildRepairLinks(Index4file* i, File4* f, std::uint64_t base, const std::vector<Link4patch>& patches) {
  for (const Link4patch& p : patches) {
    unsigned char right[4];
    store32le(right, p.right);
    if (file4write(f, base + index4position(i, p.block) + cdx::nRight, right, sizeof right) < 0) return -1;
  }
  return 0;
}

}  // namespace tessaly
