// Adding and removing the key a record gives a tag.
#include <cassert>
#include <cstring>

#include "context/code4.h"
#include "context/error4.h"
#include "index/cdx4format.h"
#include "index/tag4.h"
#include "index/tag4expr.h"
#include "record/data4.h"

namespace tessaly {

int t4addRecord(Tag4* tag, const char* record, long recNo) {
  Tag4file* t = tag->tagFile;
  assert(index4trusted(t->indexFile));
  Data4* d = tag->index->data;
  Code4* c4 = d->c4;
  if (c4->currentError < 0) return -1;
  const int passes = tfile4filterOf(t, d, record);
  if (passes <= 0) return passes < 0 ? -1 : 0;
  const int code = tag->errUnique;
  if ((code == e4candidate || code == r4candidate) && tfile4keyHasNull(t, d, record)) {
    if (code == r4candidate) return r4unique;
    return error4raiseText(c4, e4unique, ext4::t4addRecord, t->alias, t->indexFile->file.name);
  }
  const unsigned char* built = nullptr;
  if (tfile4keyOf(t, d, record, &built) < 0) return -1;
  unsigned char key[cdx::maxKeyBuffer];
  std::memcpy(key, built, static_cast<std::size_t>(t->header.keyLen));
  return t4add(t, key, static_cast<std::uint32_t>(recNo), code);
}

int t4removeRecord(Tag4* tag, const char* record, long recNo) {
  Tag4file* t = tag->tagFile;
  assert(index4trusted(t->indexFile));
  Data4* d = tag->index->data;
  if (d->c4->currentError < 0) return -1;
  const unsigned char* built = nullptr;
  if (tfile4keyOf(t, d, record, &built) < 0) return -1;
  unsigned char key[cdx::maxKeyBuffer];
  std::memcpy(key, built, static_cast<std::size_t>(t->header.keyLen));
  return t4remove(t, key, static_cast<std::uint32_t>(recNo));
}

}  // namespace tessaly
