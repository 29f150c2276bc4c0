// A tag's key and filter expressions: compiling them against the table when
// the tag loads, and evaluating them for a record.
#pragma once

#include "index/index4.h"

namespace tessaly {

// Compiles the tag's key and filter texts against the handle's table,
// checks the key length and chooses the tag's key conversions and pad byte.
int tfile4compile(Tag4file* t, Data4* d);
void tfile4freeExpressions(Tag4file* t);
// 1 when a field the key reads is null in `record` (candidate tags refuse
// such keys).
int tfile4keyHasNull(Tag4file* t, Data4* d, const char* record);
// Whether two keys of the tag are equal under its collating sequence.
int tfile4keysEqual(Tag4file* t, const unsigned char* a, const unsigned char* b);

}  // namespace tessaly
