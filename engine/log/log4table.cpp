// Entries that tables write: open, pack and close, and for tables whose
// changes are logged the old and new contents of each record written.
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "context/code4.h"
#include "context/error4.h"
#include "context/error4cleared.h"
#include "log/log4.h"
#include "log/log4entry.h"
#include "memo/memo4.h"
#include "platform/platform.h"
#include "record/data4.h"

namespace tessaly {
namespace {

// Table entries are written while the log is open, unless it is rolling
// back or shutting down.
bool writable(const Code4* c4) {
  const Log4& log = *c4->trans.log;
  return log.isOpen && log.status != log4rollingBack && log.status != log4shuttingDown;
}

int tableEntry(Data4* d, int type, int flush) {
  Code4* c4 = d->c4;
  int rc = log4entryStart(c4, type, 0, d->handleId, d->handleId);
  if (rc == 0) rc = log4entryWrite(c4, flush);
  return rc;
}

// One memo value as the memo file holds it at `block`.
struct MemoValue {
  char* bytes = nullptr;
  std::uint32_t capacity = 0;
  std::uint32_t length = 0;
  ~MemoValue() {
    if (capacity > 0) std::free(bytes);
  }
};

}  // namespace

int log4tableOpened(Data4* d) {
  Code4* c4 = d->c4;
  if (!writable(c4)) return 0;
  Data4file* df = d->dataFile;
  const char* name = df->file.name;
  const auto nameLen = static_cast<std::uint16_t>(std::strlen(name));
  const std::uint32_t dataLen = 2u + nameLen + 4u + 2u + 4u + 4u + 3u;
  const int type = c4->createAsTemporary == 1 ? logfmt::tableOpenTemporary : logfmt::tableOpen;
  int rc = log4entryStart(c4, type, dataLen, d->handleId, d->handleId);
  if (rc != 0) return rc;
  const std::int64_t accessed = os::fileAccessTime(df->file.handle);
  unsigned char bytes[4];
  store16le(bytes, nameLen);
  log4entryAppend(c4, bytes, 2);
  log4entryAppend(c4, name, nameLen);
  store32le(bytes, df->recWidth);
  log4entryAppend(c4, bytes, 4);
  store16le(bytes, static_cast<std::uint16_t>(df->nFields));
  log4entryAppend(c4, bytes, 2);
  store32le(bytes, df->diskCount);
  log4entryAppend(c4, bytes, 4);
  store32le(bytes, static_cast<std::uint32_t>(accessed < 0 ? 0 : accessed));
  log4entryAppend(c4, bytes, 4);
  log4entryAppend(c4, df->header + 1, 3);  // the date of the last update
  rc = log4entryWrite(c4, 0);
  if (rc == 0) d->openLogged = 1;
  return rc;
}

int log4tableClosed(Data4* d) {
  Code4* c4 = d->c4;
  if (!writable(c4) || log4transactionActive(c4)) return 0;
  return tableEntry(d, logfmt::tableClose, 0);
}

int log4tablePacked(Data4* d) {
  if (!writable(d->c4)) return 0;
  return tableEntry(d, logfmt::tablePack, 1);
}

void log4closeLater(Data4* d) {
  Code4* c4 = d->c4;
  l4remove(&c4->trans.dataList, &d->link);
  l4add(&c4->trans.log->closedTables, &d->link);
}

int log4recordWrite(Data4* d, long n) {
  Code4* c4 = d->c4;
  assert(log4transactionPending(c4));
  // The old image as on the disk, and the memo values it refers to; taken
  // before any memo value is written, since values may be rewritten in place.
  Data4file* df = d->dataFile;
  const unsigned width = df->recWidth;
  std::vector<char> old(width);
  const int goReport = c4->goErrorReport;
  c4->goErrorReport = 0;
  int rc = d4readRecord(d, n, old.data());
  c4->goErrorReport = goReport;
  if (rc < 0) return rc;
  if (rc != 0) std::memcpy(old.data(), d->recordBlank, width);  // no record there yet

  std::vector<MemoValue> oldValues(static_cast<std::size_t>(d->nFieldsMemo));
  std::uint64_t dataLen = 4u + 2ull * width;
  for (int i = 0; i < d->nFieldsMemo; i++) {
    F4memo* memo = &d->memoFields[i];
    MemoValue& v = oldValues[static_cast<std::size_t>(i)];
    const long block = f4memoBlock(memo->field, old.data());
    if (block > 0) {
      if (!memo4fileIsOpen(&df->memoFile)) return error4raiseText(c4, e4memoCorrupt, ext4::log4writeBegin, df->file.name);
      rc = memo4fileRead(&df->memoFile, block, &v.bytes, &v.capacity, &v.length, 0, 0xFFFFFFFFu, nullptr);
      if (rc != 0) return rc < 0 ? rc : -1;
    }
    const std::uint32_t newLen = memo->isChanged ? memo->len : v.length;
    dataLen += 8ull + v.length + newLen;
  }
  if (dataLen > 0xFFFFFFFFull - logfmt::overhead) return error4raise(c4, e4logAppend, ext4::log4writeBegin);

  rc = log4entryStart(c4, logfmt::recordWrite, static_cast<std::uint32_t>(dataLen), d->handleId, d->handleId);
  if (rc != 0) return rc;
  unsigned char bytes[4];
  store32le(bytes, static_cast<std::uint32_t>(n));
  log4entryAppend(c4, bytes, 4);
  log4entryAppend(c4, old.data(), width);
  log4entryAppend(c4, d->record, width);
  for (int i = 0; i < d->nFieldsMemo; i++) {
    const F4memo* memo = &d->memoFields[i];
    const MemoValue& v = oldValues[static_cast<std::size_t>(i)];
    store32le(bytes, v.length);
    log4entryAppend(c4, bytes, 4);
    log4entryAppend(c4, v.bytes, v.length);
    const char* now = memo->isChanged ? memo->contents : v.bytes;
    const std::uint32_t nowLen = memo->isChanged ? memo->len : v.length;
    store32le(bytes, nowLen);
    log4entryAppend(c4, bytes, 4);
    log4entryAppend(c4, now, nowLen);
  }
  return log4entryWrite(c4, 0);
}

int log4recordWriteFailed(Data4* d) {
  // Recorded whatever the error state: the entry tells the rollback why.
  const Error4cleared cleared(d->c4, Error4cleared::keepNewer);
  return tableEntry(d, logfmt::recordWriteFailed, 0);
}

}  // namespace tessaly
