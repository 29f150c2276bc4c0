// Pack: live records copied down over the deleted ones, then the indexes
// rebuilt; and the reindex entry point.
#include <cstdlib>
#include <cstring>

#include "context/code4.h"
#include "context/error4.h"
#include "context/mem4.h"
#include "file/file4seq.h"
#include "index/index4.h"
#include "log/log4.h"
#include "table/data4.h"

namespace tessaly {
namespace {

// Copies the live records forward in place; the header count and the file
// length follow only when every record was copied.
int packDataFile(Data4* d) {
  Code4* c4 = d->c4;
  Data4file* df = d->dataFile;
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
  if (count < 0) {
    count = d4recCount(d);
    if (count < 0) {
      std::free(readBuffer);
      std::free(writeBuffer);
      return -1;
    }
  }
  char* record = static_cast<char*>(u4allocClear(static_cast<long>(width)));
  if (record == nullptr) {
    std::free(readBuffer);
    std::free(writeBuffer);
    return -1;
  }

  File4seqRead reader;
  File4seqWrite writer;
  file4seqReadInit(&reader, &df->file, df->headerLen, readBuffer, static_cast<std::uint32_t>(size), 1);
  file4seqWriteInit(&writer, &df->file, df->headerLen, writeBuffer, static_cast<std::uint32_t>(size));

  int rc = 0;
  long kept = 0;
  for (long i = 0; i < count; i++) {
    rc = file4seqReadAll(&reader, record, width);
    if (rc != 0) break;
    if (record[0] != dbf::liveMark) continue;
    rc = file4seqWrite(&writer, record, width);
    if (rc != 0) break;
    kept++;
  }
  if (rc == 0) {
    const char mark = static_cast<char>(dbf::endOfFile);
    rc = file4seqWrite(&writer, &mark, 1);
  }
  const int finished = file4seqWriteFinish(&writer);
  file4seqReadFinish(&reader);
  std::free(record);
  std::free(readBuffer);
  std::free(writeBuffer);
  if (rc != 0 || finished != 0) return -1;

  df->recCount = kept;
  df->diskCount = static_cast<std::uint32_t>(kept);
  return file4lenSet(&df->file, df->headerLen + static_cast<std::uint64_t>(kept) * width + 1);
}

}  // namespace

int d4reindex(Data4* d) {
  if (d == nullptr) return error4raise(nullptr, e4parmNull, 90251);
  Code4* c4 = d->c4;
  if (c4->currentError < 0) return -1;
  int rc = d4updateRecord(d, 0, 1);
  if (rc != 0) return rc;
  if (d->readOnly) return error4raiseText(c4, e4write, 80013, d->alias);
  for (Link4* l = l4first(&d->indexes); l != nullptr; l = l4next(&d->indexes, l)) {
    rc = i4reindex(index4fromLink(l));
    if (rc != 0) return rc;
  }
  return 0;
}

int d4packData(Data4* d) {
  if (d == nullptr) return error4raise(nullptr, e4parmNull, 90350);
  if (d->c4->currentError < 0) return -1;
  int rc = d4flush(d);
  if (rc != 0) return rc;
  rc = d4lockFile(d, 1);
  if (rc != 0) return rc;
  Code4* c4 = d->c4;
  if (log4inUse(c4) && c4->trans.log.status != log4rollingBack && c4->trans.log.status != log4shuttingDown) {
    log4tablePacked(d);
  }
  rc = packDataFile(d);
  d->recNum = -1;
  d->recNumOld = -1;
  d->oldIsLocked = 0;
  d->recordChanged = 0;
  std::memset(d->record, ' ', d->dataFile->recWidth);
  return rc;
}

int d4pack(Data4* d) {
  if (d == nullptr) return error4raise(nullptr, e4parmNull, 90349);
  Code4* c4 = d->c4;
  if (c4->currentError < 0) return -1;
  if (d->readOnly) return error4raiseText(c4, e4write, 80013, d->alias);
  int rc = d4lockAll(d, 1);
  if (rc != 0) return rc;
  if (log4transactionActive(c4)) return error4raise(c4, e4transViolation, 80070);
  rc = d4packData(d);
  if (rc != 0) return rc;
  const long count = d4recCount(d);
  const int empty = count == 0 ? 1 : 0;
  d->eofFlag = empty;
  d->bofFlag = empty;
  rc = d4reindex(d);
  dfile4writeHeader(d->dataFile, 1, 1);
  return rc;
}

}  // namespace tessaly
