// Opening and closing the log: the check that a log nobody else uses was
// closed cleanly, the client numbers, the user entries and the entry that
// marks the log closed by its last user.
#include <cassert>
#include <cstdlib>
#include <cstring>

#include "context/code4.h"
#include "context/error4.h"
#include "context/mem4.h"
#include "context/util4.h"
#include "file/file4.h"
#include "file/name4.h"
#include "log/log4.h"
#include "log/log4entry.h"
#include "platform/platform.h"
#include "record/data4.h"

namespace tessaly {
namespace {

constexpr int fileReady = 10;

// Whether another process holds one of the client bytes.
// 1 yes, 0 no, or a negative error.
int othersUseLog(Code4* c4) {
  const int rc = log4lock(c4, logfmt::lockClients, logfmt::lockClientCount, false);
  if (rc == r4lockedElsewhere) return 1;
  if (rc < 0) return rc;
  log4unlock(c4, logfmt::lockClients, logfmt::lockClientCount);
  return 0;
}

// A log used by nobody else must have been closed by its last user: it
// holds at least two entries, does not start with the mark of a backed-up
// log, and ends with the closing entry.
int checkClosedCleanly(Code4* c4) {
  File4* f = c4->trans.log->file;
  const std::uint64_t length = file4len(f);
  if (lengthIsFailed(length)) return -1;
  if (length >= logfmt::overhead && length < 2 * logfmt::overhead) {
    return error4raiseText(c4, e4trans, ext4::logNotClosed, f->name);
  }
  unsigned char first[logfmt::lengthSize + logfmt::headerSize];
  if (file4read(f, 0, first, sizeof first) != sizeof first || load32le(first) != logfmt::overhead) {
    if (c4->currentError < 0) return -1;
    return error4raiseText(c4, e4read, ext4::logCheck, f->name);
  }
  if (logfmt::decodeHeader(first + logfmt::lengthSize).type == logfmt::backedUp) {
    return error4raiseText(c4, e4trans, ext4::logBackedUp, f->name);
  }
  LogEntryAt last;
  if (!log4entryBefore(c4, length, &last) || last.header.dataLen != 0 || last.header.type != logfmt::logClosed) {
    if (c4->currentError < 0) return -1;
    return error4raiseText(c4, e4trans, ext4::logNotClosed, f->name);
  }
  return 0;
}

// The opening check, one process at a time.
int checkLog(Code4* c4) {
  int rc = log4lock(c4, logfmt::lockCheck, 1, true);
  if (rc != 0) return rc < 0 ? rc : -1;
  rc = othersUseLog(c4);
  if (rc == 0) rc = checkClosedCleanly(c4);
  log4unlock(c4, logfmt::lockCheck, 1);
  return rc < 0 ? rc : 0;
}

int takeClientNumber(Code4* c4) {
  Log4& log = *c4->trans.log;
  for (int n = 0; n < logfmt::maxClients; n++) {
    const int rc = log4lock(c4, logfmt::lockClient0 + static_cast<unsigned>(n), 1, false);
    if (rc == 0) {
      log.clientNumber = n;
      return 0;
    }
    if (rc != r4lockedElsewhere) return rc < 0 ? rc : -1;
  }
  return error4raise(c4, e4max, ext4::logClients);
}

int writeUserEntry(Code4* c4) {
  Log4& log = *c4->trans.log;
  const auto nameLen = static_cast<std::uint16_t>(std::strlen(log.userName));
  int rc = log4entryStart(c4, logfmt::userStart, 4u + nameLen, 0, 0);
  if (rc != 0) return rc;
  unsigned char lead[4] = {0, 0, 0, 0};
  store16le(lead + 2, nameLen);
  log4entryAppend(c4, lead, sizeof lead);
  log4entryAppend(c4, log.userName, nameLen);
  rc = log4entryWrite(c4, 0);
  if (rc == 0) log.userEntryWritten = 1;
  return rc;
}

}  // namespace

bool log4inUse(const Code4* c4) { return c4->trans.log->isOpen != 0; }

bool log4transactionActive(const Code4* c4) {
  return c4->trans.log->isOpen != 0 && c4->trans.log->status == log4transaction;
}

bool log4transactionPending(const Code4* c4) {
  const int status = c4->trans.log->status;
  return c4->trans.log->isOpen != 0 && (status == log4transaction || status == log4committing);
}

int code4logOpen(Code4* c4, const char* fileName, const char* userName) {
  if (c4 == nullptr) return error4raise(nullptr, e4parmNull, ext4::code4logOpen);
  if (c4->currentError < 0) return -1;
  Log4& log = *c4->trans.log;
  if (log.isOpen) return r4logOpen;

  char name[name4size];
  if (u4nameCurrent(name, sizeof name, fileName != nullptr && fileName[0] ? fileName : "C4.LOG") < 0) return -1;
  // A name without an extension needs room for ".LOG".
  char extension[4];
  if (u4nameRetExt(extension, sizeof extension, name) == 0 && std::strlen(name) + 5 > sizeof name)
    return error4raise(nullptr, e4parm, ext4::code4logOpen);
  u4nameExt(name, sizeof name, "log", 0);
  // A missing log is the normal case and no error. One that exists but
  // cannot be opened is reported: running on unlogged would deceive the
  // processes that rely on it.
  if (!os::fileExists(name)) {
    error4set(c4, r4noOpen);
    return r4noOpen;
  }

  log.file = static_cast<File4*>(u4allocErDefault(c4, sizeof(File4)));
  if (log.file == nullptr) return -1;
  const char shareMode = c4->openShareMode;
  const int readOnly = c4->openReadOnly;
  c4->openShareMode = share4denyNone;
  c4->openReadOnly = 0;
  int rc = file4open(log.file, c4, name, 1);
  c4->openShareMode = shareMode;
  c4->openReadOnly = readOnly;
  if (rc != 0) {
    std::free(log.file);
    log.file = nullptr;
    return rc;
  }

  rc = checkLog(c4);
  if (rc == 0) {
    log.isOpen = 1;
    log.status = log4idle;
    log.fileState = fileReady;
    u4ncpy(log.userName, userName != nullptr && userName[0] ? userName : "PUBLIC", sizeof log.userName);
    rc = takeClientNumber(c4);
    if (rc == 0) rc = writeUserEntry(c4);
  }
  if (rc != 0) {
    log4release(c4);
    return -1;
  }
  return 0;
}

int log4close(Code4* c4) {
  if (c4 == nullptr) return error4raise(nullptr, e4parmNull, ext4::log4close);
  Log4& log = *c4->trans.log;
  if (!log.isOpen) return 0;
  // Closing goes on after earlier failures; a new failure is what is left.
  const int standing = c4->currentError;
  c4->currentError = 0;
  const bool idle = log.status == log4idle;
  log.status = log4shuttingDown;
  int rc = 0;
  if (log.userEntryWritten) rc = log4entryStart(c4, logfmt::userStop, 0, 0, 0);
  if (log.userEntryWritten && rc == 0) rc = log4entryWrite(c4, 0);
  if (idle) {
    log4unlock(c4, logfmt::lockClient0 + static_cast<unsigned>(log.clientNumber), 1);
    if (rc == 0 && log.fileState == fileReady && othersUseLog(c4) == 0) {
      rc = log4entryStart(c4, logfmt::logClosed, 0, 0, 0);
      if (rc == 0) rc = log4entryWrite(c4, 1);
    }
  }
  log4release(c4);
  if (c4->currentError == 0) c4->currentError = standing;
  return rc < 0 ? rc : 0;
}

void log4release(Code4* c4) {
  Log4& log = *c4->trans.log;
  // Handles whose close waited for a transaction that never ended: the
  // teardown closes them with the others.
  while (Link4* l = l4first(&log.closedTables)) {
    l4remove(&log.closedTables, l);
    l4add(&c4->trans.dataList, l);
  }
  if (log.file != nullptr) {
    if (file4isOpen(log.file)) {
      log4unlockAll(c4);
      file4close(log.file);
    }
    std::free(log.file);
  }
  // The entry buffer outlives a log that is closed and opened again.
  char* const buffer = log.buffer;
  const unsigned bufferLen = log.bufferLen;
  std::memset(static_cast<void*>(&log), 0, sizeof log);
  log.buffer = buffer;
  log.bufferLen = bufferLen;
}

int log4create(Code4* c4) {
  assert(c4->trans.log == nullptr);
  c4->trans.log = static_cast<Log4*>(std::calloc(1, sizeof(Log4)));
  return c4->trans.log == nullptr ? e4memory : 0;
}

void log4destroy(Code4* c4) {
  if (c4->trans.log == nullptr) return;
  assert(c4->trans.log->file == nullptr && c4->trans.log->closedTables.nLink == 0);
  std::free(c4->trans.log->buffer);
  std::free(c4->trans.log);
  c4->trans.log = nullptr;
}

void log4flushPending(Code4* c4) {
  Log4& log = *c4->trans.log;
  if (log.isOpen && log.entriesUnflushed && log.file != nullptr) {
    file4flush(log.file);
    log.entriesUnflushed = 0;
  }
}

}  // namespace tessaly
