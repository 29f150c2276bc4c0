// Writing a changed record back: memo values, index keys, then the bytes.
#include <cstring>

#include "context/code4.h"
#include "context/error4.h"
#include "index/index4.h"
#include "log/log4.h"
#include "table/data4.h"

namespace tessaly {
namespace {

void forgetMemos(Data4* d) {
  for (int i = 0; i < d->nFieldsMemo; i++) f4memoReset(d->memoFields[i].field);
}

void markMemosForReread(Data4* d) {
  for (int i = 0; i < d->nFieldsMemo; i++) d->memoFields[i].status = 1;
}

bool releaseAllowed(const Data4* d) {
  return d->c4->unlockAuto != 0 && !log4transactionActive(d->c4) && !d4holdsAppendOrFile(d);
}

}  // namespace

int d4updateRecord(Data4* d, int unlock, int lockFirst) {
  if (d == nullptr) return error4raise(nullptr, e4parm, 90304);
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
  if (d == nullptr) return error4raise(nullptr, e4parmNull, 90215);
  Code4* c4 = d->c4;
  if (n < -1 || n == 0) return error4raise(c4, e4parm, 90215);
  if (c4->currentError < 0) return -1;
  if (n == -1) n = d->recNum;
  if (d->readOnly) return error4raiseText(c4, e4write, 80013, d->alias);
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
    return error4raise(c4, e4write, 80117);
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

int d4writeKeys(Data4* d, long n) {
  if (d == nullptr) return error4raise(nullptr, e4parmNull, 90217);
  if (n <= 0) return error4raise(d->c4, e4parm, 90217);
  // Keys of open tags cannot be changed until index files are written; a
  // handle without indexes has no key to change.
  if (l4first(&d->indexes) != nullptr) return error4raise(d->c4, e4notIndex, 90217);
  d->eofFlag = 0;
  d->bofFlag = 0;
  d->recNumOld = -1;
  d->oldIsLocked = 0;
  return 0;
}

int d4unwriteKeys(Data4* d, long n) {
  if (d == nullptr) return error4raise(nullptr, e4parmNull, 90218);
  if (n <= 0) return error4raise(d->c4, e4parm, 90218);
  if (l4first(&d->indexes) != nullptr) return error4raise(d->c4, e4notIndex, 90218);
  return 0;
}

int d4writeData(Data4* d, long n, int lockFirst) {
  if (d == nullptr) return error4raise(nullptr, e4parmNull, 90216);
  if (n <= 0) return error4raise(d->c4, e4parm, 90216);
  if (lockFirst) {
    const int rc = d4lock(d, n, 1);
    if (rc != 0) return rc;
  }
  d->recordChanged = 0;
  Data4file* df = d->dataFile;
  df->doHeaderWrite = 1;
  const std::uint64_t position =
      df->headerLen + static_cast<std::uint64_t>(n - 1) * static_cast<std::uint64_t>(df->recWidth);
  return file4write(&df->file, position, d->record, df->recWidth);
}

int d4flush(Data4* d) {
  if (d == nullptr) return error4raise(nullptr, e4parm, 90303);
  if (d->c4->currentError < 0) return -1;
  int rc = d4updateRecord(d, 0, 1);
  if (rc != 0) return rc;
  Data4file* df = d->dataFile;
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
