// The shared log file "C4.LOG": who uses it, which tables are opened,
// packed and closed, and, for tables whose changes are logged, the old and
// new contents of every record written, grouped into transactions.
//
// The log is never created here: a missing file means no log.
#pragma once

namespace tessaly {

struct Code4;
struct Data4;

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
void log4release(Code4* c4);

int code4tranStart(Code4* c4);
int code4tranCommit(Code4* c4);
int code4tranRollback(Code4* c4);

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

// Record writes of a logged table. Before anything is written:
// log4writeBegin starts a transaction when none is active (setting
// *autoStarted) and records the old and new contents of record n. After a
// failed data write, log4writeFailed records the failure. log4writeEnd
// commits a transaction begun automatically, or rolls it back when the
// write gave `result` other than 0, and returns the write's result.
int log4writeBegin(Data4* d, long n, bool* autoStarted);
int log4writeFailed(Data4* d);
int log4writeEnd(Data4* d, int result, bool autoStarted);

// Flushes the log's unflushed entries. The file layer calls it through the
// context's logFlushFirst before writing a data file, so that a data file is
// never written ahead of the log entries describing it.
void log4flushPending(Code4* c4);

}  // namespace tessaly
