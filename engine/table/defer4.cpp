// Putting off the key changes of record writes: a pass that rewrites many
// records of a table held alone edits a tag once per changed key, at a
// place the keys' order picks, which costs a node read and write each once
// the tag outgrows the cache. Deferred, the writes only mark the tag stale
// and one rebuild sorts its keys afterwards, carrying the others over.
#include "context/code4.h"
#include "context/error4.h"
#include "format/cdx4format.h"
#include "index/index4.h"
#include "index/tag4.h"
#include "record/data4.h"
#include "table/table4.h"

namespace tessaly {
namespace {

// Calls `each` for every tag file of every index of the handle.
template <typename Each>
void forEachTagFile(Data4* d, Each each) {
  for (Link4* l = l4first(&d->indexes); l != nullptr; l = l4next(&d->indexes, l)) {
    Index4* index = index4fromLink(l);
    for (Link4* k = l4first(&index->tags); k != nullptr; k = l4next(&index->tags, k)) each(tag4fromLink(k)->tagFile);
  }
}

// Whether no other process can read the table or its indexes: a stale tag
// is seen by nobody but this one.
bool heldAlone(Data4* d) {
  if (d->readOnly || d->dataFile->file.shareMode != share4exclusive) return false;
  for (Link4* l = l4first(&d->indexes); l != nullptr; l = l4next(&d->indexes, l)) {
    const Index4file* i = index4fromLink(l)->indexFile;
    if (i == nullptr || i->file.shareMode != share4exclusive || i->file.readOnly) return false;
  }
  return true;
}

}  // namespace

int d4keysDefer(Data4* d) {
  if (d == nullptr) return error4raise(nullptr, e4parmNull, ext4::d4reindex);
  if (d->c4->currentError < 0) return -1;
  if (!heldAlone(d)) return 0;
  int deferred = 0;
  forEachTagFile(d, [&](Tag4file* t) {
    // A tag with a duplicate rule must refuse a duplicate at its write.
    if (t->header.typeCode & (cdx::typeUnique | cdx::typeCandidate)) return;
    if (!t->keysDeferred) deferred++;
    t->keysDeferred = 1;
  });
  return deferred;
}

int d4keysCatchUp(Data4* d) {
  if (d == nullptr) return error4raise(nullptr, e4parmNull, ext4::d4reindex);
  if (d->c4->currentError < 0) return -1;
  // A change still in the buffer is written first, under the deferral.
  int rc = d4updateRecord(d, 0, 1);
  if (rc != 0) return rc;
  for (Link4* l = l4first(&d->indexes); l != nullptr && rc == 0; l = l4next(&d->indexes, l)) {
    rc = i4reindexStale(index4fromLink(l));
  }
  if (rc != 0) return rc;
  forEachTagFile(d, [](Tag4file* t) { t->keysDeferred = 0; });
  return 0;
}

bool d4keysPending(Data4* d) {
  bool pending = false;
  forEachTagFile(d, [&](const Tag4file* t) { pending = pending || t->keysDeferred || t->keysStale; });
  return pending;
}

int d4tagCatchUp(Data4* d, Tag4* tag) {
  if (tag->tagFile->keysStale == 0) return 0;
  // The rebuild reads the records through the handle's buffer: the handle
  // goes back to where it was.
  const long rec = d->recNum;
  const int eof = d->eofFlag;
  const int bof = d->bofFlag;
  int rc = i4reindexStale(tag->index);
  if (rc != 0) return rc;
  if (eof) {
    rc = d4goEof(d);
    if (rc < 0) return rc;
  } else if (rec > 0) {
    rc = d4go(d, rec);
    if (rc != 0) return rc;
  } else {
    d->recNum = rec;  // it had no current record either
  }
  d->eofFlag = eof;
  d->bofFlag = bof;
  return 0;
}

}  // namespace tessaly
