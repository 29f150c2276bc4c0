// Opening and closing tables: the data file's header and descriptors, the
// shared Data4file and the handles on it.
#include <cassert>
#include <cstdlib>
#include <cstring>

#include "context/code4.h"
#include "format/coding.h"
#include "context/error4.h"
#include "context/error4cleared.h"
#include "context/mem4.h"
#include "context/setting4.h"
#include "context/util4.h"
#include "file/cache4.h"
#include "file/journal4.h"
#include "file/name4.h"
#include "index/index4.h"
#include "log/log4.h"
#include "memo/memo4.h"
#include "platform/platform.h"
#include "record/data4.h"
#include "record/field4type.h"
#include "table/packlog4.h"
#include "table/table4.h"
#include "values/date4.h"

namespace tessaly {

namespace {

Data4file* dfileFromLink(Link4* link) { return l4owner<Data4file>(link, offsetof(Data4file, link)); }

bool sameName(const char* a, const char* upperB) {
  for (; *a && *upperB; ++a, ++upperB) {
    if (os::upper(static_cast<unsigned char>(*a)) != static_cast<unsigned char>(*upperB)) return false;
  }
  return *a == *upperB;
}

// Width a field adds to the record, or a negative code when its type is
// refused in this table.
int fieldWidth(const unsigned char* desc, bool vfp) {
  switch (field4type(static_cast<char>(os::upper(desc[dbf::fieldType]))).width) {
    case Width4::wide:
      return load16le(desc + dbf::fieldLen);
    case Width4::narrow:
      return desc[dbf::fieldLen];
    case Width4::vfpOnly:
      return vfp ? desc[dbf::fieldLen] : e4data;
    case Width4::nullFlags: {
      char name[11];
      std::memcpy(name, desc, 10);
      name[10] = '\0';
      return (vfp && sameName(name, "_NULLFLAGS")) ? desc[dbf::fieldLen] : e4data;
    }
    case Width4::refused:
      break;
  }
  return e4fieldType;
}

void closeDataFile(Data4file* d) {
  Code4* c4 = d->c4;
  std::free(d->info);
  d->info = nullptr;
  {
    // The files are closed whatever error stands; the error stays.
    const Error4cleared cleared(c4);
    if (c4->removeOnClose == 1) {
      d->markedForRemoval = 1;
      d->file.isTemporary = 1;
      if (memo4fileIsOpen(&d->memoFile)) d->memoFile.file.isTemporary = 1;
    }
    // Held records go before the files close (a close's flush has
    // written them already).
    if (d->journal != nullptr) {
      journal4settle(d->journal, true);
      journal4free(d->journal);
      d->journal = nullptr;
    }
    if (d->doHeaderWrite && !d->markedForRemoval && !d->file.readOnly && file4isOpen(&d->file)) {
      dfile4writeHeader(d, 1, d->openMode == share4exclusive ? 1 : 0);
    }
    memo4fileClose(&d->memoFile);
    for (Link4* l = l4first(&d->indexes); l != nullptr;) {
      Link4* next = l4next(&d->indexes, l);
      index4close(index4fileFromLink(l));
      l = next;
    }
    if (d->link.next != nullptr) l4remove(&c4->dataFileList, &d->link);
    file4close(&d->file);
  }
  mem4freeDefault(c4->dataFileMemory, d);
}

// For a file held alone and writable: writes again the records of a
// journal a settle left committed, before any record is read, and makes the
// journal that holds this open's overwrites (file/journal4.h).
int openJournal(Data4file* d, const char* asPassed) {
  struct Names {
    Data4file* d;
    const char* asPassed;
  } names{d, asPassed};
  auto refuse = [](void* self, const char* imageName) {
    auto* n = static_cast<Names*>(self);
    error4raiseText(n->d->c4, e4data, ext4::dataHeader, n->asPassed, n->d->file.name, imageName);
  };
  if (journal4recover(d->c4, &d->file, d->headerLen, d->recWidth, refuse, &names) < 0) return -1;
  File4* memo = memo4fileIsOpen(&d->memoFile) ? &d->memoFile.file : nullptr;
  d->journal = journal4create(d->c4, &d->file, memo, d->headerLen, d->recWidth);
  return d->journal == nullptr ? -1 : 0;
}

void releaseDataFile(Data4file* d) {
  if (--d->userCount <= 0) closeDataFile(d);
}

int headerFault(Code4* c4, int code, long ext, const char* asPassed, const char* fileName) {
  return error4raiseText(c4, code, ext, asPassed, fileName);
}

// Reads the header and the descriptor area, opens the memo file and checks
// the fields against the record length.
int readHeader(Data4file* d, const char* asPassed) {
  Code4* c4 = d->c4;
  unsigned char head[dbf::headerSize];
  if (file4readAll(&d->file, 0, head, sizeof head) < 0) return -1;
  const char* fileName = d->file.name;
  d->recWidth = load16le(head + dbf::offRecordLen);
  if (d->recWidth == 0) return headerFault(c4, e4data, ext4::dataHeader, asPassed, fileName);
  std::memcpy(d->header, head, sizeof d->header);
  d->flags = head[dbf::offFlags];
  d->codePage = static_cast<signed char>(head[dbf::offCodePage]);
  d->compatibility = dbf::isVfpVersion(head[dbf::offVersion]) ? 30 : (c4->foxCompatibility == 30 ? 25 : c4->foxCompatibility);
  d->headerLen = load16le(head + dbf::offHeaderLen);
  const std::uint32_t count = load32le(head + dbf::offCount);
  if (c4->lockOffsetBase == 0) {
    const std::uint64_t length = file4len(&d->file);
    if (lengthIsFailed(length)) return -1;
    const std::uint64_t records = (length - d->headerLen) / d->recWidth;
    if (count == 0xFFFFFFFFu || length < d->headerLen || records > 0xFFFFFFFFull ||
        ((c4->openShareMode == share4exclusive || c4->openShareMode == share4denyWrite) && records != count)) {
      return headerFault(c4, e4data, ext4::dataHeader, asPassed, fileName);
    }
  }
  if (d->headerLen <= dbf::headerSize) return headerFault(c4, e4data, ext4::dataHeader, asPassed, fileName);
  d->diskCount = count;
  d->infoLen = d->headerLen - static_cast<unsigned>(dbf::headerSize);
  d->info = static_cast<char*>(u4allocClear(d->infoLen));
  if (d->info == nullptr) return error4raise(c4, e4memory, ext4::dataHeader);
  if (file4read(&d->file, dbf::headerSize, d->info, d->infoLen) != d->infoLen) {
    if (c4->currentError < 0) return -1;
    return error4raiseText(c4, e4data, ext4::descriptorRead, asPassed);
  }
  const unsigned char version = head[dbf::offVersion];
  const bool hasMemo = dbf::isVfpVersion(version) ? (d->flags & dbf::flagVfpMemo) != 0 : (version & dbf::versionMemoBit) != 0;
  if (hasMemo) {
    char memoName[name4size];
    if (u4ncpy(memoName, fileName, sizeof memoName) != static_cast<int>(std::strlen(fileName))) {
      return error4raise(c4, e4parm, ext4::nameLength);
    }
    u4nameExt(memoName, sizeof memoName, code4memoExtension(c4), 1);
    if (memo4fileOpen(&d->memoFile, d, memoName) < 0) return -1;
  }
  return 0;
}

int countAndCheckFields(Data4file* d, const char* asPassed) {
  Code4* c4 = d->c4;
  const auto* info = reinterpret_cast<const unsigned char*>(d->info);
  const bool vfp = dfile4isVfp(d);
  int n = 0;
  for (;;) {
    const std::size_t at = static_cast<std::size_t>(n) * dbf::descriptorSize;
    if (at >= d->infoLen) return headerFault(c4, e4data, ext4::dataHeader, asPassed, d->file.name);
    if (info[at] == dbf::terminator) break;
    if (at + dbf::descriptorSize > d->infoLen) return headerFault(c4, e4data, ext4::dataHeader, asPassed, d->file.name);
    n++;
  }
  d->nFields = n;
  // The header length must agree with the descriptors: after the
  // terminator stands at most one filler byte or, in Visual FoxPro tables,
  // the 263-byte backlink area. Any other length can only be damage, and
  // the records would be read at the wrong offset.
  const std::size_t extra = d->infoLen - static_cast<std::size_t>(n) * dbf::descriptorSize - 1;
  if (extra > 1 && !(dfile4isVfp(d) && extra == dbf::vfpBacklinkSize)) {
    return headerFault(c4, e4data, ext4::dataHeader, asPassed, d->file.name);
  }
  std::uint64_t width = 1;
  int memoCount = 0;
  for (int i = 0; i < n; i++) {
    const unsigned char* desc = info + static_cast<std::size_t>(i) * dbf::descriptorSize;
    const int w = fieldWidth(desc, vfp);
    if (w < 0) return headerFault(c4, w, ext4::fieldDescriptor, asPassed, d->file.name);
    if (field4type(static_cast<char>(os::upper(desc[dbf::fieldType]))).role == Role4::memo) memoCount++;
    width += static_cast<unsigned>(w);
  }
  d->nFieldsMemo = memoCount;
  if (c4->lockOffsetBase == 0 && width != d->recWidth) {
    return headerFault(c4, e4data, ext4::dataFile, asPassed, d->file.name);
  }
  return 0;
}

// Whether a data file already open in this context may take another handle.
int reuseDataFile(Data4file* d, Code4* c4) {
  if (d->userCount > 0) {
    if (c4->duplicateOpenCheck) {
      // Refused inside a transaction too: a handle closed during it is
      // still open until the transaction ends.
      return error4raiseText(c4, e4instance, ext4::dataFile, d->file.name);
    }
    if (d->file.readOnly && c4->openReadOnly != 1) error4raiseText(c4, e4instance, ext4::openModeConflict, d->file.name);
    switch (c4->openShareMode) {
      case share4denyNone:
        break;
      case share4exclusive:
        if (d->openMode != share4exclusive) return error4raiseText(c4, e4instance, ext4::openModeConflict, d->file.name);
        break;
      case share4denyWrite:
        if (d->openMode != share4exclusive && d->openMode != share4denyWrite) return error4raiseText(c4, e4instance, ext4::openModeConflict, d->file.name);
        break;
      default:
        return error4raiseText(c4, e4instance, ext4::shareMode, d->file.name);
    }
  }
  d->userCount++;
  return 0;
}

Data4file* openDataFile(Code4* c4, const char* asPassed) {
  if (c4->foxCompatibility != 25 && c4->foxCompatibility != 26 && c4->foxCompatibility != 30) {
    error4raise(c4, e4open, ext4::dataFile);
    return nullptr;
  }
  c4->currentError = 0;
  char name[name4size];
  if (u4nameCurrent(c4, name, sizeof name, asPassed) < 0) return nullptr;
  if (std::strlen(name) + 5 > sizeof name) {
    error4raise(c4, e4parm, ext4::nameLength);
    return nullptr;
  }
  u4nameExt(name, sizeof name, "DBF", 0);

  for (Link4* l = l4first(&c4->dataFileList); l != nullptr; l = l4next(&c4->dataFileList, l)) {
    Data4file* d = dfileFromLink(l);
    if (std::strcmp(d->file.name, name) != 0) continue;
    if (d->userCount == 0 && d->openMode != c4->openShareMode) {
      d->userCount = 1;
      releaseDataFile(d);
      break;
    }
    return reuseDataFile(d, c4) == 0 ? d : nullptr;
  }

  auto* d = static_cast<Data4file*>(mem4allocPool(&c4->dataFileMemory, c4, c4->poolStartDataFiles,
                                                  sizeof(Data4file), c4->poolGrowDataFiles, ext4::dataFile));
  if (d == nullptr) return nullptr;
  d->c4 = c4;
  d->userCount = 1;
  d->recCount = -1;
  d->journal = nullptr;
  d->memoFile.file.handle = os::invalidHandle;
  d->file.handle = os::invalidHandle;
  if (file4open(&d->file, c4, name, 1) != 0) {
    mem4freeDefault(c4->dataFileMemory, d);
    return nullptr;
  }
  d->openMode = d->file.shareMode;
  l4add(&c4->dataFileList, &d->link);
  // A pack cut short is finished (or its unfinished image dropped) before
  // the header is read; only a process that holds the table alone and may
  // write it does so, since another one may be packing it right now.
  const bool mayRecover = d->openMode == share4exclusive && !d->file.readOnly;
  if ((mayRecover && packLog4recover(d, asPassed) < 0) || readHeader(d, asPassed) < 0 ||
      countAndCheckFields(d, asPassed) < 0 || (mayRecover && openJournal(d, asPassed) < 0)) {
    d->userCount = 1;
    releaseDataFile(d);
    return nullptr;
  }
  // Owned by the data file: its header block is kept longer, and a miss
  // reads a whole buffer of records ahead.
  file4optimize(&d->file, c4->readCachePolicy, cache4data, static_cast<long>(d->recWidth), d);
  d->file.recordStart = d->headerLen;
  d->file.recordWidth = d->recWidth;
  return d;
}

void blankRecord(Data4* d) {
  char* blank = d->recordBlank;
  std::memset(blank, ' ', d->dataFile->recWidth);
  blank[d->dataFile->recWidth] = '\0';
  for (int i = 0; i < d->nFields; i++) f4blankBytes(&d->fields[i], blank);
}

int setUpHandle(Data4* d, Data4file* df, const char* asPassed) {
  Code4* c4 = d->c4;
  l4add(&df->data, &d->dataFileLink);
  d->dataFile = df;
  u4namePiece(d->alias, sizeof d->alias, asPassed, 0, 0);
  for (char* p = d->alias; *p; ++p) {
    if (*p == ' ') *p = '_';
  }

  const std::size_t recordBytes = df->recWidth + 1u;
  const std::size_t bytes = 3 * recordBytes + static_cast<std::size_t>(df->nFields) * sizeof(Field4);
  const std::size_t fieldsAt = (3 * recordBytes + alignof(Field4) - 1) / alignof(Field4) * alignof(Field4);
  auto* block = static_cast<char*>(u4allocErDefault(c4, static_cast<long>(fieldsAt + bytes - 3 * recordBytes)));
  if (block == nullptr) return -1;
  d->block = block;
  d->record = block;
  d->recordOld = block + recordBytes;
  d->recordBlank = block + 2 * recordBytes;
  d->fields = reinterpret_cast<Field4*>(block + fieldsAt);
  d->nFields = df->nFields;
  if (df->nFieldsMemo > 0) {
    d->memoFields = static_cast<F4memo*>(u4allocErDefault(c4, static_cast<long>(df->nFieldsMemo * sizeof(F4memo))));
    if (d->memoFields == nullptr) return -1;
    d->nFieldsMemo = df->nFieldsMemo;
  }

  const bool vfp = dfile4isVfp(df);
  // Visual FoxPro marks a table with Varchar or Varbinary fields 0x32; only
  // there is a Q field Varbinary (elsewhere it is a short integer).
  const bool varchar = df->header[dbf::offVersion] == dbf::versionVfpVarchar;
  const auto* info = reinterpret_cast<const unsigned char*>(df->info);
  int offset = 1;
  int nullBits = 0;
  int memoIndex = 0;
  for (int i = 0; i < df->nFields; i++) {
    const unsigned char* desc = info + static_cast<std::size_t>(i) * dbf::descriptorSize;
    Field4* f = &d->fields[i];
    std::memcpy(f->name, desc, 10);
    f->name[10] = '\0';
    f->type = static_cast<char>(os::upper(desc[dbf::fieldType]));
    f->data = d;
    f->offset = offset;
    const FieldType4& type = field4type(f->type);
    f->len = type.width == Width4::wide ? load16le(desc + dbf::fieldLen) : desc[dbf::fieldLen];
    if (type.decimals == Dec4::always || (type.decimals == Dec4::vfpOnly && vfp)) f->dec = desc[dbf::fieldDec];
    if (vfp) {
      const unsigned char flags = desc[dbf::fieldFlags];
      // A Varchar or Varbinary field has a bit of its own first (set when
      // the value is shorter than the field); its null bit follows it.
      if (varchar && (f->type == 'V' || f->type == 'Q')) nullBits++;
      if (flags & dbf::fieldNullable) {
        f->nullCapable = 1;
        f->nullBit = static_cast<std::uint16_t>(nullBits++);
      }
      f->binary = (flags & dbf::fieldBinary) ? 1 : (type.role == Role4::memo ? 2 : 0);
    }
    if (type.role == Role4::nullFlags) d->nullFlags = f;
    if (type.role == Role4::memo && memoIndex < d->nFieldsMemo) {
      F4memo* m = &d->memoFields[memoIndex++];
      f->memo = m;
      m->field = f;
      f4memoReset(f);
    }
    offset += f->len;
  }
  // Both counts come from the same descriptors.
  assert(memoIndex == d->nFieldsMemo);

  d->recNum = -1;
  d->recNumOld = -1;
  blankRecord(d);
  std::memcpy(d->record, d->recordBlank, recordBytes);
  std::memcpy(d->recordOld, d->recordBlank, recordBytes);
  d->recordChanged = 0;

  if ((df->flags & dbf::flagProduction) && c4->autoOpen) {
    char indexName[name4size];
    u4ncpy(indexName, df->file.name, sizeof indexName);
    u4nameExt(indexName, sizeof indexName, code4indexExtension(c4), 1);
    int rc = 0;
    {
      // The production index may already be open on another handle of the table.
      const Setting4<short> shareIndex(c4->duplicateOpenCheck, 3);
      rc = i4openProduction(d, indexName);
    }
    if (rc != 0 || c4->currentError != 0) {
      if (c4->openErrorReport) {
        if (c4->currentError >= 0) error4raise(c4, e4open, ext4::d4open);
      } else if (c4->currentError >= 0) {
        error4set(c4, r4noOpen);
      }
      return -1;
    }
  }
  d->handleId = ++c4->handleCounter;
  if (log4inUse(c4)) log4tableOpened(d);
  d->readOnly = (df->file.readOnly || c4->openReadOnly) ? 1 : 0;
  if (log4inUse(c4) && c4->trans.log->status != log4rollingBack && c4->trans.log->status != log4shuttingDown) {
    d->logChanges = c4->logTableDefault;
  }
  return c4->currentError != 0 ? -1 : 0;
}

}  // namespace

Data4* d4open(Code4* c4, const char* name) {
  if (c4 == nullptr || name == nullptr) {
    error4raise(nullptr, e4parmNull, ext4::d4open);
    return nullptr;
  }
  if (c4->currentError < 0) return nullptr;
  if (c4->logOpen) {
    const int rc = code4logOpen(c4, nullptr, nullptr);
    if (rc < 0) {
      // A failure reported without the context still fails the open in it.
      if (c4->currentError == 0) error4set(c4, rc);
      return nullptr;
    }
    c4->currentError = 0;
  }
  auto* d = static_cast<Data4*>(
      mem4allocPool(&c4->handleMemory, c4, c4->poolStartHandles, sizeof(Data4), c4->poolGrowHandles, ext4::d4open));
  if (d == nullptr) return nullptr;
  d->c4 = c4;
  d->recNum = -1;
  d->recNumOld = -1;
  l4add(&c4->trans.dataList, &d->link);
  Data4file* df = openDataFile(c4, name);
  if (df == nullptr || setUpHandle(d, df, name) != 0) {
    d4close(d);
    return nullptr;
  }
  return d;
}

int d4close(Data4* d) {
  if (d == nullptr) return error4raise(nullptr, e4parmNull, ext4::d4close);
  Code4* c4 = d->c4;
  int standing = 0;
  if (c4->currentError == e4unique) d->recordChanged = 0;
  if (c4->currentError < 0) {
    standing = c4->currentError;
    c4->currentError = 0;
  }
  int failure = 0;
  auto remember = [&](int rc) {
    if (rc < 0 && failure == 0) failure = c4->currentError < 0 ? c4->currentError : rc;
    if (c4->currentError < 0) c4->currentError = 0;
  };
  if (d->dataFile != nullptr) {
    int rc = d4flushFor(d, true);
    if (rc == e4unique) d->recordChanged = 0;
    remember(rc);
    // Tags left stale by deferred writes are rebuilt from the records as
    // they now are; a change the flush could not write is gone with the
    // handle either way.
    if (d4keysPending(d)) {
      d->recordChanged = 0;
      remember(d4keysCatchUp(d));
    }
    if (log4inUse(c4) && d->openLogged) remember(log4tableClosed(d));
    if (log4transactionActive(c4)) {
      // Closed for good when the transaction ends.
      log4closeLater(d);
      if (failure != 0) c4->currentError = failure;
      if (standing != 0) c4->currentError = standing;
      return standing != 0 ? standing : failure;
    }
    remember(d4unlock(d));
    for (Link4* l = l4first(&d->indexes); l != nullptr;) {
      Link4* next = l4next(&d->indexes, l);
      remember(i4close(index4fromLink(l)));
      l = next;
    }
  }
  for (int i = 0; i < d->nFieldsMemo; i++) f4memoFree(d->memoFields[i].field);
  std::free(d->memoFields);
  std::free(d->block);
  d->memoFields = nullptr;
  d->block = nullptr;
  if (d->dataFile != nullptr) {
    l4remove(&d->dataFile->data, &d->dataFileLink);
    releaseDataFile(d->dataFile);
    d->dataFile = nullptr;
  }
  l4remove(&c4->trans.dataList, &d->link);
  mem4freeDefault(c4->handleMemory, d);
  if (failure != 0) c4->currentError = failure;
  if (standing != 0) {
    c4->currentError = standing;
    return standing;
  }
  return failure;
}

int dfile4writeHeader(Data4file* d, int withDate, int withCount) {
  assert(!withCount || !dfile4shared(d) || d->appendLockHolder != 0 || d->fileLockHolder != 0);
  Code4* c4 = d->c4;
  if (c4->trans.log->isOpen && (c4->trans.log->status == log4transaction || c4->trans.log->status == log4rollingBack)) {
    return 0;
  }
  if (d->recCount >= 0) {
    store32le(d->header + dbf::offCount, static_cast<std::uint32_t>(d->recCount));
  } else {
    withCount = 0;  // no count known to write
  }
  store16le(d->header + dbf::offHeaderLen, static_cast<std::uint16_t>(d->headerLen));
  int rc = 0;
  if (withDate) {
    // The date of the last update is today's, the year modulo 100.
    const os::LocalTime now = os::localTime();
    d->header[1] = static_cast<unsigned char>(now.year % 100);
    d->header[2] = static_cast<unsigned char>(now.month);
    d->header[3] = static_cast<unsigned char>(now.day);
    rc = file4write(&d->file, 0, d->header, withCount ? 10u : 4u);
  } else if (withCount) {
    rc = file4write(&d->file, dbf::offCount, d->header + dbf::offCount, 6u);
  }
  if (rc < 0) return -1;
  if (withCount) d->diskCount = static_cast<std::uint32_t>(d->recCount);
  d->doHeaderWrite = 0;
  return 0;
}

}  // namespace tessaly
