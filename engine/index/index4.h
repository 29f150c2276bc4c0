// Compound index files open on a data file, as far as tables see them:
// the index file record with its lock holder, and the entry points that
// tables call (open, close, reindex, lock, flush).
#pragma once

#include "context/list4.h"
#include "file/file4.h"

namespace tessaly {

struct Code4;
struct Data4;
struct Data4file;

struct Index4file {
  Link4 link;            // on the data file's list of index files
  Data4file* dataFile;
  File4 file;
  long fileLocked;       // id of the handle that locked it, 0 none
  int userCount;
};

// An index handle of one Data4 on an Index4file.
struct Index4 {
  Link4 link;            // on the handle's list of indexes
  Data4* data;
  Index4file* indexFile;
};

// Opens the production index of a handle; 0 or an error after a report.
int i4openProduction(Data4* d, const char* name);
int i4close(Index4* index);
int i4reindex(Index4* index);
int index4lock(Index4file* indexFile, long id);
int index4unlock(Index4file* indexFile, long id);
int index4flush(Index4file* indexFile);
int index4close(Index4file* indexFile);

Index4* index4fromLink(Link4* link);
Index4file* index4fileFromLink(Link4* link);

}  // namespace tessaly
