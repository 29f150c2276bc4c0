// The compound index file layout, written down once.
//
// Block pointers are 32-bit units; a pointer times the file's multiplier is
// a byte position. Everything is little-endian except the header's change
// counter and the record number and child pointer of branch entries.
//
// Header (1024 bytes; the tag directory's at offset 0 has the same layout):
//   0 root pointer, 4 free-list head (directory only), 8 change counter
//   (big-endian), 12 key length (16-bit), 14 type code, 15 signature,
//   16 large-block marker 0xABCD, 20 block size, 24 multiplier,
//   494 collating sequence name (8 bytes), 502 descending flag,
//   504 filter position, 506 filter length, 508 expression position,
//   510 expression length, 512 expression text then filter text.
//
// Node (block size bytes): 0 attribute (bit 0 root, bit 1 leaf, bit 2 set
// by Visual FoxPro on leaves and ignored), 2 key count, 4 left sibling,
// 8 right sibling (all bits set: none).
//   Branch: from 12, entries of key length + 8 bytes: key, record number
//   (big-endian), child pointer (big-endian).
//   Leaf: 12 free bytes, 14 record-number mask, 18 duplicate mask, 19
//   trailing mask, 20 record-number bits, 21 duplicate bits, 22 trailing
//   bits, 23 bytes per entry; entries from 24, key bytes packed downward
//   from the node's end.
#pragma once

#include <cstdint>

namespace tessaly {
namespace cdx {

constexpr std::uint32_t headerSize = 1024;
constexpr std::uint32_t defaultBlockSize = 512;
constexpr std::uint32_t noBlock = 0xFFFFFFFFu;

// Header offsets.
constexpr unsigned hRoot = 0;
constexpr unsigned hFreeList = 4;
constexpr unsigned hVersion = 8;
constexpr unsigned hKeyLen = 12;
constexpr unsigned hTypeCode = 14;
constexpr unsigned hSignature = 15;
constexpr unsigned hLargeMarker = 16;
constexpr unsigned hBlockSize = 20;
constexpr unsigned hMultiplier = 24;
constexpr unsigned hFirstPieceLen = 28;
constexpr unsigned hFilterWritten = 272;
constexpr unsigned hCollation = 494;
constexpr unsigned hCollationLen = 8;
constexpr unsigned hDescending = 502;
constexpr unsigned hFilterPos = 504;
constexpr unsigned hFilterLen = 506;
constexpr unsigned hExprPos = 508;
constexpr unsigned hExprLen = 510;
constexpr unsigned hTailLen = 10;  // 502..511
constexpr unsigned hExprPool = 512;
constexpr unsigned hVersionBytes = 16;  // what a counter update rewrites

constexpr std::uint32_t largeMarker = 0xABCD;
// Largest block: a leaf's count of free bytes is 16 bits wide.
constexpr std::uint32_t maxBlockSize = 65536;
constexpr unsigned maxExprText = 255;

// Type code bits.
constexpr unsigned char typeUnique = 0x01;
constexpr unsigned char typeCandidate = 0x04;
constexpr unsigned char typeFilter = 0x08;
constexpr unsigned char typeCompact = 0x20;
constexpr unsigned char typeCompound = 0x40;
constexpr unsigned char typeNoExpr = 0x80;

// Node offsets.
constexpr unsigned nAttribute = 0;
constexpr unsigned nKeyCount = 2;
constexpr unsigned nLeft = 4;
constexpr unsigned nRight = 8;
constexpr unsigned branchEntries = 12;
constexpr unsigned lFree = 12;
constexpr unsigned lRecMask = 14;
constexpr unsigned lDupMask = 18;
constexpr unsigned lTrailMask = 19;
constexpr unsigned lRecBits = 20;
constexpr unsigned lDupBits = 21;
constexpr unsigned lTrailBits = 22;
constexpr unsigned lInfoLen = 23;
constexpr unsigned leafEntries = 24;

constexpr unsigned attrRoot = 0x01;
constexpr unsigned attrLeaf = 0x02;
// Visual FoxPro sets this bit beside the others on its leaves (7 on a root
// leaf, 6 on any other); it changes nothing in how a node is read.
constexpr unsigned attrOther = 0x04;
// Every bit a node's attribute may have; any other makes it damaged.
constexpr unsigned attrKnown = attrRoot | attrLeaf | attrOther;

// Attributes are read by bit, never by value.
constexpr bool attrIsLeaf(unsigned attribute) { return (attribute & attrLeaf) != 0; }
constexpr bool attrIsRoot(unsigned attribute) { return (attribute & attrRoot) != 0; }

// Largest key a 512-byte branch can hold two entries of.
constexpr int maxKeyLen = 242;
// Keys this engine reads at all (any block size); key buffers hold this.
constexpr int maxKeyBuffer = 1024;
// Tag names in the directory.
constexpr int tagNameLen = 10;

}  // namespace cdx
}  // namespace tessaly
