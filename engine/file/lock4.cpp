#include "file/lock4.h"

#include "context/code4.h"
#include "context/error4.h"
#include "context/util4.h"
#include "file/file4.h"
#include "platform/platform.h"
#include "table/data4.h"

namespace tessaly {
namespace {

constexpr std::uint64_t withBase(int base, std::uint32_t low) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(base)) << 32) | low;
}

bool foxLayout(const Data4file* d) {
  return d->header[dbf::offVersion] == dbf::versionVfp || (d->flags & dbf::flagProduction) != 0;
}

}  // namespace

LockRange lock4record(const Data4file* d, long n) {
  const int base = d->c4->lockOffsetBase;
  if (base != 0) return {withBase(base, static_cast<std::uint32_t>(n)), 1};
  if (foxLayout(d)) return {0x7FFFFFFEull - static_cast<std::uint64_t>(n), 1};
  const std::uint64_t recordPosition =
      static_cast<std::uint64_t>(n - 1) * d->recWidth + static_cast<std::uint64_t>(d->headerLen);
  return {0x40000000ull + recordPosition, 1};
}

LockRange lock4append(const Data4file* d) {
  const int base = d->c4->lockOffsetBase;
  if (base != 0) return {withBase(base, 0), 1};
  return {foxLayout(d) ? 0x7FFFFFFEull : 0x40000000ull, 1};
}

LockRange lock4file(const Data4file* d) {
  const int base = d->c4->lockOffsetBase;
  if (base != 0) return {withBase(base, 0), 0xFFFFFFFFull};
  return {0x40000000ull, 0x3FFFFFFFull};
}

LockRange lock4index(int base) { return {withBase(base, 0x7FFFFFFEu), 1}; }
LockRange lock4memo(int base) { return {withBase(base, 0x40000000u), 1}; }

int file4lock(File4* f, std::uint64_t position, std::uint64_t length) {
  if (f == nullptr) return error4raise(nullptr, e4parmNull, 90069);
  if (low32(length) == 0) return 0;
  if (f->shareMode != 0) return 0;
  if (f->handle == os::invalidHandle) return error4raise(nullptr, e4parm, 80015);
  Code4* c4 = f->context;
  if (c4->currentError < 0) return -1;
  int attemptsLeft = c4->lockTries == 0 ? 1 : c4->lockTries;
  for (;;) {
    const os::LockResult r = os::lockRange(f->handle, position, length);
    if (r == os::LockResult::ok) return 0;
    if (r == os::LockResult::failed) return error4raiseText(c4, e4lock, 90069, f->name);
    if (attemptsLeft == 1) return r4lockedElsewhere;
    if (attemptsLeft > 1) attemptsLeft--;
    u4sleepHundredths(c4->lockWaitTime);
  }
}

int file4unlock(File4* f, std::uint64_t position, std::uint64_t length) {
  if (f == nullptr) return error4raise(nullptr, e4parmNull, 90070);
  if (low32(length) == 0) return 0;
  if (f->shareMode != 0) return 0;
  if (f->cacheWriteAllowed) f->cacheWritesHeld = 0;
  if (!os::unlockRange(f->handle, position, length)) return error4raiseText(f->context, e4unlock, 90070, f->name);
  return 0;
}

}  // namespace tessaly
