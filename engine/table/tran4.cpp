// Transactions over logged tables: start, the two commit phases, and the
// rollback that restores every record image and memo value the
// transaction's entries hold, newest first.
#include <cassert>
#include <cstring>
#include <utility>
#include <vector>

#include "context/code4.h"
#include "context/error4.h"
#include "context/error4cleared.h"
#include "file/file4.h"
#include "log/log4.h"
#include "log/log4entry.h"
#include "memo/memo4.h"
#include "record/data4.h"
#include "table/table4.h"

namespace tessaly {
namespace {

constexpr int fileReady = 10;
constexpr int fileBusy = 20;
constexpr long numberStep = 1000;  // a client's transaction numbers differ by this

// The first transaction of a run continues from the client's last one in
// the file; each later one is the next of this run.
int nextTransactionNumber(Code4* c4) {
  Log4& log = *c4->trans.log;
  if (log.transactionNumbered) {
    log.transactionNumber += numberStep;
    return 0;
  }
  long number = log.clientNumber;
  for (std::uint64_t end = log.writePosition; end > 0;) {
    LogEntryAt e;
    if (!log4entryBefore(c4, end, &e)) {
      if (c4->currentError < 0) return -1;
      return error4raiseText(c4, e4trans, ext4::log4tranNumber, log.file->name);
    }
    if (e.header.type == logfmt::tranStart && e.header.client == static_cast<std::uint32_t>(log.clientNumber)) {
      number = static_cast<long>(e.header.transaction) + numberStep;
      break;
    }
    end = e.start;
  }
  log.transactionNumber = number;
  log.transactionNumbered = 1;
  return 0;
}

int writeEntry(Code4* c4, int type, int flush) {
  const int rc = log4entryStart(c4, type, 0, 0, 0);
  return rc != 0 ? rc : log4entryWrite(c4, flush);
}

// Ends the transaction: back to idle, the append byte released, and the
// handles closed meanwhile closed for good.
void finish(Code4* c4) {
  Log4& log = *c4->trans.log;
  log.status = log4idle;
  log.fileState = fileReady;
  log4unlock(c4, logfmt::lockAppend, 1);
  while (Link4* l = l4first(&log.closedTables)) {
    l4remove(&log.closedTables, l);
    l4add(&c4->trans.dataList, l);
    d4close(data4fromContextLink(l));
  }
}

Data4* handleById(Code4* c4, std::uint32_t id) {
  for (List4* list : {&c4->trans.dataList, &c4->trans.log->closedTables}) {
    for (Link4* l = l4first(list); l != nullptr; l = l4next(list, l)) {
      Data4* d = data4fromContextLink(l);
      if (static_cast<std::uint32_t>(d->handleId) == id) return d;
    }
  }
  return nullptr;
}

using MemoImage = std::pair<const char*, std::uint32_t>;

// Puts record n back as `image` with `memos` (one per memo field, or none)
// as its memo values. Each value goes back into the blocks it had: nothing
// else is ever placed there, and the record then keeps its references.
// The record itself goes through the handle's ordinary write path, so that
// index keys follow; the handle's own buffers and position are kept.
int restoreRecord(Data4* d, long n, const char* image, const std::vector<MemoImage>* memos) {
  Data4file* df = d->dataFile;
  if (memos != nullptr) {
    assert(memos->size() == static_cast<std::size_t>(d->nFieldsMemo));
    for (int i = 0; i < d->nFieldsMemo; i++) {
      const long block = f4memoBlock(d->memoFields[i].field, image);
      if (block <= 0) continue;
      if (!memo4fileIsOpen(&df->memoFile)) return error4raiseText(d->c4, e4rollback, ext4::code4tranRollback, df->file.name);
      const MemoImage& value = (*memos)[static_cast<std::size_t>(i)];
      const int rc = memo4fileWriteAt(&df->memoFile, block, value.first, value.second, 1);
      if (rc != 0) return rc;
    }
  }

  const unsigned width = df->recWidth;
  const std::vector<char> savedRecord(d->record, d->record + width);
  const std::vector<F4memo> savedMemos(d->memoFields, d->memoFields + d->nFieldsMemo);
  const long recNum = d->recNum;
  const int eof = d->eofFlag;
  const int bof = d->bofFlag;
  const int changed = d->recordChanged;
  // Memo values pending in the handle must not be written with the image.
  for (int i = 0; i < d->nFieldsMemo; i++) {
    F4memo* memo = &d->memoFields[i];
    memo->contents = nullptr;
    memo->lenMax = 0;
    f4memoReset(memo->field);
  }
  std::memcpy(d->record, image, width);
  d->recNum = n;
  d->eofFlag = 0;
  d->bofFlag = 0;
  d->recNumOld = -1;
  d->oldIsLocked = 0;
  d->memoValidated = 0;
  d->recordChanged = 1;
  const int rc = d4write(d, n, 0, 1);

  for (int i = 0; i < d->nFieldsMemo; i++) f4memoFree(d->memoFields[i].field);
  std::copy(savedMemos.begin(), savedMemos.end(), d->memoFields);
  std::memcpy(d->record, savedRecord.data(), width);
  d->recNum = recNum;
  d->eofFlag = eof;
  d->bofFlag = bof;
  d->recordChanged = changed;
  d->recNumOld = -1;
  d->oldIsLocked = 0;
  d->memoValidated = 0;
  return rc;
}

int rollbackFailure(Code4* c4) {
  if (c4->currentError < 0) return -1;
  return error4raiseText(c4, e4rollback, ext4::code4tranRollback, c4->trans.log->file->name);
}

// Restores what one type 8 or type 9 entry holds.
int restoreEntry(Code4* c4, const LogEntryAt& e, std::vector<Data4*>* touched) {
  Data4* d = handleById(c4, e.header.id1);
  if (d == nullptr || d->dataFile == nullptr) return rollbackFailure(c4);
  const std::uint32_t length = e.header.dataLen;
  std::vector<char> data(length);
  if (length > 0 && file4read(c4->trans.log->file, e.data, data.data(), length) != length) return rollbackFailure(c4);
  const std::uint64_t width = d->dataFile->recWidth;
  if (length < 4 + width) return rollbackFailure(c4);
  const long n = static_cast<long>(load32le(data.data()));
  if (n <= 0) return rollbackFailure(c4);
  const char* image = data.data() + 4;

  if (e.header.type == logfmt::recordAppend) {
    // Only a record that is still the last one is put back.
    const long count = d4recCount(d);
    if (count < 0) return -1;
    if (n != count) return 0;
    touched->push_back(d);
    return restoreRecord(d, n, image, nullptr);
  }

  std::uint64_t at = 4 + 2 * width;
  std::vector<MemoImage> memos;
  for (int i = 0; i < d->nFieldsMemo; i++) {
    std::uint32_t part[2];
    const char* bytes[2];
    for (int k = 0; k < 2; k++) {
      if (at + 4 > length) return rollbackFailure(c4);
      part[k] = load32le(data.data() + at);
      at += 4;
      if (part[k] > length - at) return rollbackFailure(c4);
      bytes[k] = data.data() + at;
      at += part[k];
    }
    memos.emplace_back(bytes[0], part[0]);  // the value before the write
  }
  if (at != length) return rollbackFailure(c4);
  touched->push_back(d);
  return restoreRecord(d, n, image, &memos);
}

// After a rollback the handles show the records as they now are.
void rereadHandles(Code4* c4, const std::vector<Data4*>& touched) {
  const int goReport = c4->goErrorReport;
  c4->goErrorReport = 0;
  for (Link4* l = l4first(&c4->trans.dataList); l != nullptr; l = l4next(&c4->trans.dataList, l)) {
    Data4* d = data4fromContextLink(l);
    bool wanted = d->logChanges != 0;
    for (const Data4* t : touched) wanted = wanted || t->dataFile == d->dataFile;
    if (!wanted || d->dataFile == nullptr) continue;
    d->recordChanged = 0;
    for (int i = 0; i < d->nFieldsMemo; i++) f4memoReset(d->memoFields[i].field);
    d->recNumOld = -1;
    d->oldIsLocked = 0;
    d->memoValidated = 0;
    if (d->recNum > 0 && d4readRecord(d, d->recNum, d->record) != 0) {
      d->recNum = -1;
      std::memcpy(d->record, d->recordBlank, d->dataFile->recWidth);
    }
  }
  c4->goErrorReport = goReport;
}

}  // namespace

int code4tranStart(Code4* c4) {
  if (c4 == nullptr) return error4raise(nullptr, e4parmNull, ext4::code4tranStart);
  if (c4->currentError < 0) return -1;
  Log4& log = *c4->trans.log;
  if (!log.isOpen || log.status != log4idle) return error4raise(c4, e4trans, ext4::code4tranStart);
  // The append byte is held until the transaction ends: its entries follow
  // one another at the end of the file.
  int rc = log4lock(c4, logfmt::lockAppend, 1, true);
  if (rc != 0) return rc < 0 ? rc : -1;
  const std::uint64_t length = file4len(log.file);
  rc = lengthIsFailed(length) ? -1 : 0;
  if (rc == 0) {
    log.writePosition = length;
    rc = nextTransactionNumber(c4);
  }
  if (rc == 0) rc = writeEntry(c4, logfmt::tranStart, 0);
  if (rc != 0) {
    log4unlock(c4, logfmt::lockAppend, 1);
    return rc;
  }
  log.status = log4transaction;
  return 0;
}

int code4tranCommit(Code4* c4) {
  if (c4 == nullptr) return error4raise(nullptr, e4parmNull, ext4::code4tranCommit);
  if (c4->currentError < 0) return -1;
  Log4& log = *c4->trans.log;
  // A commit cut short after its first phase is finished by calling it again.
  const bool resumed = log.isOpen && log.status == log4committing;
  if (log.isOpen && log.status == log4rollingBack) return error4raise(c4, e4tranState, ext4::code4tranCommit);
  if (!resumed && (!log.isOpen || log.status != log4transaction)) {
    return error4raise(c4, e4trans, ext4::code4tranCommit);
  }
  int rc = 0;
  if (!resumed) {
    // Changes still pending in logged handles belong to the transaction and
    // are written before the first phase.
    for (Link4* l = l4first(&c4->trans.dataList); l != nullptr && rc == 0; l = l4next(&c4->trans.dataList, l)) {
      Data4* d = data4fromContextLink(l);
      if (d->logChanges && d->dataFile != nullptr) rc = d4updateRecord(d, 0, 1);
    }
    if (rc != 0) return rc;
    // Until the second phase is written the log is not marked ready, so a
    // commit that fails half-way leaves the log refused as unfinished.
    log.fileState = fileBusy;
    rc = writeEntry(c4, logfmt::tranCommitPartial, 0);
    if (rc != 0) return rc;
    log.status = log4committing;
  }
  for (Link4* l = l4first(&c4->trans.dataList); l != nullptr && rc == 0; l = l4next(&c4->trans.dataList, l)) {
    Data4* d = data4fromContextLink(l);
    if (d->logChanges && d->dataFile != nullptr) rc = d4flush(d);
  }
  if (rc == 0) rc = writeEntry(c4, logfmt::tranCommitComplete, 1);
  if (rc != 0) {
    // Past the first phase the changes can no longer be taken back: the
    // transaction stays half committed (115) until a commit finishes it.
    // The failure under it was reported; this says what it means.
    return error4raise(c4, e4tranCommit, ext4::code4tranCommit);
  }
  finish(c4);
  return 0;
}

int code4tranRollback(Code4* c4) {
  if (c4 == nullptr) return error4raise(nullptr, e4parmNull, ext4::code4tranRollback);
  if (c4->currentError < 0) return -1;
  return log4rollback(c4, false);
}

int log4rollback(Code4* c4, bool keepBuffers) {
  Log4& log = *c4->trans.log;
  // A rollback already under way (its restoring writes run record writes).
  if (log.isOpen && log.status == log4rollingBack) return error4raise(c4, e4tranState, ext4::code4tranRollback);
  if (!log4transactionPending(c4)) return error4raise(c4, e4trans, ext4::code4tranRollback);
  log.status = log4rollingBack;
  log.fileState = fileBusy;
  // The append byte has been held since the start: the transaction's
  // entries are the last ones of the file, back to its type 4 entry.
  std::vector<Data4*> touched;
  for (std::uint64_t end = log.writePosition;;) {
    LogEntryAt e;
    if (end == 0 || !log4entryBefore(c4, end, &e)) return rollbackFailure(c4);
    end = e.start;
    const logfmt::Header& h = e.header;
    if (h.client != static_cast<std::uint32_t>(log.clientNumber) ||
        h.transaction != static_cast<std::uint32_t>(log.transactionNumber)) {
      continue;
    }
    if (h.type == logfmt::tranStart) break;
    if (h.type == logfmt::recordWrite || h.type == logfmt::recordAppend) {
      const int rc = restoreEntry(c4, e, &touched);
      if (rc < 0) return rc;  // the log stays marked as rolling back
    }
  }
  // The restored records reach their files before the log says so.
  for (Data4* d : touched) {
    if (dfile4settle(d->dataFile, false) < 0) return -1;
  }
  const int rc = writeEntry(c4, logfmt::tranRollback, 1);
  if (rc != 0) return rc;
  if (!keepBuffers) rereadHandles(c4, touched);
  finish(c4);
  return 0;
}

int log4writeBegin(Data4* d, long n, bool* autoStarted) {
  Code4* c4 = d->c4;
  *autoStarted = false;
  if (!d->logChanges || !log4inUse(c4)) return 0;
  const int status = c4->trans.log->status;
  if (status == log4idle) {
    const int rc = code4tranStart(c4);
    if (rc != 0) return rc;
    *autoStarted = true;
  } else if (status != log4transaction && status != log4committing) {
    return 0;  // rolling back or shutting down: nothing is recorded
  }
  return log4recordWrite(d, n);
}

int log4writeFailed(Data4* d) {
  if (!d->logChanges || !log4transactionPending(d->c4)) return 0;
  return log4recordWriteFailed(d);
}

int log4writeEnd(Data4* d, int result, bool autoStarted) {
  if (!autoStarted) return result;
  Code4* c4 = d->c4;
  if (result == 0) {
    const int rc = code4tranCommit(c4);
    return rc != 0 ? rc : 0;
  }
  // The write failed or was refused: what it changed is taken back, and
  // the failure stays what the caller sees.
  {
    const Error4cleared cleared(c4, Error4cleared::keepNewer);
    log4rollback(c4, true);
  }
  // Memo values the write put in place were restored on the disk; the
  // handle still holds the new ones and writes them again next time.
  for (int i = 0; i < d->nFieldsMemo; i++) {
    if (d->memoFields[i].status == memo4inBuffer) d->memoFields[i].isChanged = 1;
  }
  return result;
}

}  // namespace tessaly
