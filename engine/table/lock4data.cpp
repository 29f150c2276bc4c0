// Table-level locks: records, the append point, the whole data file and its
// index and memo files, with the bookkeeping that settles conflicts between the
// handles of this process before the operating system is asked.
#include <cstddef>

#include "context/code4.h"
#include "context/error4.h"
#include "context/mem4.h"
#include "context/setting4.h"
#include "context/util4.h"
#include "file/lock4.h"
#include "index/index4.h"
#include "log/log4.h"
#include "memo/memo4.h"
#include "record/data4.h"
#include "table/table4.h"

namespace tessaly {
namespace {

// Either the version byte or the production flag selects this layout. Everyone who shares the
// table must arrive at the same choice, since processes meet only if they lock the same bytes.
bool foxLayout(const Data4file* d) {
  return dbf::isVfpVersion(d->header[dbf::offVersion]) || (d->flags & dbf::flagProduction) != 0;
}

// A conflict inside this process: waiting without end on our own lock would
// never finish, so it is an error when lockTries is -1.
int heldInProcess(Code4* c4) {
  if (c4->lockTries == -1) return error4raise(c4, e4lock, ext4::lockNoRetry);
  return r4lockedElsewhere;
}

// Counts the Lock4 entries of every handle on this data file, the asking one included.
// dfile4lockFile uses it to check recordLockCount against real entries.
bool anyHandleHoldsRecords(const Data4file* df) {
  for (Link4* l = l4first(&df->data); l != nullptr; l = l4next(&df->data, l)) {
    if (data4fromFileLink(l)->locks.nLink > 0) return true;
  }
  return false;
}

// The automatic release before a new lock is taken.
int autoRelease(Data4* d, bool keepAppend) {
  // Mode 1 lets go of the locks of every table in the context; mode 2 only of this handle's index,
  // record and, unless it is to be kept, append locks; any other mode releases nothing. A file
  // lock is not among those mode 2 drops here, which is why d4lockFile calls d4unlock for that
  // mode.
  Code4* c4 = d->c4;
  switch (c4->unlockAuto) {
    case 1:
      return code4unlock(c4);
    case 2: {
      Data4file* df = d->dataFile;
      int rc = dfile4unlockIndexes(df, d->handleId);
      if (rc >= 0) rc = d4unlockRecords(d);
      if (rc >= 0 && !keepAppend) rc = d4unlockAppend(d);
      return rc < 0 ? rc : 0;
    }
    default:
      return 0;
  }
}

int afterUnlock(Code4* c4) { return c4->currentError < 0 ? c4->currentError : 0; }

}  // namespace

// ---- byte ranges of a data file -------------------------------------------

LockRange lock4record(const Data4file* d, long n) {
  const int base = d->c4->lockOffsetBase;
  if (base != 0) return {lock4withBase(base, static_cast<std::uint32_t>(n)), 1};
  // Records count down from just below the append byte: record 1 is 0x7FFFFFFD and record 2 is
  // 0x7FFFFFFC.
  if (foxLayout(d)) return {0x7FFFFFFEull - static_cast<std::uint64_t>(n), 1};
  // The other layout locks a byte that mirrors the record's place in the file: with a header of
  // 200 bytes and a width of 50, record 3 starts at 300, so its lock is at 0x4000012C.
  const std::uint64_t recordPosition =
      static_cast<std::uint64_t>(n - 1) * d->recWidth + static_cast<std::uint64_t>(d->headerLen);
  return {0x40000000ull + recordPosition, 1};
}

LockRange lock4append(const Data4file* d) {
  const int base = d->c4->lockOffsetBase;
  if (base != 0) return {lock4withBase(base, 0), 1};
  // In both layouts this byte differs from that of any record numbered 1 or above: it lies one
  // above record 1 in the first, and below the header length plus 0x40000000 in the second.
  return {foxLayout(d) ? 0x7FFFFFFEull : 0x40000000ull, 1};
}

LockRange lock4file(const Data4file* d) {
  const int base = d->c4->lockOffsetBase;
  if (base != 0) return {lock4withBase(base, 0), 0xFFFFFFFFull};
  // The last byte covered is 0x7FFFFFFE, the append byte of the descending layout, and the first
  // is 0x40000000, that of the other. One file lock thus collides with an append lock under
  // either.
  return {0x40000000ull, 0x3FFFFFFFull};
}

// ---- data-file level -----------------------------------------------------

int dfile4lockRecord(Data4file* d, long /*id*/, long n) {
  if (d->c4->currentError < 0) return -1;
  const LockRange r = lock4record(d, n);
  const int rc = file4lock(&d->file, r.position, r.length);
  // The count is shared by all handles of the file and carries no record numbers; which handle
  // holds which record is kept in the Lock4 lists that d4lock fills.
  if (rc == 0) d->recordLockCount++;
  return rc;
}

int dfile4lockAppend(Data4file* d, long id) {
  if (d->c4->currentError < 0) return -1;
  const LockRange r = lock4append(d);
  const int rc = file4lock(&d->file, r.position, r.length);
  // Overwrites the holder without looking, so a caller has to settle conflicts inside the process
  // first, as d4lockAppend does. A holder of 0 means nobody.
  if (rc == 0) d->appendLockHolder = id;
  return rc;
}

int dfile4lockFile(Data4file* d, long id) {
  Code4* c4 = d->c4;
  if (c4->currentError < 0) return -1;
  // The holder is not compared with id: even the caller's own append lock stands in the way, so it
  // must be released beforehand.
  if (d->appendLockHolder != 0) return heldInProcess(c4);
  if (d->recordLockCount != 0) {
    if (c4->lockTries == -1) return error4raise(c4, e4lock, ext4::lockNoRetry);
    if (anyHandleHoldsRecords(d)) return r4lockedElsewhere;
    // Record locks are counted but no handle lists one: the bookkeeping contradicts itself, so
    // this is raised as an error and not returned as a conflict worth retrying.
    return error4raise(c4, e4lock, ext4::dataFile);
  }
  const LockRange r = lock4file(d);
  const int rc = file4lock(&d->file, r.position, r.length);
  if (rc != 0) return rc;
  d->fileLockHolder = id;
  // Done only once the lock is held, because until then another process could still change the
  // file.
  file4refresh(&d->file);
  return 0;
}

int dfile4lockIndexes(Data4file* d, long id) {
  Code4* c4 = d->c4;
  if (c4->currentError < 0) return -1;
  // Each index is tried once per pass; the caller's lockTries counts passes,
  // so that no index stays locked while another is waited for.
  const Setting4<int> oncePerPass(c4->lockTries, 1);
  // With lockTries at 2 there are up to three passes: the first, then two more as passesLeft goes
  // from 2 to 0. At -1 it is never decremented, so the loop ends only on success or on another
  // result than a conflict.
  int passesLeft = oncePerPass.saved();  // n > 0: n more passes; -1: without end; 0: none
  int rc = 0;
  for (;;) {
    rc = 0;
    for (Link4* l = l4first(&d->indexes); l != nullptr; l = l4next(&d->indexes, l)) {
      rc = index4lock(index4fileFromLink(l), id);
      if (rc != 0) break;
    }
    if (rc == 0) break;
    // Everything locked under this id is released before the wait, including an index that was
    // already locked when the call began.
    for (Link4* l = l4first(&d->indexes); l != nullptr; l = l4next(&d->indexes, l)) {
      Index4file* i = index4fileFromLink(l);
      if (i->fileLocked == id && index4unlock(i, id) < 0) rc = -1;
    }
    if (rc != r4lockedElsewhere) break;
    if (passesLeft == 0) break;
    if (passesLeft > 0) passesLeft--;
    u4sleepHundredths(c4->lockWaitTime);
  }
  return c4->currentError < 0 ? -1 : rc;
}

int dfile4unlockRecord(Data4file* d, long n) {
  const LockRange r = lock4record(d, n);
  const int rc = file4unlock(&d->file, r.position, r.length);
  // The check keeps the count from dropping below zero, since dfile4lockFile reads any non-zero
  // count as locks held.
  if (rc == 0 && d->recordLockCount > 0) d->recordLockCount--;
  return rc < 0 ? rc : afterUnlock(d->c4);
}

// Releasing the append or file lock of an exclusive file writes its header
// first; releasing it in any mode makes the count be read again.
static int unlockCountHolder(Data4file* d, long id, long& holder, LockRange r) {
  Code4* c4 = d->c4;
  // With unlockAuto at 0 nothing is released here; d4unlock gets past this by changing the setting
  // for the length of its own calls. A lock under another id is left alone without an error.
  if (c4->unlockAuto == 0 || holder == 0 || holder != id) return afterUnlock(c4);
  // The header has to go out while the lock still keeps others from reading or changing the count.
  if (d->file.shareMode == share4exclusive) dfile4writeHeader(d, 1, 1);
  const int rc = file4unlock(&d->file, r.position, r.length);
  if (rc == 0) {
    holder = 0;
    d->recCount = -1;
  }
  return rc < 0 ? rc : afterUnlock(c4);
}

int dfile4unlockAppend(Data4file* d, long id) { return unlockCountHolder(d, id, d->appendLockHolder, lock4append(d)); }

int dfile4unlockFile(Data4file* d, long id) { return unlockCountHolder(d, id, d->fileLockHolder, lock4file(d)); }

int dfile4unlockIndexes(Data4file* d, long id) {
  // With automatic unlocking off, a handle that holds the file lock keeps its index locks along
  // with it.
  if (d->c4->unlockAuto == 0 && d->fileLockHolder == id) return afterUnlock(d->c4);
  for (Link4* l = l4first(&d->indexes); l != nullptr; l = l4next(&d->indexes, l)) {
    // The result is not looked at, so one failure does not stop the remaining indexes; an error
    // shows up through currentError in the return below.
    index4unlock(index4fileFromLink(l), id);
  }
  return afterUnlock(d->c4);
}

int dfile4unlockMemo(Data4file* d) {
  if (d->c4->unlockAuto != 0 && memo4fileIsOpen(&d->memoFile)) memo4unlock(&d->memoFile);
  return afterUnlock(d->c4);
}

// ---- table level -----------------------------------------------------------

int d4lock(Data4* d, long n, int doUnlock) {
  if (d == nullptr || n <= 0) return error4raise(d == nullptr ? nullptr : d->c4, e4parm, ext4::d4lock);
  Code4* c4 = d->c4;
  if (c4->currentError < 0) return -1;
  const int test = d4lockTest(d, n);
  // A record already locked gets no second Lock4 entry, so d4unlockRecord can stop at the first
  // match.
  if (test == 1) return 0;
  if (test == r4lockedElsewhere) {
    // Only mode 1 can clear a conflict with another handle of this process, because only its
    // release reaches beyond this handle.
    if (!(doUnlock && c4->unlockAuto == 1)) return heldInProcess(c4);
  } else if (test != 0) {
    return test;
  }
  if (doUnlock) {
    const int rc = autoRelease(d, false);
    if (rc < 0) return rc;
  }
  int rc = dfile4lockRecord(d->dataFile, d->handleId, n);
  if (rc != 0) return rc;
  auto* lock = static_cast<Lock4*>(
      mem4allocPool(&c4->lockMemory, c4, c4->poolStartLocks, sizeof(Lock4), c4->poolGrowLocks, ext4::d4lock));
  if (lock == nullptr) {
    // Without a Lock4 entry nothing could release this lock later, so it is given back at once.
    dfile4unlockRecord(d->dataFile, n);
    return -1;
  }
  lock->data = d;
  lock->recNum = n;
  lock->kind = 1;
  l4addBefore(&d->locks, l4first(&d->locks), &lock->link);  // newest first
  return 0;
}

int d4lockAppend(Data4* d, int doUnlock) {
  if (d == nullptr) return error4raise(nullptr, e4parmNull, ext4::d4lockAppend);
  Code4* c4 = d->c4;
  if (c4->currentError < 0) return -1;
  Data4file* df = d->dataFile;
  if (!dfile4shared(df)) return 0;
  // The file lock's range includes the append byte, so its holder needs no append lock of its own.
  if (df->fileLockHolder == d->handleId || df->appendLockHolder == d->handleId) return 0;
  if (df->fileLockHolder != 0 || df->appendLockHolder != 0) return heldInProcess(c4);
  if (doUnlock && autoRelease(d, true) < 0) return e4unlock;
  return dfile4lockAppend(df, d->handleId);
}

int d4lockFile(Data4* d, int doUnlock) {
  if (d == nullptr) return error4raise(nullptr, e4parmNull, ext4::d4lockFile);
  Code4* c4 = d->c4;
  if (c4->currentError < 0) return -1;
  Data4file* df = d->dataFile;
  if (!dfile4shared(df)) return 0;
  if (df->fileLockHolder == d->handleId) return 0;
  if (df->fileLockHolder != 0 && !(doUnlock && c4->unlockAuto == 1)) return heldInProcess(c4);
  if (doUnlock) {
    const int rc = c4->unlockAuto == 2 ? d4unlock(d) : autoRelease(d, false);
    if (rc < 0) return e4unlock;
  }
  return dfile4lockFile(df, d->handleId);
}

int d4lockAll(Data4* d, int doUnlock) {
  if (d == nullptr) return error4raise(nullptr, e4parmNull, ext4::d4lockAll);
  if (d->c4->currentError < 0) return -1;
  int rc = d4lockFile(d, doUnlock);
  if (rc == 0 && d->dataFile->nFieldsMemo > 0 && memo4fileIsOpen(&d->dataFile->memoFile)) {
    rc = memo4lock(&d->dataFile->memoFile);
  }
  // File, memo and indexes are locked in this order, and the first failure skips the rest. Its
  // code is returned unless the release below fails in turn.
  if (rc == 0) rc = dfile4lockIndexes(d->dataFile, d->handleId);
  if (rc != 0) {
    const int released = autoRelease(d, false);
    if (released < 0) return released;
  }
  return rc;
}

int d4unlockFile(Data4* d) {
  const int rc = dfile4unlockFile(d->dataFile, d->handleId);
  // Once unlocked, the record can be changed by others, so the saved old image no longer counts as
  // current; d4go makes a new one.
  d->recNumOld = -1;
  d->oldIsLocked = 0;
  return rc;
}

int d4unlockAppend(Data4* d) { return dfile4unlockAppend(d->dataFile, d->handleId); }

int d4unlockRecords(Data4* d) {
  d->recNumOld = -1;
  d->oldIsLocked = 0;
  Code4* c4 = d->c4;
  int result = 0;
  while (Link4* l = l4first(&d->locks)) {
    l4remove(&d->locks, l);
    Lock4* lock = lock4fromLink(l);
    // The number is copied out because the entry goes back to its pool before the lock is
    // released.
    const long n = lock->recNum;
    mem4freeDefault(c4->lockMemory, lock);
    if (result == 0 && dfile4unlockRecord(d->dataFile, n) < 0) result = -1;
  }
  return result;
}

int d4unlockRecord(Data4* d, long n) {
  for (Link4* l = l4first(&d->locks); l != nullptr; l = l4next(&d->locks, l)) {
    Lock4* lock = lock4fromLink(l);
    if (lock->recNum != n) continue;
    l4remove(&d->locks, l);
    mem4freeDefault(d->c4->lockMemory, lock);
    if (d->recNumOld == n) d->oldIsLocked = 0;
    return dfile4unlockRecord(d->dataFile, n);
  }
  return 0;
}

int d4unlockData(Data4* d) {
  if (d->c4->unlockAuto == 0) return 0;
  int rc = d4unlockFile(d);
  const int a = d4unlockAppend(d);
  const int r = d4unlockRecords(d);
  // All three releases have been tried by now; of several failures the one from the file lock is
  // reported first, then append, then records.
  if (rc >= 0) rc = a;
  if (rc >= 0) rc = r;
  return rc < 0 ? rc : 0;
}

int d4unlock(Data4* d) {
  if (d == nullptr) return error4raise(nullptr, e4parmNull, ext4::d4unlock);
  Code4* c4 = d->c4;
  if (log4inUse(c4)) {
    const int status = c4->trans.log->status;
    if (status == log4transaction) return error4raise(c4, e4transViolation, ext4::d4unlock);
    // In any other logging state the call succeeds without releasing anything.
    if (status != log4idle && status != log4rollingBack && status != log4shuttingDown) return 0;
  }
  Data4file* df = d->dataFile;
  auto holdsAny = [&] {
    return df->fileLockHolder == d->handleId || df->appendLockHolder == d->handleId || d->locks.nLink > 0;
  };
  if (!holdsAny()) return 0;
  // The changed record is written while its locks are still held. The write may itself release
  // them, hence the second look at holdsAny.
  const int flushed = d4updateRecord(d, 0, 1);
  if (flushed < 0) return flushed;
  if (!holdsAny()) return 0;
  {
    // An explicit unlock lets go of the locks even when automatic unlocking is off.
    const Setting4<short> unlockNow(c4->unlockAuto, c4->unlockAuto == 0 ? short{1} : c4->unlockAuto);
    d4unlockData(d);
    dfile4unlockMemo(df);
    dfile4unlockIndexes(df, d->handleId);
  }
  return c4->currentError < 0 ? -1 : flushed;
}

int code4unlock(Code4* c4) {
  if (c4 == nullptr) return error4raise(nullptr, e4parmNull, ext4::code4unlock);
  if (log4transactionActive(c4)) return error4raise(c4, e4transViolation, ext4::code4unlock);
  for (Link4* l = l4first(&c4->trans.dataList); l != nullptr; l = l4next(&c4->trans.dataList, l)) {
    // The list is followed from this link after the call returns, so d4unlock must not take the
    // handle out of the list.
    d4unlock(data4fromContextLink(l));
  }
  return c4->currentError < 0 ? c4->currentError : 0;
}

}  // namespace tessaly
