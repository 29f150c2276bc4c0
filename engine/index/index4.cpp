#include "index/index4.h"

#include <cstddef>

#include "context/code4.h"
#include "context/error4.h"
#include "file/lock4.h"
#include "table/data4.h"

namespace tessaly {

Index4* index4fromLink(Link4* link) { return l4owner<Index4>(link, offsetof(Index4, link)); }
Index4file* index4fileFromLink(Link4* link) { return l4owner<Index4file>(link, offsetof(Index4file, link)); }

// Compound index files are not read by this build: a table whose header
// names a production index cannot be opened, so its index is never left
// behind the records.
int i4openProduction(Data4* d, const char* name) {
  return error4raiseText(d->c4, e4notIndex, 90307, name);
}

// Until compound index files are read and written, the operations on an
// open index cannot do their work: they say so instead of succeeding.
int i4close(Index4* index) {
  if (index == nullptr || index->data == nullptr) return error4raise(nullptr, e4parmNull, 90320);
  return error4raise(index->data->c4, e4notIndex, 90320);
}

int i4reindex(Index4* index) {
  if (index == nullptr || index->data == nullptr) return error4raise(nullptr, e4parmNull, 90321);
  if (index->data->c4->currentError < 0) return -1;
  return error4raise(index->data->c4, e4notIndex, 90321);
}

int index4lock(Index4file* i, long id) {
  // A file nobody else may open needs no lock, and none is recorded.
  if (i->file.shareMode != 0) return 0;
  if (i->fileLocked == id) return 0;
  if (i->fileLocked != 0) return r4lockedElsewhere;
  const LockRange r = lock4index(i->file.context->lockOffsetBase);
  const int rc = file4lock(&i->file, r.position, r.length);
  if (rc != 0) return rc;
  file4refresh(&i->file);
  i->fileLocked = id;
  return 0;
}

int index4unlock(Index4file* i, long id) {
  if (i->fileLocked == 0 || (id != 0 && i->fileLocked != id)) return 0;
  // No key is ever written to an index file yet (key changes are refused),
  // so there is nothing to flush before the lock goes.
  const LockRange r = lock4index(i->file.context->lockOffsetBase);
  const int rc = file4unlock(&i->file, r.position, r.length);
  if (rc == 0) i->fileLocked = 0;
  return rc;
}

int index4flush(Index4file* i) {
  if (i == nullptr || i->file.context == nullptr) return error4raise(nullptr, e4parmNull, 90322);
  if (i->file.context->currentError < 0) return -1;
  return error4raise(i->file.context, e4notIndex, 90322);
}

int index4close(Index4file* i) {
  if (i == nullptr || i->file.context == nullptr) return error4raise(nullptr, e4parmNull, 90323);
  return error4raise(i->file.context, e4notIndex, 90323);
}

}  // namespace tessaly
