// Pack: live records copied down over the deleted ones, then the indexes
// rebuilt; and the reindex entry point.
#include <cassert>
#include <cstdlib>
#include <cstring>

#include "context/code4.h"
#include "context/error4.h"
#include "context/mem4.h"
#include "index/index4.h"
#include "log/log4.h"
#include "record/data4.h"
#include "table/packlog4.h"
#include "table/packmap4.h"
#include "table/table4.h"

namespace tessaly {
namespace {

// Packs the data file in place under a log beside it (see packlog4.h), so
// that whatever instant the process dies at, the next open sees the table
// as before the pack or as after it: the live records copied down in
// order, then the end-of-file byte. With `map`, the records kept are
// entered in it as well (it stays unready when its memory cannot be had).
// REQUIRES: the file lock or an exclusive open.
int packDataFile(Data4* d, PackMap4* map) {
  Code4* c4 = d->c4;
  Data4file* df = d->dataFile;
  assert(!dfile4shared(df) || df->fileLockHolder == d->handleId);
  df->doHeaderWrite = 1;

  const unsigned width = df->recWidth;
  long size = c4->seqBufferSize;
  char* readBuffer = nullptr;
  char* writeBuffer = nullptr;
  while (size > static_cast<long>(width)) {
    readBuffer = static_cast<char*>(u4allocClear(size));
    writeBuffer = readBuffer == nullptr ? nullptr : static_cast<char*>(u4allocClear(size));
    if (writeBuffer != nullptr) break;
    std::free(readBuffer);
    readBuffer = nullptr;
    size -= 2048;
  }
  if (writeBuffer == nullptr) size = 0;

  long count = df->recCount;
  if (count < 0) count = d4recCount(d);
  long kept = -1;
  int rc = count < 0 ? -1 : 0;
  if (rc == 0) {
    if (map != nullptr && !packMap4init(map, count)) map = nullptr;
    df->recordWrites++;
    rc = packLog4pack(df, count, map, readBuffer, writeBuffer, static_cast<std::uint32_t>(size), &kept);
  }
  std::free(readBuffer);
  std::free(writeBuffer);
  if (kept >= 0) {
    df->recCount = kept;
    df->diskCount = static_cast<std::uint32_t>(kept);
  }
  if (rc != 0) return -1;
  if (map != nullptr) packMap4finish(map);
  return c4->currentError < 0 ? -1 : 0;
}

// Whether an index of the table still holds just what its last rebuild
// wrote, for the records as they are: the pack's rebuild can then carry
// its keys over.
bool keysAsRebuilt(Data4* d) {
  Data4file* df = d->dataFile;
  for (Link4* l = l4first(&df->indexes); l != nullptr; l = l4next(&df->indexes, l)) {
    if (index4fileFromLink(l)->keysRebuiltAt == df->recordWrites + 1) return true;
  }
  return false;
}

// The pack of the data file. With `map`, and when an index of the table holds
// just what its last rebuild wrote, the records kept are entered in the map.
int packData(Data4* d, PackMap4* map) {
  if (d->c4->currentError < 0) return -1;
  int rc = d4flush(d);
  if (rc != 0) return rc;
  rc = d4lockFile(d, 1);
  if (rc != 0) return rc;
  Code4* c4 = d->c4;
  if (log4inUse(c4) && c4->trans.log->status != log4rollingBack && c4->trans.log->status != log4shuttingDown) {
    log4tablePacked(d);
  }
  if (map != nullptr) {
    map->writesBefore = d->dataFile->recordWrites;
    if (!keysAsRebuilt(d)) map = nullptr;
  }
  rc = packDataFile(d, map);
  d->recNum = -1;
  d->recNumOld = -1;
  d->oldIsLocked = 0;
  d->recordChanged = 0;
  std::memset(d->record, ' ', d->dataFile->recWidth);
  return rc;
}

}  // namespace

int d4reindex(Data4* d) {
  if (d == nullptr) return error4raise(nullptr, e4parmNull, ext4::d4reindex);
  Code4* c4 = d->c4;
  if (c4->currentError < 0) return -1;
  int rc = d4updateRecord(d, 0, 1);
  if (rc != 0) return rc;
  if (d->readOnly) return error4raiseText(c4, e4write, ext4::readOnly, d->alias);
  for (Link4* l = l4first(&d->indexes); l != nullptr; l = l4next(&d->indexes, l)) {
    rc = i4reindex(index4fromLink(l));
    if (rc != 0) return rc;
  }
  return 0;
}

int d4packData(Data4* d) {
  if (d == nullptr) return error4raise(nullptr, e4parmNull, ext4::d4packData);
  return packData(d, nullptr);
}

int d4pack(Data4* d) {
  if (d == nullptr) return error4raise(nullptr, e4parmNull, ext4::d4pack);
  Code4* c4 = d->c4;
  if (c4->currentError < 0) return -1;
  if (d->readOnly) return error4raiseText(c4, e4write, ext4::readOnly, d->alias);
  int rc = d4lockAll(d, 1);
  if (rc != 0) return rc;
  if (log4transactionActive(c4)) return error4raise(c4, e4transViolation, ext4::packInTransaction);
  Data4file* df = d->dataFile;
  PackMap4 map;
  rc = packData(d, &map);
  if (rc != 0) return rc;
  const long count = d4recCount(d);
  const int empty = count == 0 ? 1 : 0;
  d->eofFlag = empty;
  d->bofFlag = empty;
  df->packMap = map.ready ? &map : nullptr;
  rc = d4reindex(d);
  df->packMap = nullptr;
  // A header that could not be written is a failure of the pack, not a
  // success with an error left standing.
  if (dfile4writeHeader(d->dataFile, 1, 1) < 0 && rc == 0) rc = -1;
  return rc;
}

}  // namespace tessaly
