// The check of a table: its records (deletion marks and memo references),
// then every tag of every index open on a handle, its tree and its keys
// against the records, then the index's free list. A part that cannot be
// read counts as one fault, and the check goes on with the next.
#include <cassert>
#include <cstdio>
#include <cstdlib>

#include "context/code4.h"
#include "context/error4.h"
#include "context/list4.h"
#include "context/setting4.h"
#include "file/file4.h"
#include "file/file4low.h"
#include "file/file4seq.h"
#include "format/coding.h"
#include "format/dbf4format.h"
#include "format/fpt4format.h"
#include "index/index4.h"
#include "index/index4verify.h"
#include "index/tag4.h"
#include "memo/memo4.h"
#include "record/data4.h"
#include "table/table4.h"

namespace tessaly {
namespace {

// A part that could not be read: its error is cleared so that the check
// can go on, and it counts as one fault.
long unreadable(Code4* c4) {
  c4->currentError = 0;
  return 1;
}

void partChecked(const Verify4* v, const char* part, long keys, long faults) {
  if (v->checked != nullptr) v->checked(v->context, part, keys, faults);
}

constexpr char recordsPart[] = "records";

long recordFault(const Verify4* v, const char* text) {
  if (v->report != nullptr) v->report(v->context, recordsPart, text);
  return 1;
}

// Whether the memo reference `block` points at a value that lies whole
// inside the memo file, past its header; the fault's text when not.
const char* memoFault(Memo4file* m, long block, std::uint64_t memoLength) {
  const auto size = static_cast<std::uint64_t>(static_cast<unsigned short>(m->blockSize));
  if (size == 0) return "memo reference, but the memo file has no block size";
  const std::uint64_t at = static_cast<std::uint64_t>(block) * size;
  if (block < 0 || at < fpt::headerSize) return "memo reference into the memo file's header";
  if (at + fpt::blockHeader > memoLength) return "memo reference past the end of the memo file";
  unsigned char head[fpt::blockHeader];
  if (file4readAll(&m->file, at, head, sizeof head) != 0) return "memo block could not be read";
  if (at + fpt::blockHeader + load32be(head + fpt::offValueLength) > memoLength) {
    return "memo value runs past the end of the memo file";
  }
  return nullptr;
}

// Every record: its deletion mark is a blank or an asterisk, and each memo
// reference points at a value inside the memo file. Read with a sequential
// reader of its own; the handle's record buffer is not touched. The faults
// found, or -1 when the records could not be read.
long verifyRecords(Data4* d, Verify4* v) {
  Data4file* df = d->dataFile;
  const long count = d4recCount(d);
  if (count < 0) return -1;
  Memo4file* m = &df->memoFile;
  const bool memo = d->nFieldsMemo > 0 && memo4fileIsOpen(m);
  const std::uint64_t memoLength = memo ? file4len(&m->file) : 0;
  if (memo && lengthIsFailed(memoLength)) return -1;
  constexpr std::uint32_t bufferLen = 0x10000;
  char* buffer = static_cast<char*>(std::malloc(bufferLen));
  char* record = static_cast<char*>(std::malloc(df->recWidth));
  if (buffer == nullptr || record == nullptr) {
    std::free(buffer);
    std::free(record);
    return error4raise(d->c4, e4memory, ext4::d4verify);
  }
  File4seqRead reader;
  file4seqReadInit(&reader, &df->file, df->headerLen, buffer, bufferLen, 1);
  long faults = 0;
  int rc = 0;
  char text[160];
  for (long rec = 1; rec <= count && rc == 0; rec++) {
    rc = file4seqReadAll(&reader, record, df->recWidth);
    if (rc != 0) break;
    if (record[0] != dbf::liveMark && record[0] != dbf::deletedMark) {
      std::snprintf(text, sizeof text,
                    "record %ld: deletion mark 0x%02X is neither blank nor '*' (a pack drops the record)", rec,
                    static_cast<unsigned>(static_cast<unsigned char>(record[0])));
      faults += recordFault(v, text);
    }
    for (int k = 0; k < d->nFieldsMemo; k++) {
      const Field4* f = d->memoFields[k].field;
      const long block = f4memoBlock(f, record);
      if (block == 0) continue;
      const char* fault = memo ? memoFault(m, block, memoLength) : "memo reference, but no memo file is open";
      if (fault == nullptr) continue;
      std::snprintf(text, sizeof text, "record %ld, field %s: %s (block %ld)", rec, f->name, fault, block);
      faults += recordFault(v, text);
    }
  }
  file4seqReadFinish(&reader);
  std::free(buffer);
  std::free(record);
  return rc != 0 ? -1 : faults;
}

// Locks an index another process may be writing for the check of its tags:
// nothing can change under the check then (a descriptor opened read-only
// takes a read lock), so a node that looks changed is a fault at once
// instead of one read again and waited on. One try: while a writer holds
// the lock, the check runs unlocked, as any shared reader does. 1 locked
// here (the caller unlocks), 0 not, negative when the lock failed.
int lockForCheck(Data4* d, Index4file* i) {
  if (index4trusted(i)) return 0;
  const Setting4<int> once(d->c4->lockTries, 1);
  const int rc = index4lock(i, d->handleId);
  if (rc < 0) return rc;
  return rc == 0 && i->fileLocked == d->handleId ? 1 : 0;
}

}  // namespace

long d4verify(Data4* d, Verify4* v) {
  assert(v != nullptr);
  if (d == nullptr) return error4raise(nullptr, e4parmNull, ext4::d4verify);
  Code4* c4 = d->c4;
  if (c4->currentError < 0) return -1;
  // The check reads the records from the file itself.
  if (d->dataFile != nullptr && dfile4settle(d->dataFile, false) < 0) return -1;
  long faults = 0;
  v->indexes = 0;
  const long records = verifyRecords(d, v);
  if (records < 0) {
    faults += unreadable(c4);
    if (v->report != nullptr) v->report(v->context, recordsPart, "could not be read");
  } else {
    faults += records;
  }
  for (Link4* l = l4first(&d->indexes); l != nullptr; l = l4next(&d->indexes, l)) {
    Index4* index = index4fromLink(l);
    v->indexes++;
    const int locked = lockForCheck(d, index->indexFile);
    if (locked < 0) {
      faults += unreadable(c4);
      if (v->report != nullptr) v->report(v->context, index->name, "could not be locked for the check");
    }
    for (Link4* k = l4first(&index->tags); k != nullptr; k = l4next(&index->tags, k)) {
      Tag4* tag = tag4fromLink(k);
      Verify4 one;
      one.report = v->report;
      one.context = v->context;
      const long tree = index4verifyTag(tag->tagFile, &one);
      const long records = tree < 0 ? -1 : tag4verifyRecords(tag, &one);
      if (tree < 0 || records < 0) {
        faults += unreadable(c4);
        partChecked(v, tag->tagFile->alias, -1, 1);
        continue;
      }
      faults += one.faults;
      partChecked(v, tag->tagFile->alias, one.keys, one.faults);
    }
    Verify4 freeList;
    freeList.report = v->report;
    freeList.context = v->context;
    if (index4verifyFreeList(index->indexFile, &freeList) != 0) {
      const long found = freeList.faults > 0 ? freeList.faults : 1;
      if (c4->currentError < 0) c4->currentError = 0;
      faults += found;
      partChecked(v, nullptr, 0, found);
    }
    if (locked > 0 && index4unlock(index->indexFile, d->handleId) < 0) {
      faults += unreadable(c4);
      if (v->report != nullptr) v->report(v->context, index->name, "could not be unlocked after the check");
    }
  }
  v->faults += faults;
  return faults;
}

}  // namespace tessaly
