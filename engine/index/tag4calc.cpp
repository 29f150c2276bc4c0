// Adding and removing the key a record gives a tag.
#include <cassert>
#include <cstring>

#include "context/code4.h"
#include "context/error4.h"
#include "format/cdx4format.h"
#include "index/tag4.h"
#include "index/tag4expr.h"
#include "record/data4.h"

namespace tessaly {

int Tag4record::passes() {
  // A result of 0 or 1 replaces `unknown`, so later calls and passed() use it without evaluating
  // the filter again.
  if (passes_ == unknown) passes_ = tfile4filterOf(tag_->tagFile, tag_->index->data, record_);
  return passes_;
}

const unsigned char* Tag4record::key() {
  if (built_) return key_;
  Tag4file* t = tag_->tagFile;
  const unsigned char* built = nullptr;
  // On failure built_ stays false, so a later call tries again instead of returning unfilled
  // bytes.
  if (tfile4keyOf(t, tag_->index->data, record_, &built) < 0) return nullptr;
  // The key arrives in the context's shared key buffer; the copy keeps it valid when another key
  // is built there.
  std::memcpy(key_, built, static_cast<std::size_t>(t->header.keyLen));
  built_ = true;
  return key_;
}

int t4addKeyOf(Tag4* tag, Tag4record* image, long recNo) {
  Tag4file* t = tag->tagFile;
  Code4* c4 = tag->index->data->c4;
  assert(index4trusted(t->indexFile));
  if (c4->currentError < 0) return -1;
  assert(image->passed());
  const int code = tag->errUnique;
  // Both candidate codes refuse a null field before any key is built: r4candidate quietly returns
  // r4unique, e4candidate raises an error.
  if ((code == e4candidate || code == r4candidate) && tfile4keyHasNull(t, tag->index->data, image->record())) {
    if (code == r4candidate) return r4unique;
    return error4raiseText(c4, e4unique, ext4::t4addRecord, t->alias, t->indexFile->file.name);
  }
  const unsigned char* key = image->key();
  if (key == nullptr) return -1;
  return t4add(t, key, static_cast<std::uint32_t>(recNo), code);
}

int t4removeKeyOf(Tag4* tag, Tag4record* image, long recNo) {
  Tag4file* t = tag->tagFile;
  assert(index4trusted(t->indexFile));
  if (tag->index->data->c4->currentError < 0) return -1;
  // The filter is not asked, so the key of a record it excludes goes to t4remove too.
  const unsigned char* key = image->key();
  if (key == nullptr) return -1;
  return t4remove(t, key, static_cast<std::uint32_t>(recNo));
}

int t4addRecord(Tag4* tag, const char* record, long recNo) {
  if (tag->index->data->c4->currentError < 0) return -1;
  Tag4record image(tag, record);
  const int passes = image.passes();
  // A record the filter excludes is a success without a key; going on would break t4addKeyOf's
  // requirement that the image passed.
  if (passes <= 0) return passes < 0 ? -1 : 0;
  return t4addKeyOf(tag, &image, recNo);
}

int t4removeRecord(Tag4* tag, const char* record, long recNo) {
  Tag4record image(tag, record);
  return t4removeKeyOf(tag, &image, recNo);
}

}  // namespace tessaly
