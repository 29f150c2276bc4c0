// Operations on tables: open and close, navigation, writing records with
// their keys, pack and rebuild, locks and transactions.
#pragma once

#include "record/data4.h"
#include "table/table4.h"

namespace tessaly {

struct Tag4;
struct Verify4;

// ---- open and close ----
Data4* d4open(Code4* c4, const char* name);
int d4close(Data4* d);
// REQUIRES: with withCount, the append or file lock or an exclusive open.
int dfile4writeHeader(Data4file* d, int withDate, int withCount);

// ---- navigation ----
long d4recNo(const Data4* d);
int d4eof(Data4* d);
int d4bof(Data4* d);
int d4go(Data4* d, long recordNumber);
int d4top(Data4* d);
int d4bottom(Data4* d);
int d4goBof(Data4* d);
int d4goEof(Data4* d);
int d4skip(Data4* d, long count);
// In the key order of the selected tag.
int d4topTag(Data4* d);
int d4bottomTag(Data4* d);
int d4skipTag(Data4* d, long count);
// Seeks the selected tag for the key of `text`: 0 found, 2 on the next key,
// 3 end of file.
int d4seek(Data4* d, const char* text);
Tag4* d4tag(Data4* d, const char* name);
void d4tagSelect(Data4* d, Tag4* tag);  // null: record-number order

// ---- writing ----
int d4updateRecord(Data4* d, int unlock, int lockFirst);
int d4write(Data4* d, long recordNumber, int unlock, int lockFirst);
int d4writeKeys(Data4* d, long recordNumber);
int d4unwriteKeys(Data4* d, long recordNumber);
// REQUIRES: without lockFirst, the record's lock (or the file's) held by d.
int d4writeData(Data4* d, long recordNumber, int lockFirst);
int d4flush(Data4* d);
// d4flush for a handle that is `closing`.
int d4flushFor(Data4* d, bool closing);
// Commits the records the data file's journal holds and makes a checkpoint
// (file/journal4.h): the file then holds them, synced; `last` deletes the
// journal. 0, or -1 after a report.
int dfile4settle(Data4file* d, bool last);
int d4validateMemoIds(Data4* d);

// ---- pack and reindex ----
// Checks the records (each deletion mark a blank or '*', each memo
// reference pointing at a value inside the memo file; faults reported under
// the part name "records") and every index open on the handle: each tag's
// tree and that it holds exactly the keys the records give, then the free
// list (see Verify4). An index others may write is locked for its check
// when the lock can be had at once, so that its faults are reported
// without waiting for a writer. The number of faults (also added to
// v->faults); a part that cannot be read counts as one, and its error is
// cleared so that the check goes on.
long d4verify(Data4* d, Verify4* v);
int d4pack(Data4* d);
int d4packData(Data4* d);
int d4reindex(Data4* d);

// ---- deferred key changes ----
// Record writes of the handle's table leave the keys of its tags as they
// were, for every tag without a duplicate rule (unique and candidate tags
// still check and change theirs at the write); a tag whose keys a write
// would change becomes stale. Only for a table and indexes opened
// exclusively and writable, as nobody else may read a stale tag: otherwise
// nothing is deferred. The number of tags newly deferred, or negative.
int d4keysDefer(Data4* d);
// Writes a pending change, rebuilds every index with a stale tag (the stale
// tags sorted from the records, the others carried over as they are) and
// ends the deferral. After a rebuild the handle has no current record, as
// after d4reindex. The table's close does the same.
int d4keysCatchUp(Data4* d);
// Whether a tag of the handle's indexes is deferred or stale.
bool d4keysPending(Data4* d);
// Rebuilds the index of `tag` when the tag is stale, before it is read;
// the handle keeps its position. 0 or negative.
int d4tagCatchUp(Data4* d, Tag4* tag);

// ---- locks ----
int d4lock(Data4* d, long recordNumber, int doUnlock);
int d4lockAppend(Data4* d, int doUnlock);
int d4lockFile(Data4* d, int doUnlock);
int d4lockAll(Data4* d, int doUnlock);
int d4unlock(Data4* d);
int d4unlockData(Data4* d);
int d4unlockFile(Data4* d);
int d4unlockAppend(Data4* d);
int d4unlockRecords(Data4* d);
int d4unlockRecord(Data4* d, long recordNumber);
int code4unlock(Code4* c4);
int dfile4lockRecord(Data4file* d, long id, long recordNumber);
int dfile4lockAppend(Data4file* d, long id);
int dfile4lockFile(Data4file* d, long id);
int dfile4lockIndexes(Data4file* d, long id);
int dfile4unlockRecord(Data4file* d, long recordNumber);
int dfile4unlockAppend(Data4file* d, long id);
int dfile4unlockFile(Data4file* d, long id);
int dfile4unlockIndexes(Data4file* d, long id);
int dfile4unlockMemo(Data4file* d);

// ---- transactions of logged tables ----
int code4tranStart(Code4* c4);
int code4tranCommit(Code4* c4);
int code4tranRollback(Code4* c4);
// Rolls the pending transaction back. With `keepBuffers` the handles keep
// their record buffers (a failed write stays pending in its handle);
// otherwise handles of logged tables drop pending changes and read their
// current record again.
int log4rollback(Code4* c4, bool keepBuffers);
// Record writes of a logged table. Before anything is written:
// log4writeBegin starts a transaction when none is active (setting
// *autoStarted) and records the old and new contents of record n. After a
// failed data write, log4writeFailed records the failure. log4writeEnd
// commits a transaction begun automatically, or rolls it back when the
// write gave `result` other than 0, and returns the write's result.
int log4writeBegin(Data4* d, long n, bool* autoStarted);
int log4writeFailed(Data4* d);
int log4writeEnd(Data4* d, int result, bool autoStarted);

// ---- collating sequences ----
// Fills a descriptor from the collation definition files (which are
// tables); 0 or -1. The index reaches it through the context's
// loadCollation.
int collate4load(Code4* c4, int number);

// ---- memo values written with the record ----
int f4memoFlush(Field4* field);
int f4memoWrite(Field4* field);

}  // namespace tessaly
