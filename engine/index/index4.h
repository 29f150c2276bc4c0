// Compound index files: the shared state of an open index file and of each
// of its tags, the per-handle index and tag handles, node buffers, and the
// operations tables call (open, close, flush, locks, the change counter).
// Walking, seeking and key changes of a tag are declared in tag4.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "context/list4.h"
#include "context/mem4.h"
#include "file/file4.h"
#include "index/tag4file.h"

namespace tessaly {

struct Code4;
struct Data4;
struct Data4file;
struct Expr4;
struct Index4file;
struct Tag4file;

// One index node in memory.
struct Block4 {
  Link4 link;              // on its tag's node stack or saved list
  Tag4file* tag;
  int changed;             // the image must be written before reuse
  std::uint32_t fileBlock;  // block pointer of the node, cdx::noBlock none
  int keyOn;               // current entry; the key count means past the last
  int curPos;              // leaf: offset of the current entry's stored bytes
  int builtOn;             // entry whose key is in `key`, -1 none
  int builtPos;            // offset of that entry's stored bytes
  int asWritten;           // leaf: the bytes are exactly what block4writeLeaf
                           // gives its entries (0 not known)
  unsigned char* key;      // record number (4 bytes), key bytes, terminator
  unsigned char* data;     // the node image, block size bytes
};


struct Index4file {
  Link4 link;              // on the data file's list of index files
  List4 tags;              // Tag4file, in load order
  int userCount;
  Code4* c4;
  Data4file* dataFile;     // may be null for a file opened on its own
  File4 file;
  Mem4* blockPool;
  long fileLocked;         // id of the handle that locked it, 0 none
  Tag4file directory;
  std::uint32_t endPointer;  // file length / multiplier, with new blocks
  std::uint32_t versionOld;
  std::uint32_t versionSeen;
  std::uint32_t blockSize;
  std::uint32_t multiplier;
  int valid;
  int production;          // opened by the data-file open
  // 1 + the data file's record writes when the last rebuild of this file
  // ended, while the file is opened so that nobody else changes it and no
  // key has changed since; 0 otherwise. Tags in that state hold exactly the
  // keys a rebuild would give.
  std::uint64_t keysRebuiltAt;
  // 1 while every leaf of the file's tags is stored as block4writeLeaf
  // would store its entries: the rebuild writes them so while nobody else
  // can change the file, and every edit since keeps them so. A leaf read
  // then needs no check before it is edited in place.
  int leavesAsWritten;
};

// An index handle of one Data4 on an Index4file.
struct Index4 {
  Link4 link;              // on the handle's list of indexes
  List4 tags;              // Tag4
  Data4* data;
  Code4* c4;
  Index4file* indexFile;
  int valid;
  char name[251];
};

struct Tag4 {
  Link4 link;              // on its index handle's tag list
  Index4* index;
  Tag4file* tagFile;
  short errUnique;         // the duplicate rule of this handle's adds
  int oldKeyRemoved;       // marks of the record being written
  int newKeyAdded;
};

Index4* index4fromLink(Link4* link);
Index4file* index4fileFromLink(Link4* link);
Tag4file* tfile4fromLink(Link4* link);
Tag4* tag4fromLink(Link4* link);
inline Block4* block4fromLink(Link4* link) { return l4owner<Block4>(link, offsetof(Block4, link)); }

// ---- opening and closing ----
// Opens an index on a table handle (name null: the production index).
Index4* i4open(Data4* d, const char* name);
Index4file* index4open(Data4* d, const char* name, Index4* index);
// Opens an index file by its full name. With `compileFor` the tags' key and
// filter texts are compiled against that handle; without, tags hold raw keys
// only (their texts are kept, the pad byte is 0).
Index4file* index4openFile(Code4* c4, Data4file* dataFile, const char* fullName, Data4* compileFor);
int tfile4readHeader(Tag4file* t, Index4file* i, std::uint64_t position, const char* name, Data4* compileFor);
int i4close(Index4* index);
int index4close(Index4file* indexFile);
// Opens the production index of a handle; 0 or an error after a report.
int i4openProduction(Data4* d, const char* name);

// ---- flushing and the change counter ----
int index4flush(Index4file* indexFile);
int index4updateHeader(Index4file* indexFile);
int index4versionCheck(Index4file* indexFile, int accept);
int i4versionCheck(Index4* index, int reposition, int accept);
// Whether no other process can be writing the file now.
bool index4trusted(const Index4file* indexFile);

// ---- locks ----
int index4lock(Index4file* indexFile, long id);
int index4unlock(Index4file* indexFile, long id);

// ---- blocks of the file ----
// REQUIRES: the index is locked or opened exclusively.
std::uint32_t index4extend(Index4file* indexFile);
// REQUIRES: the index is locked or opened exclusively.
int index4shrink(Index4file* indexFile, std::uint32_t block);
std::uint64_t index4position(const Index4file* indexFile, std::uint32_t block);
// Whether a node at `block` lies inside the file and clear of every header.
// Reads the file's length into the end pointer (another process may have
// grown the file); false when the length cannot be had.
bool index4refreshEnd(Index4file* i);
bool index4nodeInFile(const Index4file* indexFile, std::uint32_t block);

int i4reindex(Index4* index);
// Rebuilds the index file when a tag of it is stale (keysStale): the stale
// tags are sorted from the records, every other tag keeps its keys, carried
// over from its own leaves. 0 at once when no tag is stale.
int i4reindexStale(Index4* index);

}  // namespace tessaly
