// Key and filter expressions of a tag.
//
// The expression engine is not part of this build yet: a tag whose key
// would have to be compiled is refused with -1010, so that no key is ever
// computed wrongly and no index is changed behind the records.
#include "index/tag4expr.h"

#include "context/code4.h"
#include "context/error4.h"
#include "index/tag4.h"
#include "table/data4.h"

namespace tessaly {

int tfile4compile(Tag4file* t, Data4* /*d*/) {
  return error4raiseText(t->c4, e4notIndex, 90307, t->indexFile->file.name, t->alias);
}

void tfile4freeExpressions(Tag4file* t) {
  t->expr = nullptr;
  t->filter = nullptr;
}

int tfile4keyOf(Tag4file* t, Data4* /*d*/, const char* /*record*/, const unsigned char** key) {
  *key = nullptr;
  return error4raiseText(t->c4, e4notIndex, 90307, t->indexFile->file.name, t->alias);
}

int tfile4filterOf(Tag4file* t, Data4* /*d*/, const char* /*record*/) {
  if (t->filter == nullptr) return 1;
  return error4raiseText(t->c4, e4notIndex, 90307, t->indexFile->file.name, t->alias);
}

}  // namespace tessaly
