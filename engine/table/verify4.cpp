// The check of a table's indexes: every tag of every index open on a
// handle, its tree and its keys against the records, then the index's free
// list. A part that cannot be read counts as one fault, and the check goes
// on with the next.
#include <cassert>

#include "context/code4.h"
#include "context/error4.h"
#include "context/list4.h"
#include "index/index4.h"
#include "index/index4verify.h"
#include "index/tag4.h"
#include "table/table4.h"

namespace tessaly {
namespace {

// A part that could not be read: its error is cleared so that the check
// can go on, and it counts as one fault.
long unreadable(Code4* c4) {
  c4->currentError = 0;
  return 1;
}

void partChecked(const Verify4* v, const char* part, long keys, long faults) {
  if (v->checked != nullptr) v->checked(v->context, part, keys, faults);
}

}  // namespace

long d4verify(Data4* d, Verify4* v) {
  assert(v != nullptr);
  if (d == nullptr) return error4raise(nullptr, e4parmNull, ext4::d4verify);
  Code4* c4 = d->c4;
  if (c4->currentError < 0) return -1;
  long faults = 0;
  v->indexes = 0;
  for (Link4* l = l4first(&d->indexes); l != nullptr; l = l4next(&d->indexes, l)) {
    Index4* index = index4fromLink(l);
    v->indexes++;
    for (Link4* k = l4first(&index->tags); k != nullptr; k = l4next(&index->tags, k)) {
      Tag4* tag = tag4fromLink(k);
      Verify4 one;
      one.report = v->report;
      one.context = v->context;
      const long tree = index4verifyTag(tag->tagFile, &one);
      const long records = tree < 0 ? -1 : tag4verifyRecords(tag, &one);
      if (tree < 0 || records < 0) {
        faults += unreadable(c4);
        partChecked(v, tag->tagFile->alias, -1, 1);
        continue;
      }
      faults += one.faults;
      partChecked(v, tag->tagFile->alias, one.keys, one.faults);
    }
    Verify4 freeList;
    freeList.report = v->report;
    freeList.context = v->context;
    if (index4verifyFreeList(index->indexFile, &freeList) != 0) {
      const long found = freeList.faults > 0 ? freeList.faults : 1;
      if (c4->currentError < 0) c4->currentError = 0;
      faults += found;
      partChecked(v, nullptr, 0, found);
    }
  }
  v->faults += faults;
  return faults;
}

}  // namespace tessaly
