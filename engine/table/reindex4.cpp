// Rebuilding every tag of an index file from the table's records.
//
// Keys are evaluated for every record, sorted externally and written
// bottom-up behind the tag headers; then the directory and the headers are
// written (the headers in the order they had, which other programs number
// the tags by) and the sibling links the node writer could not know are
// corrected. All of it goes to an image of the new file beside the index
// (index4image.h); once committed, the image is copied over the index and
// the file cut to its new end, so that a rebuild cut short at any instant
// leaves the old index or the new one. A tag whose duplicate rule can stop
// the rebuild is fed, sorted and checked before anything is written, so a
// stopped rebuild leaves the file as it was.
//
// A tag whose key and filter read nothing but the record can skip the sort
// and carry its keys over from its own leaves: after a pack, from the tag
// the rebuild just before wrote, renumbered; otherwise when the tag is found
// to hold exactly the evaluated keys in order (summed, see keysum4.h).
#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "context/code4.h"
#include "format/coding.h"
#include "context/error4.h"
#include "context/helper4.h"
#include "context/mem4.h"
#include "expr/expr4.h"
#include "file/file4seq.h"
#include "format/cdx4format.h"
#include "index/index4.h"
#include "index/index4image.h"
#include "index/keysum4.h"
#include "index/node4.h"
#include "index/sort4.h"
#include "index/tag4.h"
#include "index/tag4build.h"
#include "index/tag4walk.h"
#include "memo/memo4.h"
#include "platform/platform.h"
#include "record/data4.h"
#include "table/packmap4.h"
#include "table/table4.h"

namespace tessaly {
namespace {

// The record reader's and the image writer's buffers: the context's sort
// file buffer size (32768 by default: halves of 16 KB), at least 1 KB.
std::uint32_t ioBufferLenOf(const Code4* c4) {
  return c4->sortFileBufferSize < 1024 ? 1024u : static_cast<std::uint32_t>(c4->sortFileBufferSize);
}

struct Feed {
  Tag4* tag;
  Tag4file* t;
  int code;  // duplicate rule of the rebuild, 0 none
  Sort4 sort;
  bool carried;  // keys taken from the tag itself (see KeySource)
  bool summed;   // keys summed instead of sorted, to be checked against the tag
  Key4sum sum;   // of the keys fed
  Key4sum held;  // of the entries the tag holds
  bool ahead = false;  // its sort's output is started, merged ahead on the helper
};

// Where the keys of a tag come from, in the tag's order: its sort, or the
// tag itself (see carriable), read from its leaves, with the record numbers
// a pack gave the records it kept.
struct KeySource {
  Sort4* sort = nullptr;
  bool started = false;  // the sort's output was started already
  Tag4file* tag = nullptr;
  const PackMap4* map = nullptr;  // null: the numbers stay
  long records = 0;               // numbers beyond it are damage
  Tag4walk walk;
  std::uint32_t mapped = cdx::noBlock;  // the leaf whose map words were asked for
};

// The map is looked up in the tag's order, which is random in record
// numbers: on entering a leaf, the words of all its entries are asked for
// at once, so that their loads overlap instead of following one another.
void prefetchLeaf(KeySource& s) {
  const Block4* node = &s.walk.node;
  if (node->fileBlock == s.mapped) return;
  s.mapped = node->fileBlock;
  // A record number is the low bits of its entry's first four bytes. Only
  // a hint: the entries are checked as they are read.
  const LeafLayout& l = s.walk.layout;
  const std::uint32_t size = s.tag->indexFile->blockSize;
  const int n = block4nKeys(node);
  for (int k = s.walk.on > 0 ? s.walk.on - 1 : 0; k < n; k++) {
    const std::uint32_t at = cdx::leafEntries + static_cast<std::uint32_t>(k) * l.infoLen;
    if (at + 4 > size) break;
    packMap4prefetch(s.map, static_cast<long>(load32le(node->data + at) & l.recMask));
  }
}

int sourceStart(KeySource& s) {
  if (s.sort != nullptr) return s.started ? 0 : sort4getInit(s.sort);
  return tag4walkStart(&s.walk, s.tag, false);
}

// The next key and its record number; r4done after the last.
int sourceNext(KeySource& s, long* rec, const char** key) {
  if (s.sort != nullptr) return sort4get(s.sort, rec, key, nullptr);
  for (;;) {
    const unsigned char* k = nullptr;
    std::uint32_t old = 0;
    const int rc = tag4walkNext(&s.walk, &k, &old);
    if (rc == r4eof) return r4done;
    if (rc != 0) return rc < 0 ? rc : -1;
    if (old == 0 || old > static_cast<std::uint32_t>(s.records)) return node4fault(s.tag, "key of a record beyond the table");
    if (s.map != nullptr) prefetchLeaf(s);
    const long now = s.map == nullptr ? static_cast<long>(old) : packMap4newNumber(s.map, static_cast<long>(old));
    if (now == 0) continue;  // dropped by the pack
    *rec = now;
    *key = reinterpret_cast<const char*>(k);
    return 0;
  }
}

void sourceEnd(KeySource& s) {
  if (s.sort != nullptr) sort4free(s.sort);
  tag4walkEnd(&s.walk);
}

struct Reindex4 {
  Index4* index;
  Index4file* i;
  Data4* d;
  Code4* c4;
  long recCount;
  char* readBuffer;
  char* writeBuffer;
  std::uint32_t ioBufferLen;  // of each of the two
  unsigned char* levels;
  int nLevels;
  std::uint32_t step;
  std::uint32_t lastBlock;
  std::vector<Feed> feeds;
  std::vector<Tag4file*> byHeader;  // the tags in the order of their headers
  std::vector<Link4patch> patches;
  Image4 image;  // the new file's bytes, from image4::headerSize on
  Helper4* helper;  // shares the sorts' runs; null: they sort alone
  bool carry;    // tags may carry their keys over from the pack's map
  bool keepFresh;  // only stale tags are sorted; the others carry their keys as they are
  std::uint64_t seed;  // of the key sums
  // For the progress hook: a record fed to the sorts counts one unit per
  // tag, a key written one; the units of the passes and tags finished.
  std::uint64_t progressDone;
  std::uint64_t progressTotal;
};

// Records (or keys) between two calls of the progress hook.
constexpr long progressEvery = 4096;

void progressAt(Reindex4& r, std::uint64_t done) {
  code4progress(r.c4, progress4rebuild, done < r.progressTotal ? done : r.progressTotal, r.progressTotal);
}

// Where the bytes of the index file at `position` go in the image.
std::uint64_t inImage(std::uint64_t position) { return image4::headerSize + position; }

// What the rebuild changes in the index file state, kept so that a rebuild
// that stops before the index file changes leaves the state as it was.
struct Saved {
  std::uint32_t root;
  std::uint32_t freeList;
  std::uint32_t version;
  std::uint32_t endPointer;
  struct Tag {
    std::uint32_t root;
    int rootChanged;
    std::uint32_t headerPointer;
  };
  std::vector<Tag> tags;
  void take(Index4file* i) {
    root = i->directory.root;
    freeList = i->directory.freeList;
    version = i->directory.version;
    endPointer = i->endPointer;
    for (Link4* l = l4first(&i->tags); l != nullptr; l = l4next(&i->tags, l)) {
      const Tag4file* t = tfile4fromLink(l);
      tags.push_back(Tag{t->root, t->rootChanged, t->headerPointer});
    }
  }
  void restore(Index4file* i) const {
    i->directory.root = root;
    i->directory.freeList = freeList;
    i->directory.version = version;
    i->endPointer = endPointer;
    std::size_t k = 0;
    for (Link4* l = l4first(&i->tags); l != nullptr && k < tags.size(); l = l4next(&i->tags, l), k++) {
      Tag4file* t = tfile4fromLink(l);
      t->root = tags[k].root;
      t->rootChanged = tags[k].rootChanged;
      t->headerPointer = tags[k].headerPointer;
    }
  }
};

// Whether a tag's keys can be carried over a pack: every record kept has the
// key and filter result it had, and no duplicate rule drops keys.
bool carriable(const Tag4file* t) {
  if (t->header.typeCode & (cdx::typeUnique | cdx::typeCandidate)) return false;
  return expr4recordOnly(t->expr) && expr4recordOnly(t->filter);
}

bool stopsRebuild(int code) { return code == r4candidate || code == r4unique || code == e4unique || code == e4candidate; }

// The rule a duplicate key of the tag follows: the handle's unique code for
// unique and candidate tags, else none.
int duplicateRule(const Tag4* tag) {
  const unsigned char type = tag->tagFile->header.typeCode;
  return (type & (cdx::typeUnique | cdx::typeCandidate)) ? tag->errUnique : 0;
}

int stopFor(Reindex4& r, const Tag4file* t, int code) {
  if (code == r4candidate || code == r4unique) return r4unique;
  return error4raiseText(r.c4, e4unique, ext4::rebuildDuplicate, t->alias);
}

// One sequential pass over the records puts the key of every record that
// passes a tag's filter into that tag's sort, for every tag of `which`.
int feed(Reindex4& r, const std::vector<Feed*>& which) {
  Data4* d = r.d;
  Data4file* df = d->dataFile;
  for (Feed* f : which) {
    if (f->summed) continue;
    // A context that runs its background workers also sorts the runs on a
    // helper thread; one that runs none stays on this thread.
    if (r.helper == nullptr && !r.c4->noWorkers) r.helper = helper4start();
    const int rc = sort4init(&f->sort, r.c4, f->t->header.keyLen, 0);
    if (rc < 0) return rc;
    f->sort.helper = r.helper;
  }
  File4seqRead reader;
  file4seqReadInit(&reader, &df->file, df->headerLen, r.readBuffer, r.ioBufferLen, 1);
  int rc = 0;
  for (long rec = 1; rec <= r.recCount && rc == 0; rec++) {
    rc = file4seqReadAll(&reader, d->record, df->recWidth);
    if (rc != 0) break;
    d->recNum = rec;
    for (int k = 0; k < d->nFieldsMemo; k++) d->memoFields[k].status = 1;
    // One hold of the evaluation lock for all of the record's keys: the
    // evaluations inside only count it up and down.
    mem4evalLock();
    for (Feed* f : which) {
      Tag4file* t = f->t;
      if (t->filter != nullptr) {
        const int pass = tfile4filterOf(t, d, d->record);
        if (pass < 0) {
          rc = -1;
          break;
        }
        if (pass == 0) continue;
        t->filterWritten = 1;
      }
      const unsigned char* key = nullptr;
      rc = tfile4keyOf(t, d, d->record, &key);
      if (rc < 0) break;
      if (f->summed) {
        f->sum.add(key, static_cast<std::size_t>(t->header.keyLen), static_cast<std::uint32_t>(rec));
        continue;
      }
      rc = sort4put(&f->sort, rec, key, nullptr);
      if (rc < 0) break;
    }
    mem4evalUnlock();
    if (rec % progressEvery == 0 && r.c4->progress != nullptr) {
      progressAt(r, r.progressDone + static_cast<std::uint64_t>(rec) * r.feeds.size());
    }
  }
  file4seqReadFinish(&reader);
  r.progressDone += static_cast<std::uint64_t>(r.recCount) * r.feeds.size();
  return rc < 0 ? rc : (rc != 0 ? -1 : 0);
}

// Reads a fed tag's keys in order and stops at the first duplicate its rule
// refuses; the sort is used up either way.
int check(Reindex4& r, Feed& f) {
  int rc = sort4getInit(&f.sort);
  if (rc < 0) return rc;
  const std::size_t keyLen = static_cast<std::size_t>(f.t->header.keyLen);
  std::vector<char> previous(keyLen);
  bool first = true;
  for (;;) {
    long rec = 0;
    const char* key = nullptr;
    rc = sort4get(&f.sort, &rec, &key, nullptr);
    if (rc == r4done) return 0;
    if (rc < 0) return rc;
    if (!first && std::memcmp(previous.data(), key, keyLen) == 0) {
      sort4free(&f.sort);
      return stopFor(r, f.t, f.code);
    }
    std::memcpy(previous.data(), key, keyLen);
    first = false;
  }
}

// Sums the entries a tag holds into `held` while checking that they come in
// strictly ascending order (key bytes, then record number) and name records
// of the table: 1 they do, 0 not (a damaged node included), negative after
// a failed read.
int sumHeld(Reindex4& r, Tag4file* t, Key4sum* held) {
  const std::size_t keyLen = static_cast<std::size_t>(t->header.keyLen);
  Tag4walk walk;
  int rc = tag4walkStart(&walk, t, true);
  std::vector<unsigned char> previous(keyLen);
  std::uint32_t previousRec = 0;
  while (rc == 0) {
    const unsigned char* key = nullptr;
    std::uint32_t rec = 0;
    rc = tag4walkNext(&walk, &key, &rec);
    if (rc != 0) break;
    if (rec == 0 || rec > static_cast<std::uint32_t>(r.recCount)) return 0;
    if (held->count() > 0) {
      const int order = std::memcmp(previous.data(), key, keyLen);
      if (order > 0 || (order == 0 && previousRec >= rec)) return 0;
    }
    std::memcpy(previous.data(), key, keyLen);
    previousRec = rec;
    held->add(key, keyLen, rec);
  }
  if (rc < 0) return rc;
  return rc == r4eof ? 1 : 0;
}

// Writes one tag from its sort behind the nodes written so far; its root
// pointer, or noBlock after a failure.
std::uint32_t writeTag(Reindex4& r, Tag4file* t, KeySource& source, int code, long leafRecords, int* result) {
  Index4file* i = r.i;
  *result = 0;
  int rc = sourceStart(source);
  if (rc < 0) {
    sourceEnd(source);
    *result = rc;
    return cdx::noBlock;
  }
  const int keyLen = t->header.keyLen;
  File4seqWrite writer;
  Tag4build b;
  rc = tag4buildInit(&b, i, t, keyLen, static_cast<unsigned char>(t->padByte), leafRecords, &writer, r.lastBlock,
                     r.levels, r.nLevels, &r.patches);
  if (rc < 0) {
    sourceEnd(source);
    *result = rc;
    return cdx::noBlock;
  }
  file4seqWriteInit(&writer, &r.image.file, inImage(index4position(i, r.lastBlock + r.step)), r.writeBuffer,
                    r.ioBufferLen);
  const bool unique = (t->header.typeCode & (cdx::typeUnique | cdx::typeCandidate)) != 0 && code != 0;
  bool first = true;
  long written = 0;
  for (;;) {
    if (++written % progressEvery == 0 && r.c4->progress != nullptr && written <= r.recCount) {
      progressAt(r, r.progressDone + static_cast<std::uint64_t>(written));
    }
    long rec = 0;
    const char* key = nullptr;
    rc = sourceNext(source, &rec, &key);
    if (rc == r4done) {
      rc = 0;
      break;
    }
    if (rc < 0) break;
    const auto* k = reinterpret_cast<const unsigned char*>(key);
    if (unique && !first && std::memcmp(b.previous, k, static_cast<std::size_t>(keyLen)) == 0) {
      if (stopsRebuild(code)) {
        // Checked before writing began; met here only if the table changed.
        rc = stopFor(r, t, code);
        break;
      }
      continue;  // the first of equal keys stays
    }
    rc = tag4buildAdd(&b, k, static_cast<std::uint32_t>(rec));
    if (rc < 0) break;
    first = false;
  }
  std::uint32_t root = cdx::noBlock;
  if (rc == 0) root = tag4buildFinish(&b);
  const int finished = file4seqWriteFinish(&writer);
  sourceEnd(source);
  if (rc == 0 && (root == cdx::noBlock || finished < 0)) rc = -1;
  *result = rc;
  if (rc != 0) return cdx::noBlock;
  r.lastBlock = b.lastBlock;
  return root;
}

// The directory: one key per tag, its name padded with blanks, pointing at
// the header the tag gets.
std::uint32_t writeDirectory(Reindex4& r, int* result) {
  Index4file* i = r.i;
  Tag4file* dir = &i->directory;
  Sort4 sort{};
  *result = sort4init(&sort, r.c4, cdx::tagNameLen, 0);
  if (*result < 0) return cdx::noBlock;
  long k = 1;
  for (const Tag4file* t : r.byHeader) {
    char name[cdx::tagNameLen];
    std::memset(name, ' ', sizeof name);
    std::memcpy(name, t->alias, std::strlen(t->alias));
    *result = sort4put(&sort, static_cast<long>(cdx::headerSize) * k / i->multiplier, name, nullptr);
    if (*result < 0) {
      sort4free(&sort);
      return cdx::noBlock;
    }
    k++;
  }
  const long tags = static_cast<long>(i->tags.nLink);
  KeySource source;
  source.sort = &sort;
  return writeTag(r, dir, source, e4unique, static_cast<long>(cdx::headerSize) * tags, result);
}

void headerStart(unsigned char* h, const Tag4file* t, std::uint32_t root, std::uint32_t freeList) {
  std::memset(h, 0, cdx::headerSize);
  store32le(h + cdx::hRoot, root);
  store32le(h + cdx::hFreeList, freeList);
  store32be(h + cdx::hVersion, t->version);
  store16le(h + cdx::hKeyLen, static_cast<std::uint16_t>(t->header.keyLen));
  h[cdx::hTypeCode] = t->header.typeCode;
  h[cdx::hSignature] = t->signature;
  std::memcpy(h + cdx::hCollation, t->header.collateName, cdx::hCollationLen);
  store16le(h + cdx::hDescending, static_cast<std::uint16_t>(t->header.descending));
  store16le(h + cdx::hFilterPos, t->filterPos);
  store16le(h + cdx::hFilterLen, t->filterLen);
  store16le(h + cdx::hExprPos, t->exprPos);
  store16le(h + cdx::hExprLen, t->exprLen);
}

// The directory header (compound files) and every tag header, from offset
// 0 on, in the order the headers had; the file ends at its last node.
int writeHeaders(Reindex4& r, bool compound) {
  Index4file* i = r.i;
  Tag4file* dir = &i->directory;
  dir->freeList = 0;
  File4seqWrite writer;
  file4seqWriteInit(&writer, &r.image.file, inImage(0), r.writeBuffer, r.ioBufferLen);
  unsigned char h[cdx::headerSize];
  int rc = 0;
  if (compound) {
    headerStart(h, dir, dir->root, 0);
    // A compound directory keeps its large-block fields.
    store32le(h + cdx::hLargeMarker, dir->largeMarker);
    store32le(h + cdx::hBlockSize, dir->largeBlockSize);
    store32le(h + cdx::hMultiplier, dir->largeMultiplier);
    rc = file4seqWrite(&writer, h, cdx::headerSize);
  }
  std::uint32_t k = 1;
  for (auto at = r.byHeader.begin(); at != r.byHeader.end() && rc == 0; ++at, k++) {
    Tag4file* t = *at;
    headerStart(h, t, t->root, compound ? t->freeList : 0);
    if (!compound) {
      // The header at 0 of a single-tag file is also the file's: it carries
      // the change counter the open compares, and the large-block fields
      // without which its pointers would be read as bytes.
      store32be(h + cdx::hVersion, dir->version);
      store32le(h + cdx::hLargeMarker, dir->largeMarker);
      store32le(h + cdx::hBlockSize, dir->largeBlockSize);
      store32le(h + cdx::hMultiplier, dir->largeMultiplier);
    }
    std::memcpy(h + cdx::hExprPool, t->exprText, t->exprLen);
    if (t->header.typeCode & cdx::typeFilter) std::memcpy(h + cdx::hExprPool + t->exprLen, t->filterText, t->filterLen);
    t->headerPointer = compound ? cdx::headerSize * k / i->multiplier : 0;
    rc = file4seqWrite(&writer, h, cdx::headerSize);
  }
  const int finished = file4seqWriteFinish(&writer);
  if (rc < 0 || finished < 0) return -1;
  i->endPointer = r.lastBlock + r.step;
  r.image.payloadLength = index4position(i, i->endPointer);
  return 0;
}

// The tags in the order of their headers in the file. Other programs
// number a compound index's tags so (their order of creation), so the
// rebuild keeps that order, whatever the directory's name order.
std::vector<Tag4file*> inHeaderOrder(Index4file* i) {
  std::vector<Tag4file*> tags;
  for (Link4* l = l4first(&i->tags); l != nullptr; l = l4next(&i->tags, l)) tags.push_back(tfile4fromLink(l));
  std::stable_sort(tags.begin(), tags.end(),
                   [](const Tag4file* a, const Tag4file* b) { return a->headerPointer < b->headerPointer; });
  return tags;
}

void release(Reindex4& r) {
  image4close(&r.image, true);
  for (Feed& f : r.feeds) sort4free(&f.sort);
  helper4stop(r.helper);
  r.helper = nullptr;
  std::free(r.readBuffer);
  std::free(r.writeBuffer);
  std::free(r.levels);
}

// Writes the whole new index file into the image: the directory, every tag,
// the headers and the corrected sibling links.
int build(Reindex4& r, bool compound) {
  Index4file* i = r.i;
  Tag4file* dir = &i->directory;
  int rc = 0;
  if (i->file.shareMode != 1) dir->version = i->versionOld + 1;
  const long headers = compound ? static_cast<long>(i->tags.nLink) + 1 : 1;
  r.lastBlock = static_cast<std::uint32_t>(cdx::headerSize * headers / i->multiplier) - r.step;
  r.byHeader = inHeaderOrder(i);
  if (compound) {
    dir->root = writeDirectory(r, &rc);
    if (rc != 0) return rc;
  }
  // The later half of the sorted tags (rounded up) is merged ahead on the
  // helper while this thread merges and writes the earlier ones; by the
  // time it reaches them their entries wait in order. The tags are still
  // written in their order.
  long sorted = 0;
  for (const Feed& f : r.feeds) sorted += f.carried ? 0 : 1;
  long seen = 0;
  for (Feed& f : r.feeds) {
    if (f.carried) continue;
    seen++;
    if (sorted < 2 || seen <= sorted / 2 || f.sort.helper == nullptr) continue;
    rc = sort4getInit(&f.sort);
    if (rc == 0) rc = sort4mergeAhead(&f.sort);
    if (rc < 0) return rc;
    f.ahead = true;
  }
  for (Feed& f : r.feeds) {
    KeySource source;
    source.started = f.ahead;
    if (f.carried) {
      source.tag = f.t;
      source.map = r.carry ? r.d->dataFile->packMap : nullptr;
      source.records = source.map != nullptr ? source.map->count : r.recCount;
    } else {
      source.sort = &f.sort;
    }
    const std::uint32_t root = writeTag(r, f.t, source, f.code, r.recCount, &rc);
    if (rc != 0) return rc;
    r.progressDone += static_cast<std::uint64_t>(r.recCount);
    progressAt(r, r.progressDone);
    f.t->root = root;
    f.t->rootChanged = 0;
    if (!compound) dir->root = root;
  }
  rc = writeHeaders(r, compound);
  if (rc < 0) return rc;
  return tag4buildRepairLinks(i, &r.image.file, inImage(0), r.patches) < 0 ? -1 : 0;
}

int rebuild(Reindex4& r) {
  Index4file* i = r.i;
  Code4* c4 = r.c4;
  Tag4file* dir = &i->directory;
  const bool compound = dir->header.typeCode >= cdx::typeCompound;
  if (!compound && i->tags.nLink > 1) return error4raiseText(c4, e4index, ext4::tag4build, i->file.name);

  // Changed nodes reach the file first, so that a stop leaves a sound index;
  // then every node buffer goes.
  if (index4flush(i) < 0) return -1;
  tfile4release(dir);
  for (Link4* l = l4first(&r.index->tags); l != nullptr; l = l4next(&r.index->tags, l)) {
    Tag4* tag = tag4fromLink(l);
    tfile4release(tag->tagFile);
    if (tag->tagFile->expr == nullptr) {
      return error4raiseText(c4, e4index, ext4::tag4build, i->file.name, tag->tagFile->alias);
    }
    // A tag kept up to date by every write holds what a rebuild would give
    // it, whatever its expressions read.
    const bool fresh = r.keepFresh && tag->tagFile->keysStale == 0;
    const bool canCarry = !r.keepFresh && carriable(tag->tagFile);
    // After a pack the tags were rebuilt just before; otherwise a tag's
    // keys are carried only once the tag is found to hold them all.
    r.feeds.push_back(Feed{tag, tag->tagFile, duplicateRule(tag), Sort4{}, fresh || (r.carry && canCarry),
                           !r.carry && canCarry, Key4sum(r.seed), Key4sum(r.seed)});
  }

  // Levels: enough branch levels for the record count at the smallest
  // branch of any tag (and of the directory).
  r.step = i->blockSize / i->multiplier;
  long smallest = (static_cast<long>(i->blockSize) - static_cast<long>(cdx::branchEntries)) / (cdx::tagNameLen + 8);
  for (const Feed& f : r.feeds) {
    const long keyLen = f.t->header.keyLen;
    if (keyLen <= 0) return error4raiseText(c4, e4index, ext4::tag4build, i->file.name, f.t->alias);
    const long perBranch = (static_cast<long>(i->blockSize) - static_cast<long>(cdx::branchEntries)) / (keyLen + 8);
    if (perBranch < smallest) smallest = perBranch;
  }
  if (smallest <= 1) return error4raiseText(c4, e4index, ext4::tag4build, i->file.name);
  long most = r.recCount;
  if (compound && static_cast<long>(i->tags.nLink) > most) most = static_cast<long>(i->tags.nLink);
  r.nLevels = 2;
  for (long n = most / smallest; n > 0; n /= smallest) r.nLevels++;
  if (r.nLevels > 32) return error4raiseText(c4, e4index, ext4::tag4build, i->file.name);
  r.levels = static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(r.nLevels) * i->blockSize));
  r.ioBufferLen = ioBufferLenOf(c4);
  r.readBuffer = static_cast<char*>(std::malloc(r.ioBufferLen));
  r.writeBuffer = static_cast<char*>(std::malloc(r.ioBufferLen));
  if (r.levels == nullptr || r.readBuffer == nullptr || r.writeBuffer == nullptr) {
    return error4raise(c4, e4memory, ext4::u4allocErDefault);
  }

  // Tags that may stop the rebuild are checked while the file is untouched.
  std::vector<Feed*> checked;
  for (Feed& f : r.feeds) {
    if (stopsRebuild(f.code) && !f.carried) checked.push_back(&f);
  }
  // The work ahead: the passes over the records, then every tag's keys.
  bool anyFed = false;
  for (const Feed& f : r.feeds) anyFed = anyFed || !f.carried;
  const auto records = static_cast<std::uint64_t>(r.recCount);
  const std::uint64_t pass = records * r.feeds.size();
  r.progressTotal = pass * ((checked.empty() ? 0 : 1) + (anyFed ? 1 : 0)) + pass;
  progressAt(r, 0);
  if (!checked.empty()) {
    int rc = feed(r, checked);
    for (Feed* f : checked) {
      if (rc == 0) rc = check(r, *f);
    }
    if (rc != 0) return rc;
  }
  // A tag whose entries come in order, as many as the records when it has
  // no filter and some when it has one, has its keys summed rather than
  // sorted; if the sums agree it is carried, else it is fed once more, to
  // its sort. (An empty tag over a table with records is left to the sort:
  // it is most likely new.)
  for (Feed& f : r.feeds) {
    if (!f.summed) continue;
    const int sound = sumHeld(r, f.t, &f.held);
    if (sound < 0) return sound;
    const std::uint64_t held = f.held.count();
    if (sound == 0 || (f.t->filter == nullptr ? held != records : held == 0 && records > 0)) f.summed = false;
  }
  std::vector<Feed*> all;
  for (Feed& f : r.feeds) {
    if (!f.carried) all.push_back(&f);
  }
  int rc = all.empty() ? 0 : feed(r, all);
  if (rc != 0) return rc;
  std::vector<Feed*> again;
  for (Feed& f : r.feeds) {
    if (!f.summed) continue;
    f.summed = false;
    if (f.sum == f.held) {
      f.carried = true;
    } else {
      again.push_back(&f);
    }
  }
  if (!again.empty()) {
    r.progressTotal += pass;
    rc = feed(r, again);
    if (rc != 0) return rc;
  }

  // The new file goes to the image; the index stays as it is until the
  // image is committed.
  Saved saved;
  saved.take(i);
  rc = index4imageCreate(&r.image, i);
  if (rc == 0) rc = build(r, compound);
  if (rc == 0) rc = index4imageCommit(&r.image, r.writeBuffer, r.ioBufferLen);
  if (rc != 0) {
    saved.restore(i);
    return rc;
  }
  // From here on the index changes; if this process stops, the next
  // exclusive open finishes the copy from the image.
  if (index4imageApply(&r.image, i, r.writeBuffer, r.ioBufferLen) != 0) {
    image4close(&r.image, false);
    return -1;
  }
  i->versionOld = i->versionSeen = dir->version;
  return 0;
}

}  // namespace

namespace {

int reindex(Index4* index, bool keepFresh) {
  Code4* c4 = index->c4;
  if (c4->currentError < 0) return -1;
  Data4* d = index->data;
  int rc = d4lockAll(d, 1);
  if (rc != 0) return rc;
  // The rebuild reads the records from the file itself.
  if (dfile4settle(d->dataFile, false) < 0) return -1;
  Reindex4 r{};
  r.image.file.handle = os::invalidHandle;
  r.index = index;
  r.i = index->indexFile;
  r.d = d;
  r.c4 = c4;
  r.recCount = d4recCount(d);
  if (r.recCount < 0) return -1;
  Index4file* i = r.i;
  Data4file* df = d->dataFile;
  const PackMap4* map = df->packMap;
  r.seed = (static_cast<std::uint64_t>(os::processId()) << 32) ^ os::tickCount() ^
           reinterpret_cast<std::uintptr_t>(&r);
  r.keepFresh = keepFresh;
  r.carry = !keepFresh && map != nullptr && map->ready && map->count >= r.recCount && i->keysRebuiltAt != 0 &&
            i->keysRebuiltAt == map->writesBefore + 1;
  i->keysRebuiltAt = 0;
  i->leavesAsWritten = 0;
  rc = rebuild(r);
  release(r);
  // Nobody else can change the files: the tags hold what a rebuild gives
  // until a key or record changes.
  const auto alone = [](int mode) { return mode == share4exclusive || mode == share4denyWrite; };
  if (rc == 0 && alone(i->file.shareMode) && alone(df->file.shareMode)) i->keysRebuiltAt = df->recordWrites + 1;
  if (rc == 0 && alone(i->file.shareMode)) i->leavesAsWritten = 1;
  if (rc == 0) {
    for (Link4* l = l4first(&i->tags); l != nullptr; l = l4next(&i->tags, l)) tfile4fromLink(l)->keysStale = 0;
  }
  // The record buffer served as the reader's: the handle has no current
  // record now.
  d->recNum = -1;
  d->recNumOld = -1;
  d->oldIsLocked = 0;
  d->recordChanged = 0;
  if (d->recordBlank != nullptr) std::memcpy(d->record, d->recordBlank, d->dataFile->recWidth);
  for (int k = 0; k < d->nFieldsMemo; k++) d->memoFields[k].status = 1;
  return rc;
}

}  // namespace

int i4reindex(Index4* index) {
  if (index == nullptr || index->indexFile == nullptr) return error4raise(nullptr, e4parmNull, ext4::u4allocErDefault);
  return reindex(index, false);
}

int i4reindexStale(Index4* index) {
  if (index == nullptr || index->indexFile == nullptr) return error4raise(nullptr, e4parmNull, ext4::u4allocErDefault);
  if (index->c4->currentError < 0) return -1;
  bool stale = false;
  for (Link4* l = l4first(&index->indexFile->tags); l != nullptr; l = l4next(&index->indexFile->tags, l)) {
    stale = stale || tfile4fromLink(l)->keysStale != 0;
  }
  return stale ? reindex(index, true) : 0;
}

}  // namespace tessaly
