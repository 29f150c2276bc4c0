// Files and byte-range locks on POSIX.
//
// Locks are open-file-description locks (F_OFD_SETLK): they belong to the
// open file description, not to the process, so closing some other
// descriptor of the same file never drops them (classic record locks would).
// Share modes are also kept with a whole-file flock(), which belongs to the
// open file description as well.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/fault.h"
#include "platform/platform.h"

namespace tessaly::os {

std::atomic<FaultInjector*> faultInjector{nullptr};
static_assert(maxPath == PATH_MAX, "maxPath must be the system's PATH_MAX");

namespace {

thread_local Fail tlsLastFail = Fail::none;
// What lastFailText says: the errno behind the last failure, or a text of
// ours (a refused side file) when that is set.
thread_local int tlsLastErrno = 0;
thread_local const char* tlsFailText = nullptr;

Fail mapErrno(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
    case EISDIR:
    case ENAMETOOLONG:
      return Fail::notFound;
    case EMFILE:
    case ENFILE:
      return Fail::tooManyFiles;
    case EACCES:
    case EPERM:
    case EROFS:
    case ETXTBSY:
    case EAGAIN:
      return Fail::denied;
    case ENOSPC:
    case EDQUOT:
      return Fail::diskFull;
    default:
      return Fail::other;
  }
}

Fail setFail(Fail f) {
  tlsLastFail = f;
  tlsFailText = nullptr;
  tlsLastErrno = 0;
  return f;
}

// The condition of a failed call, with the system's words for it kept.
Fail setErrnoFail(int e) {
  setFail(mapErrno(e));
  tlsLastErrno = e;
  return tlsLastFail;
}

Fail setUnsafe(const char* why) {
  setFail(Fail::unsafe);
  tlsFailText = why;
  return Fail::unsafe;
}

bool sameIgnoringCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    if (upper(static_cast<unsigned char>(*a)) != upper(static_cast<unsigned char>(*b))) return false;
    if (*a == '\0') return true;
  }
}

// Finds the name under which an existing file is stored: the exact name when
// it exists, otherwise the (alphabetically first) entry of its directory that
// matches without regard to case. Empty when there is none.
std::string resolveExisting(const char* name) {
  struct stat st;
  if (::stat(name, &st) == 0) return name;
  if (errno != ENOENT) return {};
  const char* slash = std::strrchr(name, '/');
  std::string dir = slash == nullptr ? std::string(".") : std::string(name, slash == name ? 1 : slash - name);
  const char* base = slash == nullptr ? name : slash + 1;
  if (*base == '\0') return {};
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return {};
  std::string best;
  while (struct dirent* entry = ::readdir(d)) {
    if (sameIgnoringCase(entry->d_name, base) && (best.empty() || std::strcmp(entry->d_name, best.c_str()) < 0)) {
      best = entry->d_name;
    }
  }
  ::closedir(d);
  if (best.empty()) return {};
  if (slash == nullptr) return best;
  return std::string(name, slash - name + 1) + best;
}

std::string resolveOrSame(const char* name) {
  std::string found = resolveExisting(name);
  return found.empty() ? std::string(name) : found;
}

// A read lock on the share byte for mode 0, a write lock otherwise. A
// description opened for reading only cannot hold a write lock; it gets the
// read lock, the strongest it can have.
bool setShareLock(int fd, int shareMode, bool writable) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = (shareMode == 0 || !writable) ? F_RDLCK : F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(shareLockByte);
  fl.l_len = 1;
  int r;
  do {
    r = ::fcntl(fd, F_OFD_SETLK, &fl);
  } while (r != 0 && errno == EINTR);
  return r == 0;
}

// Descriptors 0 to 2 are the standard streams: a file opened on one of them
// would receive whatever the program prints. Such a descriptor is moved above
// 2 and its slot is filled with /dev/null, so no later open lands there.
int keepAboveStandard(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int e = errno;
  const int nul = ::open("/dev/null", O_RDWR);
  if (nul >= 0) {
    // nul took the lowest free slot; above 2 it is only a source for dup2,
    // below it fills another standard slot and stays.
    ::dup2(nul, fd);
    if (nul > 2) ::close(nul);
  } else {
    ::close(fd);
  }
  errno = e;
  return high;
}

// flock() on the whole file, as other xBase programs on Linux keep share
// modes: shared for mode 0, exclusive for modes 1 and 2. Never waits.
bool setShareFlock(int fd, int shareMode) {
  int r;
  do {
    r = ::flock(fd, (shareMode == 0 ? LOCK_SH : LOCK_EX) | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  return r == 0;
}

// Both share locks must be had at once; either held elsewhere in a
// conflicting mode is a sharing conflict. The descriptor stays open.
Fail takeShareLocks(int fd, int shareMode, bool writable) {
  if (setShareFlock(fd, shareMode) && setShareLock(fd, shareMode, writable)) return setFail(Fail::none);
  const int e = errno;
  if (e == EAGAIN || e == EWOULDBLOCK || e == EACCES) {
    setErrnoFail(EAGAIN);
    tlsFailText = "in use by another program";
    return Fail::denied;
  }
  return setErrnoFail(e);
}

int openRetrying(const std::string& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  return keepAboveStandard(fd);
}

Fail openCommon(const std::string& path, int flags, int shareMode, bool writable, bool truncate, FileHandle* out) {
  *out = invalidHandle;
  int fd = -1;
  // Write locks (on the share byte in modes 1 and 2, on record bytes in
  // mode 0) can only be held by a description open for writing. An open for
  // reading uses one when the file lets us; the engine refuses the writes.
  if (!writable) {
    fd = openRetrying(path, (flags & ~O_ACCMODE) | O_RDWR);
    if (fd >= 0) writable = true;
  }
  if (fd < 0) fd = openRetrying(path, flags);
  if (fd < 0) return setErrnoFail(errno);
  struct stat st;
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return setFail(Fail::notFound);
  }
  if (takeShareLocks(fd, shareMode, writable) != Fail::none) {
    ::close(fd);
    return tlsLastFail;
  }
  // A file already empty is left alone: on ext4, cutting a file to nothing
  // marks it to have its pages written out when it is closed, which would
  // make every new image and temporary file cost a flush.
  if (truncate && (::fstat(fd, &st) != 0 || st.st_size != 0)) {
    if (faultAt(FaultOp::truncate, fd)) {
      ::close(fd);
      return setFail(Fail::diskFull);
    }
    int r;
    do {
      r = ::ftruncate(fd, 0);
    } while (r != 0 && errno == EINTR);
    faultDone(FaultOp::truncate, fd, 0, 0, r == 0);
    if (r != 0) {
      int e = errno;
      ::close(fd);
      return setErrnoFail(e);
    }
  }
  *out = fd;
  faultOpened(fd, path.c_str());
  return setFail(Fail::none);
}

}  // namespace

Fail lastFail() { return tlsLastFail; }

const char* lastFailText() {
  if (tlsFailText != nullptr) return tlsFailText;
  if (tlsLastErrno == 0) return "";
  thread_local char text[128];
  // The GNU strerror_r returns its text, which may not be the buffer.
  return ::strerror_r(tlsLastErrno, text, sizeof text);
}

Fail fileOpen(const char* name, bool readWrite, int shareMode, bool writeThrough, FileHandle* out) {
  std::string path = resolveOrSame(name);
  int flags = readWrite ? O_RDWR : O_RDONLY;
  if (writeThrough) flags |= O_DSYNC;
  return openCommon(path, flags, shareMode, readWrite, false, out);
}

Fail fileCreate(const char* name, bool newOnly, int shareMode, bool writeThrough, FileHandle* out) {
  // A link in the name's last part is never followed: whoever planted it
  // would choose the file that gets created or cut.
  int flags = O_RDWR | O_CREAT | O_NOFOLLOW;
  if (writeThrough) flags |= O_DSYNC;
  if (newOnly) {
    if (fileExists(name)) {
      *out = invalidHandle;
      return setFail(Fail::other);
    }
    return openCommon(name, flags | O_EXCL, shareMode, true, false, out);
  }
  // Truncate only once the share lock is held, so a file in use elsewhere is
  // never cut.
  return openCommon(resolveOrSame(name), flags, shareMode, true, true, out);
}

bool fileInUse(const char* name) {
  std::string path = resolveExisting(name);
  if (path.empty()) return false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == EACCES || errno == EPERM;
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(shareLockByte);
  fl.l_len = 1;
  int r;
  do {
    r = ::fcntl(fd, F_OFD_GETLK, &fl);
  } while (r != 0 && errno == EINTR);
  bool inUse = r != 0 || fl.l_type != F_UNLCK;
  // A whole-file flock() of another open shows as a failed exclusive try;
  // a successful try is dropped again by the close below.
  if (!inUse) {
    do {
      r = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    inUse = r != 0;
  }
  ::close(fd);
  return inUse;
}

std::int64_t fileRead(FileHandle h, std::uint64_t position, void* buffer, std::uint32_t length) {
  if (faultAt(FaultOp::read, h)) {
    setFail(Fail::other);
    return -1;
  }
  auto* p = static_cast<char*>(buffer);
  std::uint32_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(h, p + done, length - done, static_cast<off_t>(position + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      setErrnoFail(errno);
      return -1;
    }
    if (n == 0) break;
    done += static_cast<std::uint32_t>(n);
  }
  faultAfterRead(h);
  return done;
}

std::int64_t fileWrite(FileHandle h, std::uint64_t position, const void* buffer, std::uint32_t length) {
  if (faultAt(FaultOp::write, h)) {
    setFail(Fail::diskFull);
    return -1;
  }
  const auto* p = static_cast<const char*>(buffer);
  std::uint32_t done = 0;
  while (done < length) {
    ssize_t n = ::pwrite(h, p + done, length - done, static_cast<off_t>(position + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      faultDone(FaultOp::write, h, position, done, false);
      setErrnoFail(e);
      return -1;
    }
    if (n == 0) {
      faultDone(FaultOp::write, h, position, done, false);
      setFail(Fail::diskFull);
      return done;
    }
    done += static_cast<std::uint32_t>(n);
  }
  faultDone(FaultOp::write, h, position, done, true);
  return done;
}

std::int64_t fileSize(FileHandle h) {
  struct stat st;
  if (::fstat(h, &st) != 0) {
    setErrnoFail(errno);
    return -1;
  }
  return st.st_size;
}

std::int64_t fileAccessTime(FileHandle h) {
  struct stat st;
  if (::fstat(h, &st) != 0) {
    setErrnoFail(errno);
    return -1;
  }
  return static_cast<std::int64_t>(st.st_atime);
}

bool fileSetSize(FileHandle h, std::uint64_t length) {
  if (length > static_cast<std::uint64_t>(LLONG_MAX)) return false;
  if (faultAt(FaultOp::truncate, h)) {
    setFail(Fail::diskFull);
    return false;
  }
  int r;
  do {
    r = ::ftruncate(h, static_cast<off_t>(length));
  } while (r != 0 && errno == EINTR);
  if (r != 0) setErrnoFail(errno);
  faultDone(FaultOp::truncate, h, 0, length, r == 0);
  return r == 0;
}

bool fileSync(FileHandle h, bool dataOnly) {
  if (faultAt(FaultOp::sync, h)) {
    setFail(Fail::other);
    return false;
  }
  // An interrupted call is made again: it reported nothing about the data.
  // Any other failure is final (the system may have dropped the pages).
  int r;
  do {
    r = dataOnly ? ::fdatasync(h) : ::fsync(h);
  } while (r != 0 && errno == EINTR);
  const bool ok = r == 0 || errno == EINVAL;  // EINVAL: a file that cannot be synced
  if (!ok) setErrnoFail(errno);
  faultDone(FaultOp::sync, h, 0, 0, ok);
  return ok;
}

void fileStartWriteBack(FileHandle h) {
#if defined(__linux__)
  // Length 0: from the position to the end of the file. Pages already on
  // their way are not waited for.
  ::sync_file_range(h, 0, 0, SYNC_FILE_RANGE_WRITE);
#else
  (void)h;
#endif
}

bool directorySync(const char* fileName) {
  if (faultAt(FaultOp::sync)) {
    setFail(Fail::other);
    return false;
  }
  const char* slash = std::strrchr(fileName, '/');
  const std::string dir = slash == nullptr ? std::string(".") : std::string(fileName, slash == fileName ? 1 : slash - fileName);
  int fd;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    setErrnoFail(errno);
    return false;
  }
  fd = keepAboveStandard(fd);
  int r;
  do {
    r = ::fsync(fd);
  } while (r != 0 && errno == EINTR);
  const int e = errno;
  ::close(fd);
  // Some file systems cannot sync a directory (EINVAL): their entries are
  // written with the files.
  const bool ok = r == 0 || e == EINVAL;
  if (!ok) {
    setErrnoFail(e);
    return false;
  }
  faultDirectorySynced(fileName);
  return true;
}

bool fileFlush(FileHandle h) {
  if (faultAt(FaultOp::flush, h)) {
    setFail(Fail::other);
    return false;
  }
  int r;
  do {
    r = ::fsync(h);
  } while (r != 0 && errno == EINTR);
  // Files on systems without fsync support (EINVAL) have nothing to flush.
  const bool ok = r == 0 || errno == EINVAL;
  faultDone(FaultOp::flush, h, 0, 0, ok);
  return ok;
}

bool fileClose(FileHandle h) {
  // After EINTR the descriptor is released on Linux; do not close it twice.
  return ::close(h) == 0 || errno == EINTR;
}

void standardStreamsOpen() {
  for (int fd = 0; fd <= 2; fd++) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free slot is this one, since the lower ones are open now.
    const int nul = ::open("/dev/null", O_RDWR);
    if (nul >= 0 && nul != fd) ::close(nul);
  }
}

bool fileRemove(const char* name) {
  std::string path = resolveOrSame(name);
  faultRemoving(path.c_str());
  return ::unlink(path.c_str()) == 0;
}

bool fileExists(const char* name) { return !resolveExisting(name).empty(); }

bool fileIsReadOnly(const char* name) {
  std::string path = resolveExisting(name);
  if (path.empty()) return false;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

LockResult lockRange(FileHandle h, std::uint64_t position, std::uint64_t length) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(position);
  fl.l_len = static_cast<off_t>(length);
  for (;;) {
    if (::fcntl(h, F_OFD_SETLK, &fl) == 0) return LockResult::ok;
    if (errno == EINTR) continue;
    if (errno == EBADF && fl.l_type == F_WRLCK) {
      // A descriptor opened for reading only can hold read locks only.
      fl.l_type = F_RDLCK;
      continue;
    }
    if (errno == EAGAIN || errno == EACCES) return LockResult::heldElsewhere;
    setErrnoFail(errno);
    return LockResult::failed;
  }
}

bool unlockRange(FileHandle h, std::uint64_t position, std::uint64_t length) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(position);
  fl.l_len = static_cast<off_t>(length);
  int r;
  do {
    r = ::fcntl(h, F_OFD_SETLK, &fl);
  } while (r != 0 && errno == EINTR);
  return r == 0;
}


// ---- side files ------------------------------------------------------------

struct Directory {
  int fd;
  std::string path;  // for the fault injector: the directory's own path
};

namespace {

// The name a directory sync reports to the fault injector: a path whose
// directory is `d`.
std::string insideOf(const Directory* d) { return d->path == "/" ? std::string("/.") : d->path + "/."; }

int openDirectoryRetrying(const char* path) {
  int fd;
  do {
    fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return keepAboveStandard(fd);
}

}  // namespace

Directory* directoryOfFile(FileHandle h, const char* name, char* realPath, std::size_t size) {
  struct stat file;
  if (::fstat(h, &file) != 0) {
    setErrnoFail(errno);
    return nullptr;
  }
  // The system's own record of the path the descriptor reached, links
  // resolved; else the name with its links resolved now. Either is taken
  // only if its directory holds this very file under that name.
  auto tryPath = [&](const std::string& path) -> Directory* {
    const std::size_t slash = path.rfind('/');
    if (path.empty() || path[0] != '/' || slash + 1 == path.size() || path.size() >= size) return nullptr;
    const std::string dir = slash == 0 ? std::string("/") : path.substr(0, slash);
    const int fd = openDirectoryRetrying(dir.c_str());
    if (fd < 0) return nullptr;
    struct stat entry;
    if (::fstatat(fd, path.c_str() + slash + 1, &entry, AT_SYMLINK_NOFOLLOW) != 0 || entry.st_dev != file.st_dev ||
        entry.st_ino != file.st_ino) {
      ::close(fd);
      return nullptr;
    }
    std::memcpy(realPath, path.c_str(), path.size() + 1);
    setFail(Fail::none);
    return new Directory{fd, dir};
  };
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", h);
  std::string buffer(PATH_MAX, '\0');
  const ssize_t n = ::readlink(link, buffer.data(), buffer.size());
  if (n > 0 && static_cast<std::size_t>(n) < buffer.size()) {
    if (Directory* d = tryPath(std::string(buffer.data(), static_cast<std::size_t>(n)))) return d;
  }
  if (char* resolved = ::realpath(resolveOrSame(name).c_str(), nullptr)) {
    const std::string path = resolved;
    std::free(resolved);
    if (Directory* d = tryPath(path)) return d;
  }
  setFail(Fail::notFound);
  return nullptr;
}

Directory* directoryDuplicate(const Directory* d) {
  if (d == nullptr) return nullptr;
  const int fd = keepAboveStandard(::fcntl(d->fd, F_DUPFD_CLOEXEC, 3));
  if (fd < 0) {
    setErrnoFail(errno);
    return nullptr;
  }
  return new Directory{fd, d->path};
}

void directoryClose(Directory* d) {
  if (d == nullptr) return;
  ::close(d->fd);
  delete d;
}

bool directorySyncOpen(const Directory* d) {
  if (faultAt(FaultOp::sync)) {
    setFail(Fail::other);
    return false;
  }
  int r;
  do {
    r = ::fsync(d->fd);
  } while (r != 0 && errno == EINTR);
  // Some file systems cannot sync a directory (EINVAL): their entries are
  // written with the files.
  if (r != 0 && errno != EINVAL) {
    setErrnoFail(errno);
    return false;
  }
  faultDirectorySynced(insideOf(d).c_str());
  return true;
}

Fail fileCreateIn(const Directory* d, const char* base, const char* path, FileHandle like, int shareMode,
                  FileHandle* out) {
  *out = invalidHandle;
  if (d == nullptr) return setFail(Fail::notFound);
  // An entry left under the name goes first (a link is removed, never
  // followed); one planted between this and the create makes it fail.
  if (::unlinkat(d->fd, base, 0) != 0 && errno != ENOENT) return setErrnoFail(errno);
  // The file holds the same data as `like`, so it is no more readable than
  // that file is.
  struct stat model;
  const mode_t mode = ::fstat(like, &model) == 0 ? (model.st_mode & 0666) : 0600;
  int fd;
  do {
    fd = ::openat(d->fd, base, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  fd = keepAboveStandard(fd);
  if (fd < 0) return setErrnoFail(errno);
  // Made by the superuser for another user's table: it belongs to the
  // table's owner, so that a run as that user may finish it.
  if (::geteuid() == 0 && ::fstat(like, &model) == 0 && ::fchown(fd, model.st_uid, model.st_gid) != 0) {
    // Ownership is a convenience: the file is usable by its maker either way.
  }
  if (takeShareLocks(fd, shareMode, true) != Fail::none) {
    const Fail f = tlsLastFail;
    ::unlinkat(d->fd, base, 0);
    ::close(fd);
    return setFail(f);
  }
  *out = fd;
  faultOpened(fd, path);
  return setFail(Fail::none);
}

bool fileFindIn(const Directory* d, const char* base, char* found, std::size_t size) {
  if (d == nullptr || *base == '\0') return false;
  struct stat st;
  std::string best;
  if (::fstatat(d->fd, base, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    best = base;
  } else if (errno == ENOENT) {
    const int fd = ::fcntl(d->fd, F_DUPFD_CLOEXEC, 3);
    DIR* listing = fd < 0 ? nullptr : ::fdopendir(fd);
    if (listing == nullptr) {
      if (fd >= 0) ::close(fd);
      return false;
    }
    ::rewinddir(listing);
    while (struct dirent* entry = ::readdir(listing)) {
      if (sameIgnoringCase(entry->d_name, base) && (best.empty() || std::strcmp(entry->d_name, best.c_str()) < 0)) {
        best = entry->d_name;
      }
    }
    ::closedir(listing);
  }
  if (best.empty() || best.size() >= size) return false;
  std::memcpy(found, best.c_str(), best.size() + 1);
  return true;
}

Fail fileOpenIn(const Directory* d, const char* base, const char* path, FileHandle owner, int shareMode,
                FileHandle* out) {
  *out = invalidHandle;
  if (d == nullptr) return setFail(Fail::notFound);
  // Non-blocking, so that a FIFO planted under the name cannot hold the
  // open; the file is then checked before anything is read from it.
  int fd;
  do {
    fd = ::openat(d->fd, base, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  fd = keepAboveStandard(fd);
  if (fd < 0) {
    if (errno == ELOOP) return setUnsafe("a symbolic link, not a file of ours");
    if (errno == EISDIR || errno == ENXIO) return setUnsafe("not a regular file");
    return setErrnoFail(errno);
  }
  struct stat st;
  struct stat ownerSt;
  const char* why = nullptr;
  if (::fstat(fd, &st) != 0 || ::fstat(owner, &ownerSt) != 0) {
    const int e = errno;
    ::close(fd);
    return setErrnoFail(e);
  }
  if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
  } else if (st.st_nlink != 1) {
    why = "a file with other links";
  } else if (st.st_uid != ownerSt.st_uid && st.st_uid != ::geteuid()) {
    why = "owned by another user";
  }
  if (why != nullptr) {
    ::close(fd);
    return setUnsafe(why);
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  if (takeShareLocks(fd, shareMode, true) != Fail::none) {
    const Fail f = tlsLastFail;
    ::close(fd);
    return setFail(f);
  }
  *out = fd;
  faultOpened(fd, path);
  return setFail(Fail::none);
}

bool fileRemoveIn(const Directory* d, const char* base, const char* path) {
  if (d == nullptr) return false;
  faultRemoving(path);
  if (::unlinkat(d->fd, base, 0) == 0) return true;
  setErrnoFail(errno);
  return false;
}

// ---- temporary files ---------------------------------------------------------

std::uint32_t randomNumber() {
  std::uint32_t value = 0;
  if (::getrandom(&value, sizeof value, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof value)) return value;
  // Without the system's source (early boot): the clock and the process.
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::uint32_t>(now.tv_nsec) * 2654435761u ^ static_cast<std::uint32_t>(::getpid());
}

Fail fileCreateTemporary(const char* directory, char* shownName, std::size_t size, FileHandle* out) {
  *out = invalidHandle;
  const bool named = directory != nullptr && *directory != '\0';
  const std::string dir = named ? std::string(directory) : std::string(".");
  const std::string prefix = !named ? std::string() : dir.back() == '/' ? dir : dir + "/";
  auto nameOf = [&](std::uint32_t digits) {
    char tail[16];
    std::snprintf(tail, sizeof tail, "TEMP%04u.TMP", static_cast<unsigned>(digits % 10000));
    return prefix + tail;
  };
  auto give = [&](int fd, const std::string& shown) {
    std::snprintf(shownName, size, "%s", shown.c_str());
    *out = fd;
    faultOpened(fd, shownName);
    return setFail(Fail::none);
  };
  int fd;
#ifdef O_TMPFILE
  // A file without a name: nobody else can open it, and a kill leaves
  // nothing behind.
  do {
    fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  fd = keepAboveStandard(fd);
  if (fd >= 0) return give(fd, nameOf(randomNumber()));
  // Only a file system without anonymous files goes on to a named one.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return setErrnoFail(errno);
#endif
  // A random name, made exclusively and never through a link, unlinked at
  // once; a name taken (by chance or by someone) is passed over.
  for (int attempt = 0; attempt < 100; attempt++) {
    const std::string name = nameOf(randomNumber());
    do {
      fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    fd = keepAboveStandard(fd);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return setErrnoFail(errno);
    }
    ::unlink(name.c_str());
    return give(fd, name);
  }
  return setErrnoFail(EEXIST);
}

}  // namespace tessaly::os
