// Writing a changed record back: memo values, index keys, then the bytes.
#include <cassert>
#include <cstring>

#include "context/code4.h"
#include "format/coding.h"
#include "context/error4.h"
#include "context/error4cleared.h"
#include "context/setting4.h"
#include "expr/expr4.h"
#include "file/journal4.h"
#include "index/index4.h"
#include "index/tag4.h"
#include "index/tag4expr.h"
#include "log/log4.h"
#include "memo/memo4.h"
#include "record/data4.h"
#include "table/table4.h"

namespace tessaly {
namespace {

void forgetMemos(Data4* d) {
  for (int i = 0; i < d->nFieldsMemo; i++) f4memoReset(d->memoFields[i].field);
}

void markMemosForReread(Data4* d) {
  for (int i = 0; i < d->nFieldsMemo; i++) d->memoFields[i].status = memo4unread;
}

bool releaseAllowed(const Data4* d) {
  return d->c4->unlockAuto != 0 && !log4transactionActive(d->c4) && !d4holdsAppendOrFile(d);
}

}  // namespace

int d4updateRecord(Data4* d, int unlock, int lockFirst) {
  if (d == nullptr) return error4raise(nullptr, e4parm, ext4::d4updateRecord);
  if (d->c4->currentError < 0) return -1;
  if (d->recNum <= 0 || d->eofFlag) {
    forgetMemos(d);
    d->recordChanged = 0;
    return 0;
  }
  bool wrote = false;
  if (d->recordChanged) {
    const int rc = d4write(d, d->recNum, unlock, lockFirst);
    if (rc != 0) return rc;
    forgetMemos(d);
    d->recNumOld = -1;
    d->oldIsLocked = 0;
    wrote = true;
  } else {
    markMemosForReread(d);
  }
  if (!wrote && unlock && releaseAllowed(d)) return d4unlock(d);
  return 0;
}

int d4write(Data4* d, long n, int unlock, int lockFirst) {
  if (d == nullptr) return error4raise(nullptr, e4parmNull, ext4::d4write);
  Code4* c4 = d->c4;
  if (n < -1 || n == 0) return error4raise(c4, e4parm, ext4::d4write);
  if (c4->currentError < 0) return -1;
  if (n == -1) n = d->recNum;
  if (d->readOnly) return error4raiseText(c4, e4write, ext4::readOnly, d->alias);
  const int changed = d->recordChanged;
  d->recordChanged = 0;
  if (lockFirst) {
    const int rc = d4lock(d, n, 1);
    if (rc != 0) {
      d->recordChanged = changed;
      return rc;
    }
  }
  if (d->bofFlag || d->eofFlag) {
    const long known = d->dataFile->recCount >= 0 ? d->dataFile->recCount : static_cast<long>(d->dataFile->diskCount);
    if (n > known + 1 && d->dataFile->appendLockHolder != d->handleId) d->recordChanged = changed;
    return error4raise(c4, e4write, ext4::appendGap);
  }
  // A logged table records the change, in a transaction of its own when
  // none is active, before anything reaches its files: memo values may be
  // rewritten in place, so their old contents are read first.
  bool autoTransaction = false;
  int rc = log4writeBegin(d, n, &autoTransaction);
  auto failed = [&](int result) {
    d->recordChanged = changed;
    return log4writeEnd(d, result, autoTransaction);
  };
  if (rc != 0) return failed(rc);
  if (d->nFieldsMemo > 0) {
    for (int i = 0; i < d->nFieldsMemo; i++) {
      if (!d->memoFields[i].isChanged) continue;
      rc = f4memoFlush(d->memoFields[i].field);
      if (rc < 0) return failed(rc);
    }
  }
  rc = d4writeKeys(d, n);
  if (rc != 0) return failed(rc);
  rc = d4writeData(d, n, lockFirst);
  if (rc != 0) {
    d4unwriteKeys(d, n);
    log4writeFailed(d);
    return failed(rc);
  }
  rc = log4writeEnd(d, 0, autoTransaction);
  if (rc != 0) return rc;
  if (unlock && releaseAllowed(d)) d4unlock(d);
  std::memcpy(d->recordOld, d->record, d->dataFile->recWidth);
  d->memoValidated = 0;
  return 0;
}

namespace {

// Calls `each` for every tag of every index of the handle, in index order
// and tag order, until it returns non-zero; returns that.
template <typename Each>
int forEachTag(Data4* d, Each each) {
  for (Link4* l = l4first(&d->indexes); l != nullptr; l = l4next(&d->indexes, l)) {
    Index4* index = index4fromLink(l);
    for (Link4* k = l4first(&index->tags); k != nullptr; k = l4next(&index->tags, k)) {
      if (int rc = each(tag4fromLink(k)); rc != 0) return rc;
    }
  }
  return 0;
}

// Where two images of a record differ: every differing byte lies from
// `from` up to `to`; both 0 when none does.
struct Differing {
  int from = 0;
  int to = 0;
};

Differing differing(const char* a, const char* b, int len) {
  Differing span;
  const auto n = static_cast<std::size_t>(len);
  const std::size_t lo = commonPrefixLength(a, b, n);
  if (lo == n) return span;
  span.from = static_cast<int>(lo);
  span.to = static_cast<int>(n - commonSuffixLength(a + lo, b + lo, n - lo));
  return span;
}

// Whether the tag's key of the record surely stays as it was, seen without
// evaluating anything: the key and filter read none of the bytes where the
// record and its old image differ (all within `span`), or equal ones.
bool keySurelyKept(const Tag4file* t, const Data4* d, const Differing& span) {
  if (t->expr == nullptr) return false;
  // Most tags read none of the bytes a write changed.
  if (expr4inputsOutside(t->expr, span.from, span.to) && expr4inputsOutside(t->filter, span.from, span.to)) {
    return true;
  }
  return expr4sameInputs(t->expr, d->record, d->recordOld) && expr4sameInputs(t->filter, d->record, d->recordOld);
}

// Whether the tag's key of the record (`now`) differs from that of its old
// image (`before`): 1 changed, 0 not, negative. What is evaluated stays in
// the two for the change itself.
int keyChanges(Tag4file* t, Tag4record* now, Tag4record* before) {
  const int newPasses = now->passes();
  const int oldPasses = before->passes();
  if (newPasses < 0 || oldPasses < 0) return -1;
  if (newPasses != oldPasses) return 1;
  const unsigned char* newKey = now->key();
  if (newKey == nullptr) return -1;
  const unsigned char* oldKey = before->key();
  if (oldKey == nullptr) return -1;
  return tfile4keysEqual(t, newKey, oldKey) ? 0 : 1;
}

// Putting a key back never meets a refusal of its own.
int addBack(Tag4* tag, const char* record, long n) {
  const Setting4<short> noRefusal(tag->errUnique, 0);
  const int rc = t4addRecord(tag, record, n);
  return rc < 0 ? rc : 0;
}
int addBack(Tag4* tag, Tag4record* image, long n) {
  const Setting4<short> noRefusal(tag->errUnique, 0);
  const int rc = t4addKeyOf(tag, image, n);
  return rc < 0 ? rc : 0;
}

// Undoes the key changes of every tag before `stop` (and of `stop` itself).
int undoKeys(Data4* d, Tag4* stop, long n) {
  int result = 0;
  bool reached = false;
  forEachTag(d, [&](Tag4* tag) {
    if (tag == stop) reached = true;
    if (tag->newKeyAdded && tag != stop) {
      const int rc = t4removeRecord(tag, d->record, n);
      if (rc < 0 && result == 0) result = rc;
    }
    if (tag->oldKeyRemoved) {
      const int rc = addBack(tag, d->recordOld, n);
      if (rc < 0 && result == 0) result = rc;
    }
    tag->newKeyAdded = 0;
    tag->oldKeyRemoved = 0;
    return reached ? 1 : 0;
  });
  return result;
}

bool indexesLockedBy(Data4* d) {
  for (Link4* l = l4first(&d->dataFile->indexes); l != nullptr; l = l4next(&d->dataFile->indexes, l)) {
    if (index4fileFromLink(l)->fileLocked == 0) return false;
  }
  return true;
}

// The index locks a key change needs: taken at the first tag whose keys
// change, unless the handle holds them already, and released on the way out.
class KeyLock {
 public:
  explicit KeyLock(Data4* d) : d_(d), heldBefore_(indexesLockedBy(d)) {}
  ~KeyLock() {
    if (taken_) dfile4unlockIndexes(d_->dataFile, d_->handleId);
  }
  KeyLock(const KeyLock&) = delete;
  KeyLock& operator=(const KeyLock&) = delete;
  int need() {
    if (heldBefore_ || taken_) return 0;
    const int rc = dfile4lockIndexes(d_->dataFile, d_->handleId);
    if (rc == 0) taken_ = true;
    return rc;
  }

 private:
  Data4* d_;
  bool heldBefore_;
  bool taken_ = false;
};

// Moves the tag's key of record n from that of its old image to that of the
// record, where it changes; the filter and key of each image are evaluated
// once for the decision, the removal and the insertion. A duplicate the tag
// refuses takes back the key changes of every tag so far.
int writeTagKeys(Data4* d, Tag4* tag, long n, KeyLock* lock) {
  Tag4record now(tag, d->record);
  Tag4record before(tag, d->recordOld);
  const int changes = keyChanges(tag->tagFile, &now, &before);
  if (changes <= 0) return changes < 0 ? -1 : 0;
  if (tag->tagFile->keysDeferred) {
    tag->tagFile->keysStale = 1;
    return 0;
  }
  if (const int rc = lock->need(); rc != 0) return rc;
  if (before.passes() == 1) {
    const int rc = t4removeKeyOf(tag, &before, n);
    if (rc < 0) return -1;
    tag->oldKeyRemoved = rc == 0 ? 1 : 0;
  }
  if (now.passes() == 1) {
    tag->newKeyAdded = 1;
    const int rc = t4addKeyOf(tag, &now, n);
    if (rc == r4unique || rc == e4unique) {
      // The keys already written are taken back even under the duplicate's error.
      const Error4cleared cleared(d->c4);
      tag->newKeyAdded = 0;
      const int undone = undoKeys(d, tag, n);
      return undone < 0 ? undone : rc;
    }
    if (rc < 0) return -1;
  }
  return 0;
}

}  // namespace

int d4writeKeys(Data4* d, long n) {
  if (d == nullptr) return error4raise(nullptr, e4parmNull, ext4::d4writeKeys);
  if (n <= 0) return error4raise(d->c4, e4parm, ext4::d4writeKeys);
  d->eofFlag = 0;
  d->bofFlag = 0;
  Data4file* df = d->dataFile;
  if (d->indexes.nLink == 0) {
    d->recNumOld = -1;
    d->oldIsLocked = 0;
    return 0;
  }
  if (!(d->oldIsLocked && d->recNumOld == n)) {
    const int rc = d4readRecord(d, n, d->recordOld);
    if (rc < 0) return rc;
  }
  const Differing span = differing(d->record, d->recordOld, static_cast<int>(df->recWidth));
  if (span.to == 0) {
    d->recNumOld = -1;
    d->oldIsLocked = 0;
    return 0;
  }
  KeyLock lock(d);
  const int result = forEachTag(d, [&](Tag4* tag) -> int {
    tag->oldKeyRemoved = 0;
    tag->newKeyAdded = 0;
    // A stale tag is rebuilt from the records: nothing to look at.
    if (tag->tagFile->keysStale && tag->tagFile->keysDeferred) return 0;
    if (keySurelyKept(tag->tagFile, d, span)) return 0;
    return writeTagKeys(d, tag, n, &lock);
  });
  d->recNumOld = -1;
  d->oldIsLocked = 0;
  return result;
}

int d4unwriteKeys(Data4* d, long n) {
  if (d == nullptr) return error4raise(nullptr, e4parmNull, ext4::d4lockTest);
  if (n <= 0) return error4raise(d->c4, e4parm, ext4::d4lockTest);
  if (d->indexes.nLink == 0) return 0;
  const Differing span = differing(d->record, d->recordOld, static_cast<int>(d->dataFile->recWidth));
  if (span.to == 0) return 0;
  KeyLock lock(d);
  return forEachTag(d, [&](Tag4* tag) -> int {
    // A deferred tag's keys were left as they were.
    if (tag->tagFile->keysDeferred) return 0;
    if (keySurelyKept(tag->tagFile, d, span)) return 0;
    Tag4record now(tag, d->record);
    Tag4record before(tag, d->recordOld);
    const int changes = keyChanges(tag->tagFile, &now, &before);
    if (changes <= 0) return changes < 0 ? -1 : 0;
    if (const int rc = lock.need(); rc != 0) return rc;
    if (now.passes() == 1 && t4removeKeyOf(tag, &now, n) < 0) return -1;
    if (before.passes() == 1 && addBack(tag, &before, n) < 0) return -1;
    return 0;
  });
}

int d4writeData(Data4* d, long n, int lockFirst) {
  if (d == nullptr) return error4raise(nullptr, e4parmNull, ext4::d4writeData);
  if (n <= 0) return error4raise(d->c4, e4parm, ext4::d4writeData);
  if (lockFirst) {
    const int rc = d4lock(d, n, 1);
    if (rc != 0) return rc;
  }
  assert(lockFirst || d->c4->currentError < 0 || d4lockTest(d, n) == 1);
  d->recordChanged = 0;
  Data4file* df = d->dataFile;
  df->doHeaderWrite = 1;
  df->recordWrites++;
  const std::uint64_t position =
      df->headerLen + static_cast<std::uint64_t>(n - 1) * static_cast<std::uint64_t>(df->recWidth);
  if (df->journal != nullptr) {
    const int held = journal4write(df->journal, position, d->record);
    if (held <= 0) return held;
  }
  return file4write(&df->file, position, d->record, df->recWidth);
}

int dfile4settle(Data4file* d, bool last) { return d->journal == nullptr ? 0 : journal4settle(d->journal, last); }

int d4flush(Data4* d) {
  if (d == nullptr) return error4raise(nullptr, e4parm, ext4::d4flush);
  return d4flushFor(d, false);
}

int d4flushFor(Data4* d, bool closing) {
  if (d->c4->currentError < 0) return -1;
  int rc = d4updateRecord(d, 0, 1);
  if (rc != 0) return rc;
  Data4file* df = d->dataFile;
  // The close of the file's last handle deletes the journal's image with
  // the settle.
  if (dfile4settle(df, closing && df->userCount == 1) < 0) return -1;
  if (df->doHeaderWrite && d4lockTestAppend(d) == 1) {
    if (dfile4writeHeader(df, 1, 1) < 0) rc = -1;
  }
  if (rc == 0) {
    for (Link4* l = l4first(&df->indexes); l != nullptr; l = l4next(&df->indexes, l)) {
      if (index4flush(index4fileFromLink(l)) < 0) rc = -1;
    }
  }
  return rc;
}

}  // namespace tessaly
