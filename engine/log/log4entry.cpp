// Entries of the log file: building one, appending it at the end of the
// file, and reading entries back from a known end; the log's lock bytes.
#include "log/log4entry.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

#include "context/code4.h"
#include "context/error4.h"
#include "file/file4.h"
#include "file/lock4.h"
#include "log/log4.h"
#include "platform/platform.h"

namespace tessaly {
namespace {

// The first comparison must come before the subtraction, which is unsigned and would wrap for a
// position below lockBase. The map has 252 * 8 = 2016 bits, so offsets 0 to 2015 from lockBase can
// be recorded.
bool tracked(std::uint64_t position) {
  return position >= logfmt::lockBase && position - logfmt::lockBase < sizeof(Log4::heldLocks) * 8;
}

// Offset 10 from lockBase, for example, lands in heldLocks[1] with mask 4. Positions outside the
// map are ignored.
void markHeld(Log4& log, std::uint64_t position, bool held) {
  if (!tracked(position)) return;
  const std::uint64_t bit = position - logfmt::lockBase;
  const auto mask = static_cast<unsigned char>(1u << (bit % 8));
  if (held) {
    log.heldLocks[bit / 8] |= mask;
  } else {
    log.heldLocks[bit / 8] &= static_cast<unsigned char>(~mask);
  }
}

// Wider than log4transactionPending: entries written while rolling back also carry the
// transaction's number.
bool inTransaction(const Log4& log) {
  return log.status == log4transaction || log.status == log4committing || log.status == log4rollingBack;
}

}  // namespace

int log4lock(Code4* c4, std::uint64_t position, std::uint64_t length, bool wait) {
  Log4& log = *c4->trans.log;
  assert(log.file != nullptr);
  const int tries = c4->lockTries;
  // The number of tries belongs to the context, so it is changed for this one call and put back
  // whatever the result.
  c4->lockTries = wait ? -1 : 1;
  const int rc = file4lock(log.file, position, length);
  c4->lockTries = tries;
  // Only single bytes are remembered. Whoever locks a longer range must unlock it with the same
  // length, since log4unlockAll does not know of it.
  if (rc == 0 && length == 1) markHeld(log, position, true);
  return rc;
}

int log4unlock(Code4* c4, std::uint64_t position, std::uint64_t length) {
  Log4& log = *c4->trans.log;
  assert(log.file != nullptr);
  const int rc = file4unlock(log.file, position, length);
  // A failed unlock leaves the bit set, so log4holds still reports the byte as held.
  if (rc == 0 && length == 1) markHeld(log, position, false);
  return rc;
}

bool log4holds(const Code4* c4, std::uint64_t position) {
  if (!tracked(position)) return false;
  const std::uint64_t bit = position - logfmt::lockBase;
  return (c4->trans.log->heldLocks[bit / 8] & (1u << (bit % 8))) != 0;
}

void log4unlockAll(Code4* c4) {
  Log4& log = *c4->trans.log;
  for (std::size_t bit = 0; bit < sizeof log.heldLocks * 8; bit++) {
    if (log.heldLocks[bit / 8] & (1u << (bit % 8))) log4unlock(c4, logfmt::lockBase + bit, 1);
  }
  // Bits still set here belong to unlocks that failed; clearing them makes log4holds answer false
  // from now on.
  std::memset(log.heldLocks, 0, sizeof log.heldLocks);
}

int log4entryStart(Code4* c4, int type, std::uint32_t dataLen, long id1, long id2) {
  Log4& log = *c4->trans.log;
  assert(log.isOpen && log.file != nullptr);
  // Checked before the addition, so that the total below cannot wrap round 32 bits to a small
  // buffer size.
  if (dataLen > 0xFFFFFFFFu - logfmt::overhead) return error4raise(c4, e4logAppend, ext4::log4entry);
  const std::uint32_t needed = dataLen + logfmt::overhead;
  if (c4->trans.log->bufferLen < needed) {
    // The result is kept apart until it is known to be good: on failure the log still owns its old
    // buffer, with bufferLen still true for it.
    void* grown = std::realloc(c4->trans.log->buffer, needed);
    if (grown == nullptr) return error4raise(c4, e4memory, ext4::log4entry);
    c4->trans.log->buffer = static_cast<char*>(grown);
    c4->trans.log->bufferLen = needed;
  }
  log.entryType = type;
  log.entryDataLen = dataLen;
  log.entryFill = 0;
  log.entryId1 = id1;
  log.entryId2 = id2;
  return 0;
}

void log4entryAppend(Code4* c4, const void* bytes, std::uint32_t length) {
  Log4& log = *c4->trans.log;
  assert(log.entryFill + length <= log.entryDataLen);
  // The length field's place at the front is skipped; log4entryWrite fills it. A zero length may
  // come with a null pointer, as for an empty memo value, and must not reach memcpy.
  if (length > 0) std::memcpy(c4->trans.log->buffer + logfmt::lengthSize + log.entryFill, bytes, length);
  log.entryFill += length;
}

// Lays the entry out as length field, data, header. With the header last, log4entryBefore can find
// an entry from its end alone.
int log4entryWrite(Code4* c4, int flush) {
  Log4& log = *c4->trans.log;
  assert(log.isOpen && log.file != nullptr);
  assert(log.entryFill == log.entryDataLen);
  const std::uint32_t total = log.entryDataLen + logfmt::overhead;
  auto* buffer = reinterpret_cast<unsigned char*>(c4->trans.log->buffer);
  store32le(buffer, total);

  log.clock = os::timeSeconds();
  logfmt::Header h{};
  // The start and rollback entries carry the number whatever the status is; other entries outside
  // a transaction get 0.
  const bool numbered =
      log.entryType == logfmt::tranStart || log.entryType == logfmt::tranRollback || inTransaction(log);
  h.transaction = numbered ? static_cast<std::uint32_t>(log.transactionNumber) : 0;
  h.client = static_cast<std::uint32_t>(log.clientNumber);
  h.id1 = static_cast<std::uint32_t>(log.entryId1);
  h.id2 = static_cast<std::uint32_t>(log.entryId2);
  h.type = static_cast<std::uint16_t>(log.entryType);
  h.dataLen = log.entryDataLen;
  h.time = static_cast<std::uint32_t>(log.clock + logfmt::timeOffset);
  logfmt::encodeHeader(h, buffer + logfmt::lengthSize + log.entryDataLen);

  // Inside a transaction the append byte is held throughout and the end of
  // the file is known; otherwise it is taken for this one entry.
  const bool lockedHere = !log4holds(c4, logfmt::lockAppend);
  if (lockedHere) {
    const int rc = log4lock(c4, logfmt::lockAppend, 1, true);
    if (rc != 0) return rc < 0 ? rc : error4raise(c4, e4logAppend, ext4::log4entry);
    // Other processes may have appended since this one last wrote, so the end is measured again,
    // and only once the lock is held.
    const std::uint64_t length = file4len(log.file);
    if (lengthIsFailed(length)) {
      log4unlock(c4, logfmt::lockAppend, 1);
      return -1;
    }
    log.writePosition = length;
  }
  int rc = file4write(log.file, log.writePosition, buffer, total);
  if (rc == 0) {
    // Moved only after a successful write, so within a transaction the next entry goes over
    // whatever a failed one left.
    log.writePosition += total;
    log.entriesUnflushed = 1;
    if (flush) {
      rc = file4flush(log.file);
      // If the flush fails the mark stays set, and log4flushPending will try again.
      if (rc == 0) log.entriesUnflushed = 0;
    }
  }
  if (lockedHere) log4unlock(c4, logfmt::lockAppend, 1);
  if (rc != 0) {
    // The file layer has reported the failure; the caller sees it as a
    // failure to append to the log.
    if (c4->currentError >= 0) return error4raiseText(c4, e4logAppend, ext4::log4entry, log.file->name);
    error4set(c4, e4logAppend);
    return e4logAppend;
  }
  return 0;
}

bool log4entryBefore(Code4* c4, std::uint64_t end, LogEntryAt* out) {
  File4* f = c4->trans.log->file;
  if (end < logfmt::overhead) return false;
  unsigned char head[logfmt::headerSize];
  if (file4read(f, end - logfmt::headerSize, head, sizeof head) != sizeof head) return false;
  const logfmt::Header h = logfmt::decodeHeader(head);
  // Keeps the subtraction below from wrapping when the bytes are not a real header.
  if (h.dataLen > end - logfmt::overhead) return false;
  // With end 500 and dataLen 100, start is 400 less the overhead. Passing that start as the next
  // end reads the entry before.
  const std::uint64_t start = end - logfmt::overhead - h.dataLen;
  unsigned char length[logfmt::lengthSize];
  if (file4read(f, start, length, sizeof length) != sizeof length) return false;
  // The length in front must agree with the header behind; out is filled only after this last
  // check.
  if (load32le(length) != h.dataLen + logfmt::overhead) return false;
  out->header = h;
  out->start = start;
  out->data = start + logfmt::lengthSize;
  return true;
}

}  // namespace tessaly
