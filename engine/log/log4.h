// The shared log file "C4.LOG": who uses it, which tables are opened,
// packed and closed, and, for tables whose changes are logged, the old and
// new contents of every record written, grouped into transactions.
//
// The log is never created here: a missing file means no log.
#pragma once

#include <cstdint>

#include "context/list4.h"

namespace tessaly {

struct Code4;
struct Data4;
struct File4;

// The log's state, kept beside the context's list of table handles.
struct Log4 {
  int status;          // 0 no log; 110 idle, 120 transaction, 115 first commit
                       // phase done, 130 rolling back, -2 shutting down
  int isOpen;
  File4* file;         // the open log file, or null
  int clientNumber;    // 0..999 once the user entry is written
  char userName[11];
  long transactionNumber;
  int transactionNumbered;  // a transaction number was given out this run
  int userEntryWritten;
  int entriesUnflushed;  // entries written but not yet flushed to disk
  std::uint64_t writePosition;  // where the next entry goes (the file's end)
  int fileState;       // 10 ready, 20 during commit or rollback
  std::int64_t clock;  // last clock reading, seconds since 1970
  // The entry being built; its data goes to the context's log buffer.
  int entryType;
  std::uint32_t entryDataLen;
  std::uint32_t entryFill;
  long entryId1;
  long entryId2;
  unsigned char heldLocks[252];  // bit n: lock byte 1000000000 + n is held
  List4 closedTables;  // handles closed during the transaction (Data4)
  char* buffer;        // growable work buffer of the entries
  unsigned bufferLen;
};

// Status values of the log.
constexpr int log4idle = 110;
constexpr int log4committing = 115;   // the first commit phase is done
constexpr int log4transaction = 120;
constexpr int log4rollingBack = 130;
constexpr int log4shuttingDown = -2;

// Opens the log (null or empty names: "C4.LOG" and "PUBLIC"): 0, 70 when
// there is no log file, 170 when a log is already open, or a negative error
// when the log fails its opening check or cannot be used.
int code4logOpen(Code4* c4, const char* fileName, const char* userName);
// At teardown: the user-leaving entry and, for the last user, the entry
// that marks the log closed; then the file is let go.
int log4close(Code4* c4);
// Lets go of whatever is still open of the log without writing to it.
// Handles whose close waited for a transaction that never ended go back to
// the context's list of tables, for the teardown to close.
void log4release(Code4* c4);
// The log's state, made when the context starts and freed at its teardown
// (after log4release). log4create returns 0 or e4memory.
int log4create(Code4* c4);
void log4destroy(Code4* c4);

bool log4inUse(const Code4* c4);
bool log4transactionActive(const Code4* c4);   // status 120
bool log4transactionPending(const Code4* c4);  // started and not finished

// Entries of table events; each does nothing while no log is written to.
int log4tableOpened(Data4* d);
int log4tableClosed(Data4* d);
int log4tablePacked(Data4* d);
// A handle closed during a transaction is closed for good when the
// transaction ends.
void log4closeLater(Data4* d);

// The entry of a write of record n of a logged table: the old contents as
// on the disk (with the memo values they refer to) and the new ones.
// REQUIRES: a transaction is active or committing.
int log4recordWrite(Data4* d, long n);
// The entry that records a failed data write.
int log4recordWriteFailed(Data4* d);

// Flushes the log's unflushed entries. The file layer calls it through the
// context's logFlushFirst before writing a data file, so that a data file is
// never written ahead of the log entries describing it.
void log4flushPending(Code4* c4);

}  // namespace tessaly
