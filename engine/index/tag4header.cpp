// Loading one tag header: the header image, name, collating sequence, key
// and filter texts (compiled against the table when one is given), and the
// large-block extension (the directory's sets the file's block size, a
// tag's must agree with it).
#include <cstring>

#include "context/code4.h"
#include "format/coding.h"
#include "context/error4.h"
#include "format/cdx4format.h"
#include "index/index4.h"
#include "index/tag4expr.h"
#include "platform/platform.h"
#include "record/data4.h"

namespace tessaly {
namespace {

int refuse(Tag4file* t, long extendedCode, const char* what) {
  return error4raiseText(t->c4, e4index, extendedCode, t->indexFile->file.name, t->alias, what);
}

int collationOf(Tag4file* t) {
  const char* name = t->header.collateName;
  if (name[0] == '\0') return 1;
  if (std::strcmp(name, "GENERAL") == 0) {
    const Data4file* df = t->indexFile->dataFile;
    return (df != nullptr && df->codePage == 1) ? 3 : 2;
  }
  if (name[0] == 'C' && name[1] == 'B') {
    int number = 0;
    for (int k = 2; k < 7; k++) {
      if (name[k] < '0' || name[k] > '9') return -1;
      number = number * 10 + (name[k] - '0');
    }
    if (number >= 1 && number <= 4) return number;
  }
  return -1;
}

}  // namespace

int tfile4readHeader(Tag4file* t, Index4file* i, std::uint64_t position, const char* name, Data4* compileFor) {
  Code4* c4 = i->c4;
  if (c4->currentError < 0) return -1;
  t->indexFile = i;
  t->c4 = c4;
  t->headerPointer = static_cast<std::uint32_t>(position / i->multiplier);
  unsigned char h[cdx::headerSize];
  const std::uint32_t got = file4read(&i->file, position, h, cdx::headerSize);
  if (c4->currentError < 0) return -1;
  std::size_t n = 0;
  for (; name != nullptr && name[n] != '\0' && n < sizeof t->alias - 1; n++) t->alias[n] = name[n];
  while (n > 0 && t->alias[n - 1] == ' ') n--;
  t->alias[n] = '\0';
  os::upperString(t->alias);
  if (got != cdx::headerSize) return refuse(t, ext4::tagHeaderPlace, "tag header beyond the end of the file");

  t->root = load32le(h + cdx::hRoot);
  t->freeList = load32le(h + cdx::hFreeList);
  t->version = load32be(h + cdx::hVersion);
  t->header.keyLen = static_cast<short>(load16le(h + cdx::hKeyLen));
  t->header.typeCode = h[cdx::hTypeCode];
  t->signature = h[cdx::hSignature];
  t->largeMarker = load32le(h + cdx::hLargeMarker);
  t->largeBlockSize = load32le(h + cdx::hBlockSize);
  t->largeMultiplier = load32le(h + cdx::hMultiplier);
  std::memcpy(t->header.collateName, h + cdx::hCollation, cdx::hCollationLen);
  t->header.collateName[7] = '\0';
  t->header.descending = static_cast<short>(load16le(h + cdx::hDescending));
  t->filterPos = load16le(h + cdx::hFilterPos);
  t->filterLen = load16le(h + cdx::hFilterLen);
  t->exprPos = load16le(h + cdx::hExprPos);
  t->exprLen = load16le(h + cdx::hExprLen);

  if (t->largeMarker == cdx::largeMarker) {
    const std::uint32_t size = t->largeBlockSize;
    const std::uint32_t multiplier = t->largeMultiplier;
    if (multiplier == 0 || size < 512 || size > cdx::maxBlockSize || size % 512 != 0 || size % multiplier != 0) {
      return refuse(t, ext4::indexBlockSize, "block size");
    }
    // The directory's header fixes them for the whole file: the node
    // buffers are sized by it, and every pointer is read in its units.
    if (t == &i->directory) {
      i->blockSize = size;
      i->multiplier = multiplier;
    } else if (size != i->blockSize || multiplier != i->multiplier) {
      return refuse(t, ext4::indexBlockSize, "block size unlike the file's");
    }
  }
  t->collateNum = collationOf(t);
  if (t->collateNum < 0) return refuse(t, ext4::collation, "collating sequence");
  // Filtered tags of tables in the 2.6 compatibility keep their keys'
  // trailing pad bytes in the leaves.
  const Data4file* df = i->dataFile;
  t->trailsKept = df != nullptr && df->compatibility == 26 && (t->header.typeCode & cdx::typeFilter) ? 1 : 0;
  // Two entries must fit in a branch, and a key in the engine's buffers.
  if (t->header.keyLen <= 0 || t->header.keyLen > cdx::maxKeyBuffer - 8 ||
      cdx::branchEntries + 2u * (static_cast<unsigned>(t->header.keyLen) + 8u) > i->blockSize) {
    return refuse(t, ext4::tagKeyLength, "key length");
  }
  t->padByte = (t->header.typeCode & cdx::typeNoExpr) ? ' ' : 0;
  if (!(t->header.typeCode & cdx::typeNoExpr)) {
    const unsigned filterLen = (t->header.typeCode & cdx::typeFilter) ? t->filterLen : 0u;
    if (t->exprLen > cdx::maxExprText || filterLen > cdx::maxExprText) return refuse(t, ext4::tagKeyLength, "expression text");
    std::memcpy(t->exprText, h + cdx::hExprPool, t->exprLen);
    t->exprText[t->exprLen] = '\0';
    std::memcpy(t->filterText, h + cdx::hExprPool + t->exprLen, filterLen);
    t->filterText[filterLen] = '\0';
    if (compileFor != nullptr && tfile4compile(t, compileFor) < 0) return -1;
  }
  if (t->keyPool == nullptr) {
    t->keyPool = mem4createDefault(c4, 8, static_cast<unsigned>(t->header.keyLen) + 5u, 8, 0);
    if (t->keyPool == nullptr) return error4raise(c4, e4memory, ext4::index4open);
  }
  return 0;
}

}  // namespace tessaly
