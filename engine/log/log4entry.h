// Internals shared by the files of the log module: writing and reading
// entries, the log's lock bytes, and the rollback behind a failed write.
#pragma once

#include <cstdint>

#include "format/log4format.h"

namespace tessaly {

struct Code4;

// An entry is started with its type, data length and object identities,
// its data appended in pieces, then written at the end of the file.
// REQUIRES (start and write): the log is open.
int log4entryStart(Code4* c4, int type, std::uint32_t dataLen, long id1, long id2);
void log4entryAppend(Code4* c4, const void* bytes, std::uint32_t length);
// Writes the entry under the append lock (or at the transaction's position
// while the lock is held for a transaction); flushes the file when asked.
// A failed write gives -1240.
int log4entryWrite(Code4* c4, int flush);

// One entry as read back from the file: its header and where it starts
// (its length field) and where its data lies.
struct LogEntryAt {
  logfmt::Header header;
  std::uint64_t start;
  std::uint64_t data;
};
// Reads the entry that ends at `end`; false when the bytes there do not
// form an entry (nothing is reported).
bool log4entryBefore(Code4* c4, std::uint64_t end, LogEntryAt* out);

// Lock bytes of the log file. `wait` retries without end, otherwise one try.
// 0 when locked, 50 when another process holds it, or a negative error.
int log4lock(Code4* c4, std::uint64_t position, std::uint64_t length, bool wait);
int log4unlock(Code4* c4, std::uint64_t position, std::uint64_t length);
bool log4holds(const Code4* c4, std::uint64_t position);
// Lets go of every lock byte still held.
void log4unlockAll(Code4* c4);

}  // namespace tessaly
