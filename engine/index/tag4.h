// Walking, seeking and changing one tag of a compound index. Keys are the
// tag's key length of raw bytes, ordered as unsigned bytes and, among equal
// keys, by record number.
#pragma once

#include <cstdint>

#include "format/cdx4format.h"
#include "index/index4.h"

namespace tessaly {

// ---- traversal and search ----
// The order a search reads a tag's keys in.
enum class Order4 { ascending, descending };
// The tag's own order: a descending tag reads its keys backwards.
inline Order4 tfile4order(const Tag4file* t) {
  return t->header.descending != 0 ? Order4::descending : Order4::ascending;
}

int tfile4first(Tag4file* t);
int tfile4last(Tag4file* t);
// Puts the tag on the first entry, read in `order`, whose key begins with
// the `length` bytes of `key`: 0; else on the entry that follows in that
// order: 2; past the last entry: 3; negative on failure.
int tfile4find(Tag4file* t, const unsigned char* key, int length, Order4 order);
int tfile4findEntry(Tag4file* t, const unsigned char* key, std::uint32_t recNo, int inserting);
long tfile4move(Tag4file* t, long count);
long tfile4record(Tag4file* t);
const unsigned char* tfile4key(Tag4file* t);
bool tfile4atEnd(Tag4file* t);
bool tfile4positioned(const Tag4file* t);
int tfile4writeNodes(Tag4file* t);
int tfile4dropNodes(Tag4file* t);
// Empties every buffer of the tag without writing it (after a change by
// another process); changed buffers are written first.
int tfile4discard(Tag4file* t);
void tfile4release(Tag4file* t);  // frees the buffers themselves

// ---- key changes (REQUIRES: the index is locked or opened exclusively) ----
int tfile4insert(Tag4file* t, const unsigned char* key, std::uint32_t recNo, int uniqueCode);
int t4add(Tag4file* t, const unsigned char* key, std::uint32_t recNo, int uniqueCode);
int t4remove(Tag4file* t, const unsigned char* key, std::uint32_t recNo);

// ---- keys of records ----
// The tag's expressions read `record` (an image of a record of the table)
// itself: neither the handle's record nor the data file changes. The
// handle `d` answers memo values, RECNO() and RECCOUNT().
// Builds the tag's key of `record`; 0 and the key in the context's key
// buffer, or a negative code.
int tfile4keyOf(Tag4file* t, Data4* d, const char* record, const unsigned char** key);
// 1 when the record passes the tag's filter (always without one), 0 not.
int tfile4filterOf(Tag4file* t, Data4* d, const char* record);

// A record image (of the tag's table) as one tag of a handle sees it:
// whether it passes the tag's filter and its key, each evaluated when first
// asked for and kept, so that deciding on a change and making it evaluate
// each once. The tag's expressions read the image through the handle, as
// tfile4keyOf does.
class Tag4record {
 public:
  Tag4record(Tag4* tag, const char* record) : tag_(tag), record_(record) {}
  Tag4record(const Tag4record&) = delete;
  Tag4record& operator=(const Tag4record&) = delete;

  const char* record() const { return record_; }
  // 1 when the image passes the filter (always without one), 0 not,
  // negative on failure.
  int passes();
  // The key, the tag's key length of bytes; null on failure.
  const unsigned char* key();
  // Whether passes() was asked and gave 1.
  bool passed() const { return passes_ == 1; }

 private:
  static constexpr int unknown = -2;
  Tag4* tag_;
  const char* record_;
  int passes_ = unknown;
  bool built_ = false;
  unsigned char key_[cdx::maxKeyBuffer];
};

// Adds or removes the key of `record` (a record buffer of the tag's table)
// for record number recNo; the add applies the filter and the handle's
// unique code, the removal does not evaluate the filter.
// REQUIRES (these four): the index is locked or opened exclusively.
int t4addRecord(Tag4* t, const char* record, long recNo);
int t4removeRecord(Tag4* t, const char* record, long recNo);
// The same with the image's own filter result and key. The add applies
// the handle's unique code (a candidate tag refuses a key with a null
// field before the key is built).
// REQUIRES: image->passed() for the add.
int t4addKeyOf(Tag4* t, Tag4record* image, long recNo);
int t4removeKeyOf(Tag4* t, Tag4record* image, long recNo);

// Keys compared as the tag orders them: -1, 0, 1.
int tfile4compare(const Tag4file* t, const unsigned char* a, std::uint32_t ra, const unsigned char* b,
                  std::uint32_t rb);

}  // namespace tessaly
