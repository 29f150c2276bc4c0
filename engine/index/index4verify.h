// Soundness checks of a compound index: every tag's tree (sibling links,
// separators equal to the greatest key below them, leaf byte accounting,
// key order), the free list, and that a tag holds exactly the keys its
// table's records give. d4verify (table/table4.h) runs them all on a
// table's indexes, after a check of its records; the tests also call them
// one by one.
#pragma once

#include "index/index4.h"

namespace tessaly {

struct Verify4 {
  long faults = 0;
  long keys = 0;   // keys of the last tag checked
  // Called once per fault found; may be null.
  void (*report)(void* context, const char* tag, const char* fault) = nullptr;
  // d4verify: called once per part checked, a tag (its name, its keys, -1
  // when it could not be read, and its faults) or an index's free list (a
  // null name, only when it is faulty); may be null.
  void (*checked)(void* context, const char* tag, long keys, long faults) = nullptr;
  void* context = nullptr;
  int indexes = 0;  // d4verify: the index files it checked
};

// Checks the tree of one tag; the number of faults it found (also added to
// v->faults), or -1 when the file could not be read.
long index4verifyTag(Tag4file* t, Verify4* v);
// Checks the free list against the nodes of every tag.
long index4verifyFreeList(Index4file* i, Verify4* v);
// Every tag, the directory and the free list.
long index4verify(Index4file* i, Verify4* v);
// The tag holds one key per record of the table that passes its filter,
// equal to the key evaluated from the record, and no other.
long tag4verifyRecords(Tag4* tag, Verify4* v);

}  // namespace tessaly
