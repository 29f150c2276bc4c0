// The file layer's entry points. Every transfer of a file is decided here:
// the block cache when it serves the file, else the direct side, which
// lays the queued writes over the disk's bytes.
//
// The rooms of the layer, each calling only those listed after it (never
// back up, so a transfer enters each room once):
//
//   file4.cpp          entry points: open and close, read, write, length,
//                      flush, refresh, the file's read-ahead block
//   cache4.cpp         the cache's entry: start, suspend, sizing,
//                      registration, cached reads and writes, write-back
//   cache4gather.cpp   write gathering, widened over whole records
//   cache4replace.cpp  block lists, hash, clock and tick replacement
//   queued4.cpp        direct reads coherent with the queued writes,
//                      lengths on the disk
//   ahead4.cpp         the file's own read-ahead block
//   worker4.cpp        the worker threads and their queues: submit,
//                      settle, cancel; the write itself
//   name4.cpp          names and temporary files
//   file4low.cpp       the handle and raw transfers
//   logflush4.h        the one call into the log, through a hook
//
// Beside them, file4seq.cpp (sequential reader and writer), image4.cpp
// (file images), journal4.cpp (overwrites committed through an image) and
// lock4.cpp (byte-range locks) use the entry points and the rooms from
// above. tests/file/check_rooms.py reads the includes
// against this table.
#include "file/file4.h"

#include <atomic>

#include "context/code4.h"
#include "context/error4.h"
#include "context/setting4.h"
#include "file/ahead4.h"
#include "file/cache4.h"
#include "file/name4.h"
#include "file/queued4.h"
#include "file/worker4.h"

namespace tessaly {
namespace {

// The block cache serves transfers below 2 GiB.
bool cacheRange(std::uint64_t position, std::uint32_t length) {
  return position + length <= 0x7FFFFFFFull;
}

// The unbuffered write, and the flush a write-through file asks for.
int writeThrough(File4* f, std::uint64_t position, const void* buffer, std::uint32_t length) {
  const int rc = file4writeDirect(f, position, buffer, length, 1, 0);
  if (rc == 0 && f->context->fileWriteThrough) file4flush(f);
  return rc;
}

// A write below 4 GiB: offered to the block cache first, which holds it
// when the file's writes are held; otherwise it goes to the disk now.
int writeCached(File4* f, std::uint32_t position, const void* buffer, std::uint32_t length) {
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
  return writeThrough(f, position, buffer, length);
}

}  // namespace

int file4layerCreate(Code4* c4) {
  if (worker4create(c4) < 0) return -1;
  if (cache4create(c4) < 0) {
    worker4free(c4);
    return -1;
  }
  c4->allocCacheSuspended = cache4allocSuspended;
  return 0;
}

void file4layerStartWorkers(Code4* c4) { worker4startThreads(c4); }

void file4layerFree(Code4* c4) {
  c4->allocCacheSuspended = nullptr;
  worker4free(c4);
  cache4free(c4);
}

int file4create(File4* f, Code4* c4, const char* name, int copyName) {
  if (f == nullptr || c4 == nullptr) return error4raise(nullptr, e4parmNull, ext4::file4create);
  if (name != nullptr) return file4createNamed(f, c4, name, copyName);
  file4clear(f, c4);
  if (c4->currentError < 0) return -1;
  const int rc = file4temp(f, c4, c4->createAsTemporary, c4->createAsTemporary, nullptr);
  return rc < 0 ? rc : 0;
}

int file4temp(File4* f, Code4* c4, int deleteOnClose, int useTempDirectory, const char* extension) {
  if (f == nullptr || c4 == nullptr) return error4raise(nullptr, e4parmNull, ext4::file4temp);
  if (deleteOnClose && code4cacheRuns(c4) && !c4->cacheRefresh) {
    // Only the cache holds it until a block has to leave the cache: a small
    // sort never touches the disk.
    if (c4->currentError < 0) {
      file4clear(f, c4);
      return -1;
    }
    file4tempInMemory(f, c4);
  } else {
    const int rc = file4tempCreate(f, c4, deleteOnClose, useTempDirectory, extension);
    if (rc < 0 || !deleteOnClose || !code4cacheRuns(c4)) return rc;
  }
  // Its bytes never need to outlive the process: the cache holds them.
  const Setting4<int> held(c4->writeCachePolicy, 1);
  return file4optimize(f, 1, cache4other, 0, nullptr);
}

int file4close(File4* f) {
  if (f == nullptr) return error4raise(nullptr, e4parmNull, ext4::file4close);
  if (f->handle == os::invalidHandle) return 0;
  if (f->handle == os::noSystemFile) {
    // A memory-only temporary file, never on the disk: its blocks go
    // unwritten, and there is nothing to delete.
    file4lenSet(f, 0);
    file4optimize(f, 0, 0, 0, nullptr);
    return file4closeHandle(f);
  }
  // Out of the block cache first: its changed blocks are written.
  if (f->cacheFileType != 0) file4optimize(f, 0, 0, 0, nullptr);
  if (f->onDisk) {
    file4readAheadCancel(f);
    // Queued writes of a temporary file are dropped: it is deleted anyway.
    file4writeDelaySettle(f, f->isTemporary ? 0 : 1);  // a failure is reported there
    // Only now: the write-behind worker updates the read-ahead block while
    // it writes the file's queued writes.
    ahead4free(f);
    // A changed file is on the disk once closed; temporary files never are.
    if (f->context->syncToDisk && !f->isTemporary && !f->readOnly &&
        std::atomic_ref<char>(f->changedSinceSync).load(std::memory_order_relaxed) != 0 &&
        f->context->currentError >= 0) {
      file4syncHandle(f);  // a failure is reported there; the close goes on
    }
  }
  return file4closeHandle(f);
}

std::uint64_t file4len(File4* f) {
  if (f == nullptr) {
    error4raise(nullptr, e4parmNull, ext4::file4len);
    return lengthFailed;
  }
  if (!f->onDisk) return lengthIsFailed(f->cachedLength) ? 0 : f->cachedLength;
  if (f->cached && !lengthIsFailed(f->cachedLength)) return f->cachedLength;
  return queued4length(f);
}

int file4lenSet(File4* f, std::uint64_t newLength) {
  const int refused = queued4lengthRefused(f, newLength);
  if (refused != 0) return refused;
  if (f->onDisk) {
    // The writes the cache gathered are queued first, or they would land
    // past the cut afterwards; then the queued writes are trimmed.
    if (f->cached && cache4settleGathered(f, 0, 0xFFFFFFFFu) < 0) return -1;
    if (queued4lengthPrepare(f, newLength) < 0) return -1;
  }
  if (f->cached) {
    if (high32(newLength) != 0) {
      file4optimize(f, 0, 0, 0, nullptr);
      if (f->cached) return error4raise(nullptr, e4result, ext4::file4lenSet);
    } else {
      cache4dropBeyond(f, low32(newLength));
    }
  }
  // Out of the cache, only the disk can keep a length.
  if (!f->onDisk && !f->cached && newLength != 0 && file4tempToDisk(f) < 0) return -1;
  return queued4lengthApply(f, newLength);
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
    return writeCached(f, low32(position), buffer, length);
  }
  if (f->cached && file4optimize(f, 0, 3, 0, nullptr) < 0) return -1;
  return writeThrough(f, position, buffer, length);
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

int file4sync(File4* f) {
  if (f == nullptr) return error4raise(nullptr, e4parmNull, ext4::file4sync);
  Code4* c4 = f->context;
  if (c4->currentError < 0) return -1;
  if (!c4->syncToDisk || f->readOnly || !f->onDisk) return 0;
  // What the cache and the write-behind queue hold goes to the system
  // first, so that the sync covers every write made through the engine.
  if (f->cached && cache4writeBack(f, 0) < 0) return -1;
  if (file4writeDelaySettle(f, 1) < 0) return -1;
  return file4syncHandle(f);
}

int file4syncDirectory(Code4* c4, const File4* f) {
  if (c4->currentError < 0) return -1;
  if (!c4->syncToDisk) return 0;
  const bool ok = f->directory != nullptr ? os::directorySyncOpen(f->directory) : os::directorySync(f->name);
  if (!ok) return error4raiseText(c4, e4write, ext4::file4sync, f->name, "directory");
  return 0;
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

void file4readAheadBlock(File4* f, std::uint32_t position, std::uint32_t length) {
  if (f == nullptr || !f->onDisk || f->isLarge || !code4cacheRuns(f->context)) return;
  // Without the worker the block would never be filled.
  if (!worker4running(worker4readAhead(f->context))) return;
  const std::uint32_t blockSize = cache4blockSize(f->context);
  if (length == 0 || length > blockSize || cache4holds(f, position)) return;
  const std::uint32_t start = position & ~(blockSize - 1);
  if (!ahead4ready(f, start, length)) return;
  // A block held goes to the cache as clean data. Writes the cache gathered
  // for it are queued first, which brings the buffer up to date. Only a
  // whole block goes: a shorter one would read there as the end of the
  // file.
  std::uint32_t at = 0;
  if (ahead4holds(f, &at)) {
    const bool whole = f->readAheadLen == blockSize && cache4settleGathered(f, at, at + blockSize) == 0;
    if (ahead4release(f) && whole) cache4enterClean(f, at, f->readAheadBuffer, blockSize);
  }
  ahead4fill(f, start);
}

}  // namespace tessaly
