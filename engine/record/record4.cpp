// Reading a table's records and its record count, and the lock state a
// handle holds: what fields, memo values and expressions need of a table
// below the operations that change it.
#include <cstddef>
#include <cstring>

#include "context/code4.h"
#include "context/error4.h"
#include "file/journal4.h"
#include "record/data4.h"
#include "record/field4type.h"

namespace tessaly {
namespace {

// The rule every call on a handle starts with.
bool holdsRecord(const Data4* d, long n) {
  // A plain walk of the handle's own lock list, one entry per record number held. An empty list
  // gives false.
  for (Link4* l = l4first(&d->locks); l != nullptr; l = l4next(&d->locks, l)) {
    if (lock4fromLink(l)->recNum == n) return true;
  }
  return false;
}

}  // namespace

int d4enter(Data4* d, long extendedCode) {
  // With no handle there is no context to report to, so the error is raised on a null one. A
  // context already in error gives a bare -1 and raises nothing, which leaves the earlier error in
  // place.
  if (d == nullptr) return error4raise(nullptr, e4parmNull, extendedCode);
  if (d->c4->currentError < 0) return -1;
  return 0;
}

// A handle hangs in two lists through two different link members, so each list needs its own
// conversion. Using the wrong one would subtract the wrong offset and yield a bad pointer.
Data4* data4fromContextLink(Link4* link) { return l4owner<Data4>(link, offsetof(Data4, link)); }
Data4* data4fromFileLink(Link4* link) { return l4owner<Data4>(link, offsetof(Data4, dataFileLink)); }
bool dfile4isVfp(const Data4file* d) { return dbf::isVfpVersion(d->header[dbf::offVersion]); }
Lock4* lock4fromLink(Link4* link) { return l4owner<Lock4>(link, offsetof(Lock4, link)); }

bool dfile4shared(const Data4file* d) { return d->file.shareMode == share4denyNone; }

// ---- the handle ----------------------------------------------------------------

const char* d4alias(const Data4* d) {
  if (d == nullptr) {
    error4raise(nullptr, e4parmNull, ext4::d4alias);
    return nullptr;
  }
  return d->alias;
}

unsigned d4recWidth(const Data4* d) {
  if (d == nullptr) {
    error4raise(nullptr, e4parmNull, ext4::d4recWidth);
    return 0;
  }
  return d->dataFile->recWidth;
}

int d4numFields(const Data4* d) {
  if (d == nullptr) return error4raise(nullptr, e4parmNull, ext4::d4numFields);
  // The null flags field is looked for only in last place and is left out of the count: five
  // fields with it at the end give 4.
  if (d->nFields > 0 && field4type(d->fields[d->nFields - 1].type).role == Role4::nullFlags) return d->nFields - 1;
  return d->nFields;
}

// ---- records and the count ---------------------------------------------------

bool d4holdsAppendOrFile(const Data4* d) {
  const Data4file* df = d->dataFile;
  // The holder is compared with this handle's id, so a lock held through another handle on the
  // same data file does not count here.
  return df->openMode == share4exclusive || df->openMode == share4denyWrite || df->appendLockHolder == d->handleId ||
         df->fileLockHolder == d->handleId;
}

long d4recCount(Data4* d) {
  if (int rc = d4enter(d, ext4::d4recCount); rc != 0) return rc;
  Data4file* df = d->dataFile;
  // A negative recCount means the count is not known and must come from the header. Its four bytes
  // are low byte first: 2C 01 00 00 is 300.
  if (df->recCount < 0) {
    unsigned char bytes[4];
    if (file4readAll(&df->file, dbf::offCount, bytes, 4) != 0) return -1;
    const std::uint32_t value = static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
                                (static_cast<std::uint32_t>(bytes[2]) << 16) |
                                (static_cast<std::uint32_t>(bytes[3]) << 24);
    df->diskCount = value;
    // The count is kept only while a lock or the open mode holds it still. Otherwise recCount
    // stays negative and the next call reads the header again.
    if (df->appendLockHolder != 0 || df->fileLockHolder != 0 || df->openMode == share4exclusive ||
        df->openMode == share4denyWrite) {
      df->recCount = value;
    }
    return static_cast<long>(value);
  }
  // When the count is known but this handle holds neither lock, it is given diskCount instead of
  // recCount.
  if (d4holdsAppendOrFile(d)) return df->recCount;
  return static_cast<long>(df->diskCount);
}

int d4recordExists(Data4* d, long n) {
  if (n <= 0) return 0;
  long known = d->countCached;
  // The smaller of the two remembered counts decides without a read. With 100 cached and 80 on
  // disk, record 75 is answered at once, while 90 goes on to d4recCount.
  if (static_cast<long>(d->dataFile->diskCount) < known) known = static_cast<long>(d->dataFile->diskCount);
  if (n <= known) return 1;
  const long count = d4recCount(d);
  // A count of -1 carries no code of its own and is raised as e4info; anything lower is itself the
  // error code.
  if (count < 0) return error4raise(d->c4, count < -1 ? static_cast<int>(count) : e4info, ext4::d4recordExists);
  d->countCached = count;
  return n <= count ? 1 : 0;
}

int d4readRecord(Data4* d, long n, char* buffer) {
  Data4file* df = d->dataFile;
  std::uint32_t got = 0;
  if (n > 0) {
    // Records count from 1: with a header of 296 bytes and a width of 20, record 3 starts at 336.
    // The product is formed in 64 bits so that large tables do not wrap.
    const std::uint64_t position =
        df->headerLen + static_cast<std::uint64_t>(n - 1) * static_cast<std::uint64_t>(df->recWidth);
    got = file4read(&df->file, position, buffer, df->recWidth);
    if (d->c4->currentError < 0) return -1;
    if (got == df->recWidth) journal4lay(df->journal, position, buffer);
  }
  // A record number of zero or less reads nothing and ends here too, like a short read. The buffer
  // is blanked so that no partial record stays in it.
  if (got != df->recWidth) {
    std::memset(buffer, ' ', df->recWidth);
    if (d->c4->goErrorReport) return error4raiseText(d->c4, e4read, ext4::dataFile, df->file.name);
    return r4entry;
  }
  return 0;
}

// ---- lock state ----------------------------------------------------------------

int d4lockTest(Data4* d, long n) {
  if (d == nullptr) return error4raise(nullptr, e4parmNull, ext4::d4lockTest);
  if (d->c4->currentError < 0) return -1;
  Data4file* df = d->dataFile;
  if (!dfile4shared(df)) return 1;
  if (df->fileLockHolder == d->handleId) return 1;
  // The file lock is settled before any record lock, since it covers every record.
  if (df->fileLockHolder != 0) return r4lockedElsewhere;
  if (holdsRecord(d, n)) return 1;
  // Only handles linked to this data file are searched, so 0 means that none of them holds the
  // record.
  for (Link4* l = l4first(&df->data); l != nullptr; l = l4next(&df->data, l)) {
    Data4* other = data4fromFileLink(l);
    if (other != d && holdsRecord(other, n)) return r4lockedElsewhere;
  }
  return 0;
}

int d4lockTestAppend(Data4* d) {
  if (d == nullptr) return error4raise(nullptr, e4parmNull, ext4::d4lockTest);
  if (d->c4->currentError < 0) return -1;
  const Data4file* df = d->dataFile;
  if (!dfile4shared(df)) return 1;
  // The file lock includes the right to append. A lock held by another handle gives 0 here, not
  // r4lockedElsewhere.
  return (df->fileLockHolder == d->handleId || df->appendLockHolder == d->handleId) ? 1 : 0;
}

}  // namespace tessaly
