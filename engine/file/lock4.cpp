/*
 * Turns a lock offset base into 64-bit byte positions and takes or releases byte ranges through
 * the platform layer. Locking retries while another holder is in the way; unlocking makes a single
 * attempt. Both return 0 without a system call for files whose share mode is non-zero, so callers
 * can pair them unconditionally.
 */
#include "file/lock4.h"

#include "context/code4.h"
#include "context/error4.h"
#include "context/util4.h"
#include "file/file4.h"
#include "platform/platform.h"

namespace tessaly {

// The 64-bit position of a lock with a non-zero base: the base is the high half.
std::uint64_t lock4withBase(int base, std::uint32_t low) {
  // Base 1 with low 0x40000000 gives 0x140000000.
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(base)) << 32) | low;
}

LockRange lock4index(int base) { return {lock4withBase(base, 0x7FFFFFFEu), 1}; }
LockRange lock4memo(int base) { return {lock4withBase(base, 0x40000000u), 1}; }

int file4lock(File4* f, std::uint64_t position, std::uint64_t length) {
  if (f == nullptr) return error4raise(nullptr, e4parmNull, ext4::file4lock);
  if (low32(length) == 0) return 0;
  if (f->shareMode != 0) return 0;
  if (f->handle == os::invalidHandle) return error4raise(nullptr, e4parm, ext4::lockNotOpen);
  Code4* c4 = f->context;
  if (c4->currentError < 0) return -1;
  // Zero means one attempt, and 3 means three attempts with two sleeps between them. A negative
  // count never reaches 1, so it waits until the lock is granted or fails.
  int attemptsLeft = c4->lockTries == 0 ? 1 : c4->lockTries;
  for (;;) {
    const os::LockResult r = os::lockRange(f->handle, position, length);
    if (r == os::LockResult::ok) return 0;
    if (r == os::LockResult::failed) return error4raiseText(c4, e4lock, ext4::file4lock, f->name);
    if (attemptsLeft == 1) return r4lockedElsewhere;
    if (attemptsLeft > 1) attemptsLeft--;
    u4sleepHundredths(c4->lockWaitTime);
  }
}

// Unlike file4lock, does not stop on an error already in the context, so locks can still be
// released after a failure.
int file4unlock(File4* f, std::uint64_t position, std::uint64_t length) {
  if (f == nullptr) return error4raise(nullptr, e4parmNull, ext4::file4unlock);
  if (low32(length) == 0) return 0;
  if (f->shareMode != 0) return 0;
  if (f->cacheWriteAllowed) f->cacheWritesHeld = 0;
  if (!os::unlockRange(f->handle, position, length)) {
    return error4raiseText(f->context, e4unlock, ext4::file4unlock, f->name);
  }
  return 0;
}

}  // namespace tessaly
