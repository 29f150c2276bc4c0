#include "file/file4low.h"

#include <atomic>
#include <cassert>
#include <cstdlib>
#include <cstring>

#include "context/code4.h"
#include "context/error4.h"
#include "context/util4.h"

namespace tessaly {
namespace {

void clearRecord(File4* f) {
  std::memset(static_cast<void*>(f), 0, sizeof(File4));
  f->handle = os::invalidHandle;
  f->cachedLength = lengthFailed;
  f->syncedLength = lengthFailed;
}

void markChanged(File4* f) { std::atomic_ref<char>(f->changedSinceSync).store(1, std::memory_order_relaxed); }

// A file that will be synced has its pages sent to the disk every few
// megabytes as they are written, so that the disk works beside the program
// and the sync at the end waits only for the last stretch. Temporary files
// are never synced and stay in the system's cache as long as it likes.
constexpr std::uint32_t writeBackEvery = 4u << 20;

void startWriteBack(File4* f, std::uint32_t length) {
  if (f->isTemporary || f->context == nullptr || !f->context->syncToDisk) return;
  std::atomic_ref<std::uint32_t> written(f->writtenSinceWriteBack);
  if (written.fetch_add(length, std::memory_order_relaxed) + length < writeBackEvery) return;
  written.store(0, std::memory_order_relaxed);
  os::fileStartWriteBack(f->handle);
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

// Keeps the name: a private copy, or the caller's text. Without memory for
// the copy the file is closed again.
int takeName(File4* f, const char* name, int copyName, long extendedCode) {
  if (copyName) {
    const std::size_t len = std::strlen(name);
    auto* copy = static_cast<char*>(u4allocAgainDefault(f->context, static_cast<long>(len + 1)));
    if (copy == nullptr) {
      Code4* c4 = f->context;
      file4closeHandle(f);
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

}  // namespace

bool file4isOpen(const File4* f) { return f != nullptr && f->handle != os::invalidHandle; }

void file4clear(File4* f, Code4* c4) {
  clearRecord(f);
  f->context = c4;
}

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
  // Where changes to it keep their side files: beside the file itself,
  // whatever links led to it, fixed now so that a link or a directory
  // swapped later cannot move them.
  if (!f->readOnly) {
    char realName[os::maxPath];
    f->directory = os::directoryOfFile(h, f->name, realName, sizeof realName);
    if (f->directory != nullptr) {
      const std::size_t length = std::strlen(realName) + 1;
      f->realName = static_cast<char*>(std::malloc(length));
      if (f->realName != nullptr) {
        std::memcpy(f->realName, realName, length);
      } else {
        os::directoryClose(f->directory);
        f->directory = nullptr;
      }
    }
  }
  // Nothing is queued or cached for a file just opened: its length is the
  // disk's.
  const std::uint64_t len = file4sizeLow(f);
  f->isLarge = !lengthIsFailed(len) && high32(len) > 0;
  f->syncedLength = len;  // as the last run left it
  return 0;
}

namespace {

// The end of a side file's create or open: the record takes the handle.
int takeSideFile(File4* f, Code4* c4, os::Fail fail, os::FileHandle h, int code, long place, const char* name) {
  if (fail != os::Fail::none) {
    clearRecord(f);
    f->context = c4;
    return error4raiseText(c4, code, place, name, os::lastFailText());
  }
  return file4takeHandle(f, c4, h, name);
}

}  // namespace

int file4takeHandle(File4* f, Code4* c4, os::FileHandle h, const char* name) {
  file4clear(f, c4);
  f->handle = h;
  f->guard = os::criticalCreate();
  f->readAheadState = 1;
  f->onDisk = 1;
  f->shareMode = c4->openShareMode;
  return takeName(f, name, 1, ext4::file4create);
}

int file4createIn(File4* f, Code4* c4, const File4* target, const char* base, const char* name) {
  assert(f != nullptr && c4 != nullptr && target != nullptr && target->directory != nullptr);
  file4clear(f, c4);
  if (c4->currentError < 0) return -1;
  os::FileHandle h = os::invalidHandle;
  const os::Fail fail = os::fileCreateIn(target->directory, base, name, target->handle, c4->openShareMode, &h);
  return takeSideFile(f, c4, fail, h, fail == os::Fail::diskFull ? e4write : e4create, ext4::file4create, name);
}

int file4openIn(File4* f, Code4* c4, const File4* target, const char* base, const char* name) {
  assert(f != nullptr && c4 != nullptr && target != nullptr && target->directory != nullptr);
  file4clear(f, c4);
  if (c4->currentError < 0) return -1;
  os::FileHandle h = os::invalidHandle;
  const os::Fail fail = os::fileOpenIn(target->directory, base, name, target->handle, c4->openShareMode, &h);
  const int code = fail == os::Fail::denied ? e4permiss : fail == os::Fail::notFound ? e4fileFind : e4open;
  return takeSideFile(f, c4, fail, h, code, ext4::sideFileOpen, name);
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

int file4createNamed(File4* f, Code4* c4, const char* name, int copyName) {
  assert(f != nullptr && c4 != nullptr && name != nullptr);
  file4clear(f, c4);
  if (c4->currentError < 0) return -1;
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

int file4closeHandle(File4* f) {
  assert(f != nullptr && f->handle != os::invalidHandle);
  assert(f->pendingWrites.nLink == 0 && f->pendingReads.nLink == 0 && f->readAheadBuffer == nullptr);
  Code4* c4 = f->context;
  if (f->onDisk) {
    os::criticalDelete(f->guard);
    f->guard = nullptr;
    if (!os::fileClose(f->handle)) {
      f->handle = os::invalidHandle;
      return error4raiseText(c4, e4close, ext4::file4close, f->name);
    }
    f->handle = os::invalidHandle;
    if (f->isTemporary && !f->nameless && f->name != nullptr) {
      // A side file is deleted in the directory it was made in, whatever
      // has become of the path since.
      const char* slash = std::strrchr(f->name, '/');
      const bool removed = f->directory != nullptr
                               ? os::fileRemoveIn(f->directory, slash == nullptr ? f->name : slash + 1, f->name)
                               : os::fileRemove(f->name);
      if (!removed) error4raiseText(c4, e4remove, ext4::file4close, f->name, os::lastFailText());
    }
  }
  os::directoryClose(f->directory);
  std::free(f->realName);
  if (f->ownsName) std::free(f->nameCopy);
  clearRecord(f);
  return (c4 != nullptr && c4->currentError < 0) ? -1 : 0;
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

int file4readError(File4* f, std::uint64_t position, std::uint32_t length, const char* location) {
  char text[40];
  std::memset(text, ' ', 39);
  c4ltoaFixed(static_cast<long>(static_cast<std::int32_t>(low32(position))), text, 19);
  c4ltoaFixed(static_cast<long>(length), text + 20, 19);
  text[39] = '\0';
  return error4raiseText(f->context, e4read, ext4::file4readError, f->name, text, location);
}

int file4writeRaw(File4* f, std::uint64_t position, const void* buffer, std::uint32_t length) {
  if (f->readOnly) return e4write;
  // The system's positioned write places and moves the bytes in one call,
  // so it needs no guard against another thread's transfer; holding the
  // guard across it would only make the application wait for the
  // write-behind worker.
  markChanged(f);
  const std::int64_t n = os::fileWrite(f->handle, position, buffer, length);
  if (n != static_cast<std::int64_t>(length)) return e4write;
  startWriteBack(f, length);
  return 0;
}

std::uint64_t file4sizeLow(File4* f) {
  const std::int64_t size = f->handle == os::invalidHandle ? -1 : os::fileSize(f->handle);
  if (size < 0) {
    error4raiseText(f->context, e4len, ext4::file4len, f->name);
    return lengthFailed;
  }
  return static_cast<std::uint64_t>(size);
}

int file4sizeSetLow(File4* f, std::uint64_t newLength) {
  markChanged(f);
  os::criticalEnter(f->guard);
  const bool ok = os::fileSetSize(f->handle, newLength);
  os::criticalLeave(f->guard);
  if (!ok) return error4raiseText(f->context, e4lenSet, ext4::file4lenSet, f->name);
  return 0;
}

int file4syncHandle(File4* f) {
  assert(f->onDisk && f->pendingWriteCount == 0);
  const std::uint64_t length = file4sizeLow(f);
  if (lengthIsFailed(length)) return -1;
  std::atomic_ref<char>(f->changedSinceSync).store(0, std::memory_order_relaxed);
  os::criticalEnter(f->guard);
  const bool ok = os::fileSync(f->handle, length == f->syncedLength);
  os::criticalLeave(f->guard);
  // Never tried again: after a failed sync the system may have dropped the
  // pages it could not write, and a second sync would find nothing to do.
  if (!ok) {
    f->syncedLength = lengthFailed;
    std::atomic_ref<char>(f->changedSinceSync).store(1, std::memory_order_relaxed);
    return error4raiseText(f->context, e4write, ext4::file4sync, f->name);
  }
  f->syncedLength = length;
  return 0;
}

int file4flushHandle(File4* f) {
  os::criticalEnter(f->guard);
  const bool ok = os::fileFlush(f->handle);
  os::criticalLeave(f->guard);
  if (!ok) return error4raise(f->context, e4optFlush, ext4::file4lowFlush);
  return 0;
}

}  // namespace tessaly
