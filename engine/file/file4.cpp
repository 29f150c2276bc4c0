#include "file/file4.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "context/atomic4.h"
#include "context/code4.h"
#include "context/error4.h"
#include "context/mem4.h"
#include "context/util4.h"
#include "file/cache4.h"
#include "file/logflush4.h"
#include "file/name4.h"
#include "file/worker4.h"

namespace tessaly {
namespace {

void clearRecord(File4* f) {
  std::memset(static_cast<void*>(f), 0, sizeof(File4));
  f->handle = os::invalidHandle;
  f->cachedLength = lengthFailed;
}

int openFailureCode(os::Fail fail) {
  switch (fail) {
    case os::Fail::notFound: return e4fileFind;
    case os::Fail::tooManyFiles: return e4numFiles;
    case os::Fail::denied: return e4permiss;
    case os::Fail::diskFull: return e4write;
    default: return e4open;
  }
}

// Keeps the name: a private copy, or the caller's text.
int takeName(File4* f, const char* name, int copyName, long extendedCode) {
  if (copyName) {
    const std::size_t len = std::strlen(name);
    auto* copy = static_cast<char*>(u4allocAgainDefault(f->context, static_cast<long>(len + 1)));
    if (copy == nullptr) {
      Code4* c4 = f->context;
      file4close(f);
      return error4raise(c4, e4memory, extendedCode);
    }
    std::memcpy(copy, name, len + 1);
    f->nameCopy = copy;
    f->ownsName = 1;
    f->name = copy;
  } else {
    f->name = name;
  }
  return 0;
}

bool simpleRange(std::uint64_t position, std::uint32_t length) {
  return high32(position) == 0 && position + length <= 0xFFFFFFFFull + 1;
}

// The block cache serves transfers below 2 GiB.
bool cacheRange(std::uint64_t position, std::uint32_t length) {
  return position + length <= 0x7FFFFFFFull;
}

}  // namespace

bool file4isOpen(const File4* f) { return f != nullptr && f->handle != os::invalidHandle; }

int file4open(File4* f, Code4* c4, const char* name, int copyName) {
  if (f == nullptr || c4 == nullptr || name == nullptr) return error4raise(c4, e4parm, ext4::file4open);
  if (c4->currentError < 0) return -1;
  clearRecord(f);
  f->context = c4;
  c4->currentError = 0;

  bool readWrite = true;
  if (os::fileIsReadOnly(name) || c4->openReadOnly == 1) {
    readWrite = false;
    f->readOnly = 1;
  }
  const int share = c4->openShareMode;
  os::Fail fail = os::Fail::other;
  os::FileHandle h = os::invalidHandle;
  if (share >= 0 && share <= 2) fail = os::fileOpen(name, readWrite, share, c4->fileWriteThrough != 0, &h);
  if (fail != os::Fail::none) {
    clearRecord(f);
    if (c4->openErrorReport) return error4raiseText(c4, openFailureCode(fail), ext4::file4open, name);
    error4set(c4, r4noOpen);
    return r4noOpen;
  }
  f->handle = h;
  f->guard = os::criticalCreate();
  f->readAheadState = 1;
  f->name = name;
  // On the disk from here: a failure to keep the name closes the handle.
  f->onDisk = 1;
  int rc = takeName(f, name, copyName, ext4::file4open);
  if (rc < 0) return rc;
  f->shareMode = share;
  const std::uint64_t len = file4len(f);
  f->isLarge = !lengthIsFailed(len) && high32(len) > 0;
  return 0;
}

int file4createLow(File4* f, Code4* c4, const char* name) {
  c4->currentError = 0;
  f->handle = os::invalidHandle;
  const int share = c4->openShareMode;
  if (share < 0 || share > 2) return r4noCreate;
  const bool newOnly = c4->createCheckExisting != 0;
  // Never truncate a file that somebody else has open.
  if (!newOnly && os::fileExists(name) && os::fileInUse(name)) return r4noCreate;
  os::FileHandle h = os::invalidHandle;
  if (os::fileCreate(name, newOnly, share, c4->fileWriteThrough != 0, &h) != os::Fail::none) return r4noCreate;
  f->handle = h;
  f->guard = os::criticalCreate();
  f->readAheadState = 1;
  return 0;
}

int file4create(File4* f, Code4* c4, const char* name, int copyName) {
  if (f == nullptr || c4 == nullptr) return error4raise(nullptr, e4parmNull, ext4::file4create);
  clearRecord(f);
  f->context = c4;
  if (c4->currentError < 0) return -1;
  if (name == nullptr) {
    int rc = file4temp(f, c4, c4->createAsTemporary, c4->createAsTemporary, nullptr);
    return rc < 0 ? rc : 0;
  }
  int rc = file4createLow(f, c4, name);
  if (rc < 0) return rc;
  if (rc == r4noCreate) {
    clearRecord(f);
    if (c4->createErrorReport) return error4raiseText(c4, e4create, ext4::file4create, name);
    error4set(c4, r4noCreate);
    return r4noCreate;
  }
  f->context = c4;
  f->name = name;
  f->onDisk = 1;  // as in file4open
  rc = takeName(f, name, copyName, ext4::file4create);
  if (rc < 0) return rc;
  f->shareMode = c4->openShareMode;
  if (c4->createAsTemporary == 1) f->isTemporary = 1;
  return 0;
}

int file4close(File4* f) {
  if (f == nullptr) return error4raise(nullptr, e4parmNull, ext4::file4close);
  if (f->handle == os::invalidHandle) return 0;
  Code4* c4 = f->context;
  // Out of the block cache first: its changed blocks are written.
  if (f->cacheFileType != 0) file4optimize(f, 0, 0, 0, nullptr);
  if (f->onDisk) {
    file4readAheadCancel(f);
    // Queued writes of a temporary file are dropped: it is deleted anyway.
    file4writeDelaySettle(f, f->isTemporary ? 0 : 1);  // a failure is reported there
    // Only now: the write-behind worker updates the read-ahead block while
    // it writes the file's queued writes.
    std::free(f->readAheadBuffer);
    f->readAheadBuffer = nullptr;
    os::criticalDelete(f->guard);
    f->guard = nullptr;
    if (!os::fileClose(f->handle)) {
      f->handle = os::invalidHandle;
      return error4raiseText(c4, e4close, ext4::file4close, f->name);
    }
    f->handle = os::invalidHandle;
    if (f->isTemporary && f->name != nullptr && !os::fileRemove(f->name)) {
      error4raiseText(c4, e4remove, ext4::file4close, f->name);
    }
  }
  if (f->ownsName) std::free(f->nameCopy);
  clearRecord(f);
  return (c4 != nullptr && c4->currentError < 0) ? -1 : 0;
}

std::uint64_t file4len(File4* f) {
  if (f == nullptr) {
    error4raise(nullptr, e4parmNull, ext4::file4len);
    return lengthFailed;
  }
  if (!f->onDisk) return lengthIsFailed(f->cachedLength) ? 0 : f->cachedLength;
  if (f->cached && !lengthIsFailed(f->cachedLength)) return f->cachedLength;
  // Queued writes past the disk's end make the file longer already. Their
  // end is taken first: one that reaches the disk meanwhile is then in the
  // size.
  const std::uint64_t queuedEnd = worker4pendingEnd(f);
  const std::int64_t size = f->handle == os::invalidHandle ? -1 : os::fileSize(f->handle);
  if (size < 0) {
    error4raiseText(f->context, e4len, ext4::file4len, f->name);
    return lengthFailed;
  }
  return queuedEnd > static_cast<std::uint64_t>(size) ? queuedEnd : static_cast<std::uint64_t>(size);
}

int file4lenSet(File4* f, std::uint64_t newLength) {
  if (f == nullptr || lengthIsFailed(newLength)) return error4raise(nullptr, e4parmNull, ext4::file4lenSet);
  Code4* c4 = f->context;
  if (c4 == nullptr) return -1;
  if (c4->currentError > 0 && c4->currentError < 200) return -1;
  if (f->readOnly) return error4raise(c4, e4parm, ext4::lenSetReadOnly);
  const char large = high32(newLength) != 0 ? 1 : 0;
  if (f->onDisk) {
    // Queued writes beyond the new end are dropped or shortened first; a
    // change of size class waits until the worker has nothing of the file,
    // since it reads isLarge while writing. The writes the cache gathered
    // are queued before that, or they would land past the cut afterwards.
    if (f->cached && cache4settleGathered(f, 0, 0xFFFFFFFFu) < 0) return -1;
    worker4trimPending(f, newLength);
    if (large != f->isLarge && file4writeDelaySettle(f, 1) < 0) return -1;
    // A block read ahead past the new end would still serve the cut bytes.
    if (f->readAheadBuffer != nullptr && newLength < std::uint64_t{f->readAheadPos} + f->readAheadLen) {
      file4readAheadBlockDrop(f);
    }
  }
  if (f->cached) {
    if (large) {
      file4optimize(f, 0, 0, 0, nullptr);
      if (f->cached) return error4raise(nullptr, e4result, ext4::file4lenSet);
    } else {
      cache4dropBeyond(f, low32(newLength));
    }
  }
  if (large != f->isLarge) f->isLarge = large;
  if (f->onDisk) {
    os::criticalEnter(f->guard);
    const bool ok = os::fileSetSize(f->handle, newLength);
    os::criticalLeave(f->guard);
    if (!ok) return error4raiseText(c4, e4lenSet, ext4::file4lenSet, f->name);
  }
  return 0;
}

std::int64_t file4readQuiet(File4* f, std::uint64_t position, void* buffer, std::uint32_t length) {
  os::criticalEnter(f->guard);
  const std::int64_t n = os::fileRead(f->handle, position, buffer, length);
  os::criticalLeave(f->guard);
  return n;
}

std::uint32_t file4readLow(File4* f, std::uint64_t position, void* buffer, std::uint32_t length) {
  const std::int64_t n = file4readQuiet(f, position, buffer, length);
  if (n < 0) {
    file4readError(f, position, length, "file4readLow");
    return 0;
  }
  return static_cast<std::uint32_t>(n);
}

std::uint32_t file4readDirect(File4* f, std::uint64_t position, void* buffer, std::uint32_t length) {
  // The file's own read-ahead block, when it covers the whole transfer.
  if (!f->isLarge && simpleRange(position, length) && file4readAheadBlockServe(f, position, buffer, length)) {
    return length;
  }
  // Queued writes are laid over the disk's bytes under the guard, so
  // nothing reaches the disk halfway through.
  os::criticalEnter(f->guard);
  bool served = false;
  std::uint32_t n = worker4readPending(f, position, buffer, length, &served);
  if (!served) n = file4readLow(f, position, buffer, length);
  os::criticalLeave(f->guard);
  if (!f->isLarge && loadAcquire(f->readAheadUsed)) file4readAheadUpdate(f, position, n, buffer, 0);
  return n;
}

std::uint32_t file4read(File4* f, std::uint64_t position, void* buffer, std::uint32_t length) {
  if (f == nullptr || f->context == nullptr) return 0;
  if (f->context->currentError < 0 || length == 0) return 0;
  if (f->cached && cacheRange(position, length)) {
    const std::uint32_t n = cache4read(f, low32(position), buffer, length);
    if (n > length) {
      file4readError(f, position, length, "file4read");
      return 0;
    }
    return n;
  }
  if (!f->onDisk) return 0;
  return file4readDirect(f, position, buffer, length);
}

int file4readAll(File4* f, std::uint64_t position, void* buffer, std::uint32_t length) {
  if (f == nullptr || f->context == nullptr) return error4raise(nullptr, e4parmNull, ext4::file4readAll);
  if (f->context->currentError < 0) return -1;
  if (length == 0) return 0;
  if (f->cached) {
    if (high32(position) != 0) return file4readError(f, position, length, "file4readAll");
    if (cacheRange(position, length)) {
      const std::uint32_t n = cache4read(f, low32(position), buffer, length);
      if (n == length) return 0;
      if (f->context->currentError < 0) return -1;
      return file4readError(f, position, length, "file4readAll");
    }
  }
  if (!f->onDisk) return error4raise(f->context, e4opt, ext4::file4readAll);
  const std::uint32_t n = file4readDirect(f, position, buffer, length);
  if (n != length) {
    if (f->context->currentError < 0) return -1;
    return file4readError(f, position, length, "file4readAllLow");
  }
  return 0;
}

int file4readError(File4* f, std::uint64_t position, std::uint32_t length, const char* location) {
  char text[40];
  std::memset(text, ' ', 39);
  c4ltoaFixed(static_cast<long>(static_cast<std::int32_t>(low32(position))), text, 19);
  c4ltoaFixed(static_cast<long>(length), text + 20, 19);
  text[39] = '\0';
  return error4raiseText(f->context, e4read, ext4::file4readError, f->name, text, location);
}

int file4writeLow(File4* f, std::uint64_t position, const void* buffer, std::uint32_t length) {
  if (f->readOnly) return e4write;
  // Runs on the write-behind worker too: everything read here is fixed
  // while the file has queued writes, or read atomically.
  if (!f->isLarge && high32(position) == 0 && loadAcquire(f->readAheadUsed)) {
    file4readAheadUpdate(f, position, length, buffer, 1);
  }
  // The system's positioned write places and moves the bytes in one call,
  // so it needs no guard against another thread's transfer; holding the
  // guard across it would only make the application wait for the
  // write-behind worker. Readers stay coherent through the queue: a queued
  // write counts until it is on the disk.
  const std::int64_t n = os::fileWrite(f->handle, position, buffer, length);
  return n == static_cast<std::int64_t>(length) ? 0 : e4write;
}

int file4queuedWriteResult(File4* f) {
  const int failure = std::atomic_ref<int>(f->queuedWriteFailure).exchange(0, std::memory_order_acq_rel);
  if (failure == 0) return 0;
  return error4raiseText(f->context, failure, ext4::file4write, f->name);
}

int file4writeDirect(File4* f, std::uint64_t position, const void* buffer, std::uint32_t length,
                     int reconcilePending, int flushAfter) {
  Code4* c4 = f->context;
  if (f->readOnly) return error4raise(c4, e4write, ext4::readOnly);
  // Queued writes of the same bytes are settled before the guard is taken:
  // one the worker is making needs the guard to finish.
  if (reconcilePending && worker4reconcileWrite(f, position, length) < 0) return -1;
  if (f->cacheFileType == 1) {
    os::criticalEnter(f->guard);
    log4flushBeforeData(c4);
    os::criticalLeave(f->guard);
  }
  if (file4writeLow(f, position, buffer, length) != 0) return error4raiseText(c4, e4write, ext4::file4write, f->name);
  if (flushAfter && c4->fileWriteThrough) file4flush(f);
  return 0;
}

int file4writeCached(File4* f, std::uint32_t position, const void* buffer, std::uint32_t length, int delay,
                     WriteCompletion completion, void* completionData) {
  if (f->cached) {
    if (cacheRange(position, length)) {
      const int held = f->cacheWriteAllowed && f->cacheWritesHeld;
      if (cache4write(f, position, buffer, length, held) < length) {
        return error4raiseText(f->context, e4write, ext4::file4write, f->name);
      }
      if (held) return 0;
    } else if (file4optimize(f, 0, 0, 0, nullptr) < 0) {
      return -1;
    }
  }
  // Otherwise the write goes to the disk now, or to the write-behind worker
  // when a delay is allowed.
  if (delay == 1 && !f->isLarge) {
    return file4writeDelay(f, position, buffer, length, completion, completionData);
  }
  return file4writeDirect(f, position, buffer, length, 1, 1);
}

int file4write(File4* f, std::uint64_t position, const void* buffer, std::uint32_t length) {
  if (f == nullptr) return error4raise(nullptr, e4parmNull, ext4::file4write);
  Code4* c4 = f->context;
  if ((buffer == nullptr && length != 0) || f->handle == os::invalidHandle) {
    return error4raise(c4, e4parm, ext4::file4write);
  }
  if (c4->currentError < 0) return -1;
  if (f->readOnly) return error4raise(c4, e4write, ext4::readOnly);
  if (length == 0) return 0;
  if (!f->isLarge && high32(position) == 0 && position + length > position) {
    return file4writeCached(f, low32(position), buffer, length, 0, nullptr, nullptr);
  }
  if (f->cached && file4optimize(f, 0, 3, 0, nullptr) < 0) return -1;
  return file4writeDirect(f, position, buffer, length, 1, 1);
}

int file4lowFlush(File4* f) {
  if (!f->onDisk || f->handle == os::invalidHandle) return 0;
  // A queued write that failed makes the flush fail: the bytes are not on
  // the disk.
  if (file4writeDelaySettle(f, 1) < 0) return -1;
  os::criticalEnter(f->guard);
  const bool ok = os::fileFlush(f->handle);
  os::criticalLeave(f->guard);
  if (!ok) return error4raise(f->context, e4optFlush, ext4::file4lowFlush);
  return 0;
}

int file4flush(File4* f) {
  if (f == nullptr) return error4raise(nullptr, e4parmNull, ext4::file4flush);
  if (f->readOnly) return 0;
  Code4* c4 = f->context;
  const int remembered = c4 != nullptr ? c4->currentError : 0;
  if (c4 != nullptr) c4->currentError = 0;
  int rc = f->cached ? cache4writeBack(f, 0) : 0;
  const int low = file4lowFlush(f);
  if (low < 0) rc = low;
  if (c4 != nullptr && remembered != 0) c4->currentError = remembered;
  return rc < 0 ? rc : 0;
}

int file4refresh(File4* f) {
  if (f == nullptr) return error4raise(nullptr, e4parmNull, ext4::file4refresh);
  // Another process may have changed a shared file: its blocks go, and so
  // does the block it read ahead.
  if (f->shareMode == 0) file4readAheadBlockDrop(f);
  if (!f->cached || f->shareMode != 0) return 0;
  const int rc = cache4writeBack(f, 1);
  f->cachedLength = lengthFailed;
  return rc < 0 ? rc : 0;
}

}  // namespace tessaly
