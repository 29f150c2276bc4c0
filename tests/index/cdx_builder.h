// Small compound index files built byte by byte, so that a test can show
// the layout (or the damage) it is about: a tag directory and tags whose
// roots are empty leaves, or leaves filled from given keys.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "format/cdx4format.h"
#include "table/table_builder.h"

namespace cdx_builder {

namespace cdx = tessaly::cdx;

using table_builder::put16;
using table_builder::put32;
using table_builder::put32be;

struct TagDef {
  TagDef(std::string n, std::string e = "NAME", int len = 10) : name(std::move(n)), expr(std::move(e)), keyLen(len) {}
  std::string name;
  std::string expr;
  int keyLen;
  unsigned char typeCode = cdx::typeCompact;  // | typeUnique, typeCandidate (typeFilter is added)
  std::string filter;
  bool descending = false;
  std::string collation;          // "", "GENERAL", "CB00002", ...
  // Keys the root leaf starts with (key bytes, record number), in order.
  std::vector<std::pair<std::string, std::uint32_t>> keys;
};

struct FileShape {
  std::vector<TagDef> tags;
  unsigned blockSize = cdx::defaultBlockSize;
  unsigned multiplier = 1;
  bool large = false;             // write the large-block marker with both values
  bool reverseHeaders = false;    // tag headers in the file against name order
};

inline unsigned bitLength(unsigned long v) {
  unsigned n = 0;
  for (; v != 0; v >>= 1) n++;
  return n;
}

// A compact leaf holding `keys` (each keyLen bytes, in order) with record
// numbers `recs`, with the given bit widths; attribute 3 (root leaf) unless
// told otherwise.
inline std::string leaf(const std::vector<std::string>& keys, const std::vector<std::uint32_t>& recs, int keyLen,
                        char pad, unsigned blockSize, unsigned recBits,
                        unsigned attribute = cdx::attrRoot | cdx::attrLeaf, std::uint32_t left = cdx::noBlock,
                        std::uint32_t right = cdx::noBlock) {
  const unsigned keyBits = bitLength(static_cast<unsigned long>(keyLen));
  const unsigned infoLen = (recBits + 2 * keyBits) / 8;
  std::string b(blockSize, '\0');
  put16(b, cdx::nAttribute, attribute);
  put16(b, cdx::nKeyCount, static_cast<unsigned>(keys.size()));
  put32(b, cdx::nLeft, left);
  put32(b, cdx::nRight, right);
  put32(b, cdx::lRecMask, recBits >= 32 ? 0xFFFFFFFFu : (1u << recBits) - 1);
  b[cdx::lDupMask] = static_cast<char>((1u << keyBits) - 1);
  b[cdx::lTrailMask] = static_cast<char>((1u << keyBits) - 1);
  b[cdx::lRecBits] = static_cast<char>(recBits);
  b[cdx::lDupBits] = static_cast<char>(keyBits);
  b[cdx::lTrailBits] = static_cast<char>(keyBits);
  b[cdx::lInfoLen] = static_cast<char>(infoLen);
  std::size_t pos = blockSize;
  int prevTrail = 0;
  for (std::size_t i = 0; i < keys.size(); i++) {
    const std::string& k = keys[i];
    int trail = 0;
    while (trail < keyLen && k[static_cast<std::size_t>(keyLen - 1 - trail)] == pad) trail++;
    int dup = 0;
    if (i > 0) {
      const int cap = keyLen - std::max(prevTrail, trail);
      while (dup < cap && k[static_cast<std::size_t>(dup)] == keys[i - 1][static_cast<std::size_t>(dup)]) dup++;
    }
    const std::size_t stored = static_cast<std::size_t>(keyLen - dup - trail);
    pos -= stored;
    b.replace(pos, stored, k.substr(static_cast<std::size_t>(dup), stored));
    const std::uint64_t info = recs[i] | (static_cast<std::uint64_t>(dup) << recBits) |
                               (static_cast<std::uint64_t>(trail) << (recBits + keyBits));
    for (unsigned byte = 0; byte < infoLen; byte++) {
      b[cdx::leafEntries + i * infoLen + byte] = static_cast<char>((info >> (8 * byte)) & 0xFF);
    }
    prevTrail = trail;
  }
  put16(b, cdx::lFree, static_cast<unsigned>(pos - cdx::leafEntries - keys.size() * infoLen));
  return b;
}

inline unsigned recBitsFor(unsigned long n, int keyLen) {
  const unsigned keyBits = bitLength(static_cast<unsigned long>(keyLen));
  unsigned r = std::max(12u, bitLength(n));
  while ((r + 2 * keyBits) % 8 != 0) r++;
  return r;
}

inline std::string header(std::uint32_t root, int keyLen, unsigned char typeCode, const FileShape& f) {
  std::string h(cdx::headerSize, '\0');
  put32(h, cdx::hRoot, root);
  put16(h, cdx::hKeyLen, static_cast<unsigned>(keyLen));
  h[cdx::hTypeCode] = static_cast<char>(typeCode);
  h[cdx::hSignature] = 1;
  if (f.large) {
    put32(h, cdx::hLargeMarker, cdx::largeMarker);
    put32(h, cdx::hBlockSize, f.blockSize);
    put32(h, cdx::hMultiplier, f.multiplier);
  }
  return h;
}

// A tag's header: its root, key length and type, collation, order,
// expression and filter.
inline std::string tagHeader(const TagDef& t, std::uint32_t root, const FileShape& f) {
  unsigned char type = t.typeCode;
  if (!t.filter.empty()) type |= cdx::typeFilter;
  std::string h = header(root, t.keyLen, type, f);
  for (std::size_t c = 0; c < t.collation.size() && c < cdx::hCollationLen; c++) h[cdx::hCollation + c] = t.collation[c];
  put16(h, cdx::hDescending, t.descending ? 1 : 0);
  put16(h, cdx::hFilterLen, static_cast<unsigned>(t.filter.size()));
  put16(h, cdx::hExprPos, 0);
  put16(h, cdx::hExprLen, static_cast<unsigned>(t.expr.size()));
  h.replace(cdx::hExprPool, t.expr.size(), t.expr);
  h.replace(cdx::hExprPool + t.expr.size(), t.filter.size(), t.filter);
  return h;
}

// The leaf holding all of a tag's keys.
inline std::string tagLeaf(const TagDef& t, unsigned blockSize) {
  std::vector<std::string> keys;
  std::vector<std::uint32_t> recs;
  for (const auto& k : t.keys) {
    keys.push_back(k.first);
    recs.push_back(k.second);
  }
  return leaf(keys, recs, t.keyLen, ' ', blockSize, recBitsFor(t.keys.size(), t.keyLen));
}

// The whole file: directory header, tag headers, directory leaf, one empty
// root leaf per tag. Pointers are byte positions / multiplier.
inline std::string build(const FileShape& f) {
  const std::size_t nTags = f.tags.size();
  const unsigned bs = f.blockSize;
  const std::uint64_t nodesAt = ((cdx::headerSize * (nTags + 1) + bs - 1) / bs) * bs;
  auto ptr = [&](std::uint64_t pos) { return static_cast<std::uint32_t>(pos / f.multiplier); };
  std::vector<std::uint64_t> headerAt(nTags);
  for (std::size_t k = 0; k < nTags; k++) {
    headerAt[k] = cdx::headerSize * (f.reverseHeaders ? nTags - k : k + 1);
  }
  std::string out =
      header(ptr(nodesAt), cdx::tagNameLen, cdx::typeNoExpr | cdx::typeCompound | cdx::typeCompact, f);
  out.resize(static_cast<std::size_t>(nodesAt), '\0');
  for (std::size_t k = 0; k < nTags; k++) {
    out.replace(static_cast<std::size_t>(headerAt[k]), cdx::headerSize,
                tagHeader(f.tags[k], ptr(nodesAt + bs * (k + 1)), f));
  }
  // The directory: tag names, blank-padded, in name order.
  std::vector<std::pair<std::string, std::uint32_t>> names;
  for (std::size_t k = 0; k < nTags; k++) {
    std::string n = f.tags[k].name;
    n.resize(cdx::tagNameLen, ' ');
    names.emplace_back(n, ptr(headerAt[k]));
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> keys;
  std::vector<std::uint32_t> recs;
  for (auto& n : names) {
    keys.push_back(n.first);
    recs.push_back(n.second);
  }
  out += leaf(keys, recs, cdx::tagNameLen, ' ', bs, recBitsFor(nTags * cdx::headerSize, cdx::tagNameLen));
  for (const TagDef& t : f.tags) out += tagLeaf(t, bs);
  return out;
}

// A single-tag file: the tag's own header at offset 0 (no compound bit,
// the large-block fields when `f.large`), then its root leaf at the first
// block boundary after the header.
inline std::string buildSingle(const TagDef& t, const FileShape& f) {
  const unsigned bs = f.blockSize;
  const std::uint64_t rootAt = ((cdx::headerSize + bs - 1) / bs) * bs;
  std::string out = tagHeader(t, static_cast<std::uint32_t>(rootAt / f.multiplier), f);
  out.resize(static_cast<std::size_t>(rootAt), '\0');
  return out + tagLeaf(t, bs);
}

}  // namespace cdx_builder
