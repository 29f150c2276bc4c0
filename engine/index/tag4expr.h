// A tag's key and filter expressions: compiling them against the table when
// the tag loads, and evaluating them for a record.
#pragma once

#include "index/index4.h"

namespace tessaly {

// Compiles the tag's key and filter texts against the handle's table,
// checks the key length and chooses the tag's key conversions and pad byte.
int tfile4compile(Tag4file* t, Data4* d);
void tfile4freeExpressions(Tag4file* t);

}  // namespace tessaly
