// Moving a handle between records, in record-number order.
#include <cstring>

#include "context/code4.h"
#include "context/error4.h"
#include "context/setting4.h"
#include "memo/memo4.h"
#include "record/data4.h"
#include "table/table4.h"

namespace tessaly {
namespace {

void forgetMemos(Data4* d) {
  for (int i = 0; i < d->nFieldsMemo; i++) f4memoReset(d->memoFields[i].field);
}

// Writes a changed record back before a move; 0 when the move may go on.
int writeBack(Data4* d) {
  if (d->recordChanged) return d4updateRecord(d, 0, 1);
  forgetMemos(d);
  return 0;
}

void blankBuffer(Data4* d) { std::memcpy(d->record, d->recordBlank, d->dataFile->recWidth); }

// Runs `call` with goErrorReport forced to `report`: a move that may land
// past the last record reports nothing of its own.
template <typename Call>
int withGoReport(Data4* d, int report, Call call) {
  const Setting4<int> quiet(d->c4->goErrorReport, report);
  return call();
}

}  // namespace

long d4recNo(const Data4* d) {
  if (d == nullptr) return error4raise(nullptr, e4parmNull, ext4::d4recNo);
  return d->recNum;
}

int d4eof(Data4* d) {
  if (int rc = d4enter(d, ext4::d4eof); rc != 0) return rc;
  return d->eofFlag;
}

int d4bof(Data4* d) {
  if (int rc = d4enter(d, ext4::d4bof); rc != 0) return rc;
  return d->bofFlag;
}

int d4go(Data4* d, long n) {
  if (int rc = d4enter(d, ext4::d4go); rc != 0) return rc;
  Code4* c4 = d->c4;
  if (int rc = writeBack(d); rc != 0) return rc;
  const int exists = d4recordExists(d, n);
  if (exists < 0) return exists;
  if (exists == 0) {
    // The handle is left without a current record and with a blank buffer, so the previous
    // record's values cannot be taken for those of the missing one.
    d->recNum = -1;
    blankBuffer(d);
    if (c4->goErrorReport) return error4raiseText(c4, e4read, ext4::dataFile, d->alias);
    return r4entry;
  }
  bool lockedHere = false;
  if (c4->lockOnRead) {
    // Remembers whether the lock was there before: when the read fails, only a lock taken by this
    // call is given back.
    const bool held = d4lockTest(d, n) == 1;
    const int rc = d4lock(d, n, 1);
    if (rc != 0) return rc;
    lockedHere = !held;
  }
  // Settled before the read, so that a record taken as locked was so while its bytes were fetched.
  const bool locked = (d->oldIsLocked && d->recNumOld == n) || d4lockTest(d, n) == 1;
  const int rc = d4readRecord(d, n, d->record);
  if (rc != 0) {
    d->recNum = -1;
    if (lockedHere) d4unlockRecord(d, n);
    return rc;
  }
  d->recNum = n;
  d->eofFlag = 0;
  d->bofFlag = 0;
  d->recordChanged = 0;
  d->memoValidated = 0;
  if (locked) {
    // The old image is worth keeping only under a lock, since an unlocked record may be changed by
    // others at any time.
    std::memcpy(d->recordOld, d->record, d->dataFile->recWidth);
    d->recNumOld = n;
    d->oldIsLocked = 1;
  } else {
    d->oldIsLocked = 0;
  }
  return 0;
}

int d4goEof(Data4* d) {
  if (int rc = d4enter(d, ext4::d4goEof); rc != 0) return rc;
  if (int rc = writeBack(d); rc != 0) return rc;
  // Counted after the write-back, so a record it adds is included. With 10 records the handle ends
  // up at number 11.
  const long count = d4recCount(d);
  if (count < 0) return -1;
  d->eofFlag = 1;
  d->recNum = count + 1;
  if (count == 0) d->bofFlag = 1;
  blankBuffer(d);
  d->recordChanged = 0;
  return r4eof;
}

int d4top(Data4* d) {
  if (int rc = d4enter(d, ext4::d4top); rc != 0) return rc;
  if (d->tagSelected != nullptr) return d4topTag(d);
  const long count = d4recCount(d);
  if (count < 0) return -1;
  // Reporting is off, so a record 1 that is not there comes back as a plain r4entry.
  if (count > 0) return withGoReport(d, 0, [&] { return d4go(d, 1); });
  if (int rc = writeBack(d); rc != 0) return rc;
  d->bofFlag = 1;
  return d4goEof(d);
}

int d4bottom(Data4* d) {
  if (int rc = d4enter(d, ext4::d4bottom); rc != 0) return rc;
  if (d->tagSelected != nullptr) return d4bottomTag(d);
  const long count = d4recCount(d);
  if (count < 0) return -1;
  if (count > 0) return d4go(d, count);
  if (int rc = writeBack(d); rc != 0) return rc;
  d->bofFlag = 1;
  return d4goEof(d);
}

int d4goBof(Data4* d) {
  if (int rc = d4enter(d, ext4::d4goBof); rc != 0) return rc;
  if (int rc = writeBack(d); rc != 0) return rc;
  const int rc = d4top(d);
  // Set after d4top, because a successful d4go clears the flag.
  d->bofFlag = 1;
  return rc < 0 ? rc : r4bof;
}

int d4skip(Data4* d, long count) {
  if (int rc = d4enter(d, ext4::d4skip); rc != 0) return rc;
  if (d->tagSelected != nullptr) return d4skipTag(d, count);
  Code4* c4 = d->c4;
  if (d->recNum <= 0) {
    if (c4->skipErrorReport) return error4raise(c4, e4info, ext4::skipNoRecord);
    return e4info;
  }
  d->bofFlag = 0;
  // With 10 records and the handle on 3, a count of 20 aims at 23 and ends in d4goEof at 11; a
  // count of -5 aims at -2 and ends on record 1 with bofFlag set and r4bof returned.
  const long target = d->recNum + count;
  if (target > 0) {
    const int rc = withGoReport(d, 0, [&] { return d4go(d, target); });
    // Only r4entry, a target that does not exist, goes on to the code below. By then d4go has set
    // recNum to -1, so target must have been worked out before.
    if (rc < 0 || rc != r4entry) return rc;
  }
  const int firstExists = d4recordExists(d, 1);
  if (firstExists < 0) return firstExists;
  if (firstExists) {
    // A target before the first record is treated as existing and leads to record 1. A positive
    // one is asked about again, as it may have been added since the failed move.
    const int targetExists = target <= 0 ? 1 : d4recordExists(d, target);
    if (targetExists < 0) return targetExists;
    if (targetExists) {
      if (target > 0) return d4go(d, target);
      const int eofBefore = d->eofFlag;
      const int rc = d4go(d, 1);
      if (rc != 0) return rc;
      d->bofFlag = 1;
      // d4go cleared the end flag on its way to record 1; a skip that stops at the beginning keeps
      // the earlier one.
      d->eofFlag = eofBefore;
      return r4bof;
    }
  } else {
    const int rc = d4goEof(d);
    if (rc != r4eof) return rc;
    d->bofFlag = 1;
  }
  if (count < 0) {
    d->bofFlag = 1;
    return r4bof;
  }
  return d4goEof(d);
}

}  // namespace tessaly
