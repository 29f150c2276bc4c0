// Opening and closing compound index files, the per-handle index and tag
// handles, flushing, the change counter, index locks and the blocks of the
// file (allocation and the free list).
#include "index/index4.h"

#include <cassert>
#include <cstddef>
#include <cstring>

#include "context/code4.h"
#include "format/coding.h"
#include "context/error4.h"
#include "context/util4.h"
#include "file/cache4.h"
#include "file/lock4.h"
#include "file/name4.h"
#include "index/block4.h"
#include "format/cdx4format.h"
#include "index/index4image.h"
#include "index/node4.h"
#include "index/tag4.h"
#include "index/tag4expr.h"
#include "platform/platform.h"
#include "record/data4.h"

namespace tessaly {

// Opens compound index files and keeps one shared Index4file per file, on which each table handle
// holds its own Index4 and Tag4 objects. An open runs from i4open through index4open to
// index4openFile, which reads the directory header and lets loadTags build a Tag4file per
// directory entry. While others may write the file, index4lock brings the shared state up to date
// before changes, and index4unlock flushes it before the lock goes. The directory's version,
// compared with versionOld and versionSeen, decides when the header is written and when nodes in
// memory are stale. New blocks come from the free list first and otherwise from endPointer.
Index4* index4fromLink(Link4* link) { return l4owner<Index4>(link, offsetof(Index4, link)); }
Index4file* index4fileFromLink(Link4* link) { return l4owner<Index4file>(link, offsetof(Index4file, link)); }
Tag4file* tfile4fromLink(Link4* link) { return l4owner<Tag4file>(link, offsetof(Tag4file, link)); }
Tag4* tag4fromLink(Link4* link) { return l4owner<Tag4>(link, offsetof(Tag4, link)); }

namespace {

// Frees what a tag holds but not the Tag4file itself, because the directory is a member of
// Index4file and only the tags on the list were allocated one by one.
void freeTag(Tag4file* t) {
  tfile4release(t);
  tfile4freeExpressions(t);
  if (t->keyPool != nullptr) mem4drop(t->keyPool);
  t->keyPool = nullptr;
}

// Frees every part of an index file state and the state itself.
void releaseFile(Index4file* i) {
  Code4* c4 = i->c4;
  while (Link4* l = l4pop(&i->tags)) {
    Tag4file* t = tfile4fromLink(l);
    freeTag(t);
    mem4freeDefault(c4->tagFileMemory, t);
  }
  freeTag(&i->directory);
  // Dropped only after the listed tags and the directory have released their nodes.
  if (i->blockPool != nullptr) mem4drop(i->blockPool);
  i->blockPool = nullptr;
  // A null link means the state was never put on a data file's list, as when the file was opened
  // on its own, so there is nothing to take it off.
  if (i->dataFile != nullptr && i->link.next != nullptr) l4remove(&i->dataFile->indexes, &i->link);
  if (file4isOpen(&i->file)) file4close(&i->file);
  mem4freeDefault(c4->indexFileMemory, i);
}

// Loads the tags the directory lists, in its (ascending name) order.
int loadTags(Index4file* i, Data4* compileFor, const char* baseName) {
  Code4* c4 = i->c4;
  Tag4file* dir = &i->directory;
  // A file below the compound type has no directory of names: its single tag is described by the
  // header at offset 0 and is named after the file.
  if (dir->header.typeCode < cdx::typeCompound) {
    auto* t = static_cast<Tag4file*>(mem4allocPool(&c4->tagFileMemory, c4, c4->poolStartTagFiles, sizeof(Tag4file),
                                                   c4->poolGrowTagFiles, ext4::index4open));
    if (t == nullptr) return e4memory;
    l4add(&i->tags, &t->link);
    return tfile4readHeader(t, i, 0, baseName, compileFor);
  }
  int rc = tfile4first(dir);
  while (rc >= 0 && !tfile4atEnd(dir)) {
    char name[cdx::tagNameLen + 1];
    // The key is tagNameLen bytes with no terminator of its own, so it is copied and ended here
    // before it is used as a string.
    std::memcpy(name, tfile4key(dir), cdx::tagNameLen);
    name[cdx::tagNameLen] = '\0';
    // In the directory the record number of an entry is the block pointer of that tag's header,
    // turned into a byte offset by the multiplier.
    const std::uint64_t position = static_cast<std::uint64_t>(tfile4record(dir)) * i->multiplier;
    auto* t = static_cast<Tag4file*>(mem4allocPool(&c4->tagFileMemory, c4, c4->poolStartTagFiles, sizeof(Tag4file),
                                                   c4->poolGrowTagFiles, ext4::index4open));
    if (t == nullptr) return e4memory;
    // On the list, the tag is freed with the file's state when it fails:
    // a tag that cannot be loaded fails the open, read-only or not, since
    // its buffers and expressions may be missing.
    l4add(&i->tags, &t->link);
    // A header must lie inside the file, clear of the directory's.
    if (position < cdx::headerSize || position + cdx::headerSize > file4len(&i->file)) {
      return error4raiseText(c4, e4index, ext4::tagHeaderPlace, i->file.name, name, "tag header pointer");
    }
    if (tfile4readHeader(t, i, position, name, compileFor) < 0) return -1;
    const long moved = tfile4move(dir, 1);
    if (moved < 0) return -1;
    // A move of 0 entries means the last name was handled. rc still holds the result of
    // tfile4first, so leaving here returns 0.
    if (moved == 0) break;
  }
  return rc < 0 ? -1 : 0;
}

}  // namespace

// The block is widened before the multiplication, since an offset can pass 32 bits: block
// 0x1000000 with multiplier 512 is byte 8589934592.
std::uint64_t index4position(const Index4file* i, std::uint32_t block) {
  return static_cast<std::uint64_t>(block) * i->multiplier;
}

// The division rounds down, so a partial unit at the end is not counted: 5000 bytes with
// multiplier 512 give 9. When the length cannot be had, endPointer keeps its old value.
bool index4refreshEnd(Index4file* i) {
  const std::uint64_t length = file4len(&i->file);
  if (lengthIsFailed(length)) return false;
  i->endPointer = static_cast<std::uint32_t>(length / i->multiplier);
  return true;
}

bool index4nodeInFile(const Index4file* i, std::uint32_t block) {
  if (block == cdx::noBlock) return false;
  const std::uint64_t at = index4position(i, block);
  const std::uint64_t end = at + i->blockSize;
  if (end > static_cast<std::uint64_t>(i->endPointer) * i->multiplier) return false;
  if (at < cdx::headerSize) return false;
  for (Link4* l = l4first(&i->tags); l != nullptr; l = l4next(&i->tags, l)) {
    const std::uint64_t header = index4position(i, tfile4fromLink(l)->headerPointer);
    // Both ranges exclude their end, so touching is allowed. With a 1024-byte header at 2048 and
    // 512-byte nodes, a node at 1536 ends at 2048 and passes, while one at 2560 lies inside the
    // header and is refused.
    if (at < header + cdx::headerSize && header < end) return false;
  }
  return true;
}

// A lock held under any handle's id counts, because all handles on the file share this one state.
bool index4trusted(const Index4file* i) {
  return i->file.shareMode == share4exclusive || i->file.shareMode == share4denyWrite || i->fileLocked != 0;
}

Index4file* index4openFile(Code4* c4, Data4file* df, const char* fullName, Data4* compileFor) {
  if (c4->currentError < 0) return nullptr;
  auto* i = static_cast<Index4file*>(mem4allocPool(&c4->indexFileMemory, c4, c4->poolStartIndexFiles,
                                                   sizeof(Index4file), c4->poolGrowIndexFiles, ext4::index4open));
  if (i == nullptr) return nullptr;
  i->c4 = c4;
  i->dataFile = df;
  i->blockSize = cdx::defaultBlockSize;
  // Block pointers are multiplied and file lengths divided by this, so it must be nonzero before
  // any position is worked out.
  i->multiplier = 1;
  i->file.handle = os::invalidHandle;
  if (file4open(&i->file, c4, fullName, 1) != 0) {
    mem4freeDefault(c4->indexFileMemory, i);
    return nullptr;
  }
  if (df != nullptr) l4add(&df->indexes, &i->link);

  char baseName[cdx::tagNameLen + 1];
  u4namePiece(baseName, sizeof baseName, fullName, 0, 0);
  Tag4file* dir = &i->directory;
  // A rebuild cut short is finished (or its image dropped) before any of
  // the file is read.
  const bool mayRecover = i->file.shareMode == 1 && !i->file.readOnly;
  // Each step runs only if those before it succeeded. Recovery comes before the header read
  // because it may change the file.
  bool ok = !mayRecover || index4imageRecover(i) == 0;
  ok = ok && tfile4readHeader(dir, i, 0, "", nullptr) == 0;
  if (ok) {
    const std::uint64_t length = file4len(&i->file);
    ok = !lengthIsFailed(length);
    i->endPointer = static_cast<std::uint32_t>(length / i->multiplier);
  }
  if (ok && (dir->root == 0 || dir->root == cdx::noBlock || dir->header.typeCode < cdx::typeCompact)) {
    error4raiseText(c4, e4index, ext4::tagHeaderPlace, i->file.name);
    ok = false;
  }
  // A compound directory's keys are tag names: the tags' load copies that
  // many bytes from each, the rebuild writes names of that length.
  if (ok && dir->header.typeCode >= cdx::typeCompound && dir->header.keyLen != cdx::tagNameLen) {
    error4raiseText(c4, e4index, ext4::tagKeyLength, i->file.name, "", "tag directory key length");
    ok = false;
  }
  if (ok) {
    dir->padByte = ' ';
    // Both counters start at the version just read, so index4updateHeader writes nothing until the
    // directory's version moves away from it.
    i->versionOld = i->versionSeen = dir->version;
    // A node is allocated and freed at once, so that a failure to get node memory fails the open
    // and not a later operation.
    Block4* trial = node4alloc(dir);
    ok = trial != nullptr;
    if (ok) node4free(trial);
  }
  if (ok) ok = loadTags(i, compileFor, baseName) == 0;
  if (!ok) {
    // The error is set aside so that releaseFile runs with none standing, then put back. If
    // nothing was reported, -1 is left, so a null result from here still comes with an error set.
    const int code = c4->currentError;
    c4->currentError = 0;
    releaseFile(i);
    c4->currentError = code < 0 ? code : -1;
    return nullptr;
  }
  file4optimize(&i->file, c4->readCachePolicy, cache4index, 0, nullptr);
  // Set only once every tag is loaded. Until then index4lock skips its version check and
  // index4close would not keep the state for other users.
  i->valid = 1;
  return i;
}

// Finds or creates the shared state for a file and counts the calling handle as a user. With a
// null name, the data file's name with the index extension is used.
Index4file* index4open(Data4* d, const char* name, Index4* index) {
  Code4* c4 = d->c4;
  Data4file* df = d->dataFile;
  char full[name4size];
  if (name != nullptr) {
    if (u4nameCurrent(full, sizeof full, name) < 0) return nullptr;
    u4nameExt(full, sizeof full, code4indexExtension(c4), 0);
  } else {
    u4ncpy(full, df->file.name, sizeof full);
    u4nameExt(full, sizeof full, code4indexExtension(c4), 1);
  }
  u4nameUpperFile(full);
  for (Link4* l = l4first(&df->indexes); l != nullptr; l = l4next(&df->indexes, l)) {
    Index4file* i = index4fileFromLink(l);
    // The comparison is exact, so the name must first have gone through the same completion,
    // extension and case steps as the one stored at the first open.
    if (std::strcmp(i->file.name, full) != 0) continue;
    for (Link4* h = l4first(&d->indexes); h != nullptr; h = l4next(&d->indexes, h)) {
      // One table handle may not hold the same index file twice; a second table handle on the same
      // data file may, and shares the state.
      if (index4fromLink(h)->indexFile == i) {
        error4raiseText(c4, e4instance, ext4::index4open, full);
        return nullptr;
      }
    }
    i->userCount++;
    (void)index;
    return i;
  }
  Index4file* i = index4openFile(c4, df, full, d);
  if (i != nullptr) i->userCount = 1;
  return i;
}

Index4* i4open(Data4* d, const char* name) {
  if (d == nullptr) {
    error4raise(nullptr, e4parmNull, ext4::i4open);
    return nullptr;
  }
  Code4* c4 = d->c4;
  if (c4->currentError < 0) return nullptr;
  auto* index = static_cast<Index4*>(
      mem4allocPool(&c4->indexMemory, c4, c4->poolStartIndexes, sizeof(Index4), c4->poolGrowIndexes, ext4::i4open));
  if (index == nullptr) return nullptr;
  index->data = d;
  index->c4 = c4;
  Index4file* i = index4open(d, name, index);
  if (i == nullptr) {
    mem4freeDefault(c4->indexMemory, index);
    return nullptr;
  }
  index->indexFile = i;
  u4ncpy(index->name, i->file.name, sizeof index->name);
  // The handle is linked and its indexFile set before any tag is made, so that i4close can undo a
  // partly built handle if a tag allocation fails.
  l4add(&d->indexes, &index->link);
  for (Link4* l = l4first(&i->tags); l != nullptr; l = l4next(&i->tags, l)) {
    auto* tag = static_cast<Tag4*>(
        mem4allocPool(&c4->tagMemory, c4, c4->poolStartTags, sizeof(Tag4), c4->poolGrowTags, ext4::i4open));
    if (tag == nullptr) {
      i4close(index);
      return nullptr;
    }
    Tag4file* t = tfile4fromLink(l);
    tag->index = index;
    tag->tagFile = t;
    // Candidate is tested before unique, so a tag with both bits gets the candidate rule: an error
    // when the default is e4unique, otherwise the r4candidate return code.
    if (t->header.typeCode & cdx::typeCandidate) {
      tag->errUnique = static_cast<short>(c4->errDefaultUnique == e4unique ? e4candidate : r4candidate);
    } else if (t->header.typeCode & cdx::typeUnique) {
      tag->errUnique = c4->errDefaultUnique;
    }
    l4add(&index->tags, &tag->link);
  }
  index->valid = 1;
  return index;
}

int i4openProduction(Data4* d, const char* /*name*/) {
  Index4* index = i4open(d, nullptr);
  if (index == nullptr) return -1;
  // From now on index4close keeps the shared state while the data file still has handles, even
  // after the last index handle is closed.
  index->indexFile->production = 1;
  return 0;
}

int i4close(Index4* index) {
  if (index == nullptr) return error4raise(nullptr, e4parmNull, ext4::i4open);
  Code4* c4 = index->c4;
  Data4* d = index->data;
  while (Link4* l = l4pop(&index->tags)) {
    Tag4* tag = tag4fromLink(l);
    // The table must not go on pointing at a tag handle that is about to be freed.
    if (d->tagSelected == tag) d->tagSelected = nullptr;
    mem4freeDefault(c4->tagMemory, tag);
  }
  int rc = 0;
  // This may free the Index4file, so index->indexFile must not be used after it.
  if (index->indexFile != nullptr) rc = index4close(index->indexFile);
  l4remove(&d->indexes, &index->link);
  mem4freeDefault(c4->indexMemory, index);
  return rc;
}

// Gives up one user's claim, and flushes, unlocks and frees the state when nobody needs it. With
// userCount 2 the count drops to 1 and the file stays open. A production index at 1 drops to 0 and
// stays too, where a later index4open finds it again.
int index4close(Index4file* i) {
  Code4* c4 = i->c4;
  const Data4file* df = i->dataFile;
  const bool stillUsed = i->userCount > 0 || (df != nullptr && df->data.nLink > 0);
  if (i->valid && (i->userCount > 1 || i->production) && stillUsed) {
    i->userCount--;
    return 0;
  }
  // A standing error would make other calls return early, so it is cleared for the clean-up. The
  // first failure of the steps below is returned, but an error that stood before the close is what
  // currentError holds afterwards.
  const int standing = c4->currentError;
  c4->currentError = 0;
  int failure = 0;
  if (index4flush(i) < 0) failure = c4->currentError < 0 ? c4->currentError : -1;
  c4->currentError = 0;
  // An id of 0 releases the lock whichever handle took it.
  if (index4unlock(i, 0) < 0 && failure == 0) failure = c4->currentError < 0 ? c4->currentError : -1;
  c4->currentError = 0;
  releaseFile(i);
  if (failure == 0 && c4->currentError < 0) failure = c4->currentError;
  c4->currentError = standing < 0 ? standing : failure;
  return failure;
}

// Writes the start of the directory header, but only when the version differs from versionOld. A
// change to the root or free list alone does not get written here; the version must move as well.
int index4updateHeader(Index4file* i) {
  Tag4file* dir = &i->directory;
  if (dir->version == i->versionOld) return 0;
  const std::uint32_t root = node4root(dir);
  if (root == cdx::noBlock) return -1;
  unsigned char h[cdx::hVersionBytes];
  store32le(h + cdx::hRoot, root);
  store32le(h + cdx::hFreeList, dir->freeList);
  // The version is stored high byte first, unlike the root and free list, and index4versionCheck
  // reads it back the same way.
  store32be(h + cdx::hVersion, dir->version);
  store16le(h + cdx::hKeyLen, static_cast<std::uint16_t>(dir->header.keyLen));
  h[cdx::hTypeCode] = dir->header.typeCode;
  h[cdx::hSignature] = dir->signature;
  if (file4write(&i->file, 0, h, sizeof h) < 0) return -1;
  // Moved on only after the write succeeded, so a failed write is tried again by the next flush.
  i->versionOld = i->versionSeen = dir->version;
  return 0;
}

// Without a lock or exclusive use nothing is written and 0 is returned. A failure does not stop
// the loop: the remaining tags are still written, and -1 is returned at the end.
int index4flush(Index4file* i) {
  if (!index4trusted(i)) return 0;
  int rc = index4updateHeader(i);
  if (tfile4writeNodes(&i->directory) < 0) rc = -1;
  // Forgotten only after index4updateHeader, which needs the root for the header it writes.
  i->directory.root = cdx::noBlock;
  if (i->directory.header.typeCode >= cdx::typeCompound || i->tags.nLink > 0) {
    for (Link4* l = l4first(&i->tags); l != nullptr; l = l4next(&i->tags, l)) {
      Tag4file* t = tfile4fromLink(l);
      if (tfile4writeNodes(t) < 0) rc = -1;
      // A root marked as changed is kept, since dropping it would lose the new value.
      if (!t->rootChanged) t->root = cdx::noBlock;
    }
  }
  return rc < 0 ? -1 : 0;
}

// Returns 1 when the file's counter shows a change, 0 when not, negative on failure. Say
// versionOld and versionSeen are 7 and the file holds 9. With accept 0 the first call returns 1
// and sets versionSeen to 9, and the next returns 0. A later call with accept 1 still differs from
// versionOld, returns 1 and takes 9 everywhere.
int index4versionCheck(Index4file* i, int accept) {
  Code4* c4 = i->c4;
  if (c4->currentError < 0) return -1;
  if (index4trusted(i)) return 0;
  unsigned char h[cdx::hVersionBytes];
  // Another process may have changed the counter: read past the cache.
  if (i->file.cached) {
    if (file4readDirect(&i->file, 0, h, sizeof h) != sizeof h) {
      return c4->currentError < 0 ? -1 : file4readError(&i->file, 0, sizeof h, "index4versionCheck");
    }
  } else if (file4readAll(&i->file, 0, h, sizeof h) < 0) {
    return -1;
  }
  const std::uint32_t counter = load32be(h + cdx::hVersion);
  Tag4file* dir = &i->directory;
  if (counter == i->versionOld) return 0;
  if (!accept) {
    dir->version = i->versionOld;
    if (counter == i->versionSeen) return 0;  // seen, and its end read, before
  }
  // Another process changed the file: it may have grown.
  if (!index4refreshEnd(i)) return -1;
  i->versionSeen = counter;
  if (accept) {
    i->versionOld = counter;
    dir->version = counter;
  }
  return 1;
}

// When the file has changed, drops the nodes and roots of the directory and all tags. With
// reposition set, the selected tag is then placed again by the key and record number it stood on.
int i4versionCheck(Index4* index, int reposition, int accept) {
  Index4file* i = index->indexFile;
  const int changed = index4versionCheck(i, accept);
  if (changed <= 0) return changed;
  Data4* d = index->data;
  auto* selected = static_cast<Tag4*>(d->tagSelected);
  Tag4file* seekTag = nullptr;
  unsigned char key[cdx::maxKeyBuffer];
  std::uint32_t rec = 0;
  bool atEnd = false;
  if (reposition && selected != nullptr && selected->index == index && tfile4positioned(selected->tagFile)) {
    seekTag = selected->tagFile;
    const unsigned char* k = tfile4key(seekTag);
    if (k == nullptr) {
      atEnd = true;
    } else {
      // Key and record number must be saved before the discards below drop the nodes they are read
      // from.
      std::memcpy(key, k, static_cast<std::size_t>(seekTag->header.keyLen));
      rec = static_cast<std::uint32_t>(tfile4record(seekTag));
    }
  }
  if (tfile4discard(&i->directory) < 0) return error4raise(i->c4, e4result, ext4::i4versionCheck);
  i->directory.root = cdx::noBlock;
  for (Link4* l = l4first(&i->tags); l != nullptr; l = l4next(&i->tags, l)) {
    Tag4file* t = tfile4fromLink(l);
    if (tfile4discard(t) < 0) return error4raise(i->c4, e4result, ext4::i4versionCheck);
    t->root = cdx::noBlock;
  }
  if (seekTag != nullptr) {
    if (atEnd) {
      const int rc = tfile4last(seekTag);
      if (rc < 0) return rc;
      // A tag that stood past its last entry is put back there: on the last entry, then one
      // further.
      tfile4move(seekTag, 1);
    } else if (tfile4findEntry(seekTag, key, rec, 0) < 0) {
      return -1;
    }
  }
  return 0;
}

int index4lock(Index4file* i, long id) {
  // A file nobody else may open needs no lock, and none is recorded.
  if (i->file.shareMode != share4denyNone) return 0;
  if (i->fileLocked == id) return 0;
  // Two handles in this process cannot both hold the lock; the second is told so without asking
  // the system.
  if (i->fileLocked != 0) return r4lockedElsewhere;
  const LockRange r = lock4index(i->file.context->lockOffsetBase);
  const int rc = file4lock(&i->file, r.position, r.length);
  if (rc != 0) return rc;
  file4refresh(&i->file);
  // Another process may have changed the file since it was last read.
  if (i->valid && i->dataFile != nullptr) {
    for (Link4* h = l4first(&i->dataFile->data); h != nullptr; h = l4next(&i->dataFile->data, h)) {
      Data4* d = data4fromFileLink(h);
      for (Link4* x = l4first(&d->indexes); x != nullptr; x = l4next(&d->indexes, x)) {
        Index4* index = index4fromLink(x);
        // The first handle that finds a change accepts the counter and discards the shared nodes,
        // so the check finds nothing new for the handles after it.
        if (index->indexFile == i && i4versionCheck(index, 0, 1) < 0) {
          file4unlock(&i->file, r.position, r.length);
          return -1;
        }
      }
    }
  }
  // Another process may have grown the file: new blocks go at its end.
  if (i->valid) index4refreshEnd(i);
  // Recorded last: once it is nonzero, index4trusted is true and the version checks above would
  // return 0 without reading the counter.
  i->fileLocked = id;
  return 0;
}

// Does nothing and returns 0 when no lock is held or another id holds it. If the flush or the
// release fails, fileLocked stays set.
int index4unlock(Index4file* i, long id) {
  if (i->fileLocked == 0 || (id != 0 && i->fileLocked != id)) return 0;
  // Must come before the release, because index4flush writes only while the lock is held.
  if (index4flush(i) < 0) return -1;
  // Others may change the nodes once the lock is gone: the ones kept off
  // the node stacks are forgotten.
  if (node4forget(&i->directory) < 0) return -1;
  for (Link4* l = l4first(&i->tags); l != nullptr; l = l4next(&i->tags, l)) {
    if (node4forget(tfile4fromLink(l)) < 0) return -1;
  }
  const LockRange r = lock4index(i->file.context->lockOffsetBase);
  const int rc = file4unlock(&i->file, r.position, r.length);
  if (rc == 0) i->fileLocked = 0;
  return rc;
}

// Returns the block pointer for a new node, or noBlock after a report. A free block holds the next
// one's pointer in its first 4 bytes, 0 ending the list: with head 5 whose bytes say 9, 5 is
// returned and 9 becomes the head.
std::uint32_t index4extend(Index4file* i) {
  assert(index4trusted(i));
  Tag4file* dir = &i->directory;
  const std::uint32_t head = dir->freeList;
  if (head != 0) {
    const bool beyondEnd = index4position(i, head) >= static_cast<std::uint64_t>(i->endPointer) * i->multiplier;
    if (!beyondEnd && !index4nodeInFile(i, head)) {
      // Reusing it would overwrite a header.
      error4raiseText(i->c4, e4index, ext4::indexBlock, i->file.name, "free list pointer into a header");
      return cdx::noBlock;
    }
    unsigned char next[4];
    const std::uint32_t got = beyondEnd ? 0 : file4read(&i->file, index4position(i, head), next, 4);
    if (i->c4->currentError < 0) return cdx::noBlock;
    if (got == 4) {
      // Accepting this would hand out the same block again on the next call, and two nodes would
      // share it.
      if (load32le(next) == head) {
        error4raiseText(i->c4, e4index, ext4::indexBlock, i->file.name, "free list block points at itself");
        return cdx::noBlock;
      }
      dir->freeList = load32le(next);
      return head;
    }
    dir->freeList = 0;  // the list ends beyond the file: taken as empty
  }
  const std::uint32_t block = i->endPointer;
  const std::uint32_t step = i->blockSize / i->multiplier;
  // endPointer counts in multiplier units: a 1024-byte block with multiplier 512 takes 2. The
  // margin of two steps keeps the addition below from wrapping past 32 bits.
  if (block > 0xFFFFFFFFu - 2 * step) {
    error4raiseText(i->c4, e4index, ext4::indexBlock, i->file.name, "index file full");
    return cdx::noBlock;
  }
  i->endPointer += step;
  return block;
}

// Puts a block at the head of the free list, overwriting its first 4 bytes with the old head. The
// head in memory changes only after that write succeeded, so a failure leaves the list as it was.
int index4shrink(Index4file* i, std::uint32_t block) {
  assert(index4trusted(i));
  Tag4file* dir = &i->directory;
  unsigned char next[4];
  store32le(next, dir->freeList);
  if (file4write(&i->file, index4position(i, block), next, 4) < 0) return -1;
  dir->freeList = block;
  return 0;
}

}  // namespace tessaly
