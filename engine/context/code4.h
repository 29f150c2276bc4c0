// The engine context: settings, the current error code, the lists of open
// tables and data files, the pools, and pointers to the file layer's state
// (its workers and its block cache). Every engine object points back to
// one. It is a plain record: init clears it and fills in the defaults,
// teardown closes what is still open.
#pragma once

#include <cstddef>
#include <cstdint>

#include "context/error4.h"
#include "context/list4.h"
#include "context/mem4.h"
#include "platform/platform.h"

namespace tessaly {

struct Code4;
struct Data4;
struct File4;
struct Workers4;  // the background workers (file/worker4.h)
struct Cache4;    // the block cache (file/cache4.h)
struct Log4;

constexpr int versionId = 6500;

// The block that carries the table list and the log state.
struct Trans4 {
  Code4* c4;
  List4 dataList;      // open table handles (Data4), in opening order
  Log4* log;           // the log's state (log/log4.h), made by the start
};

// Share modes: the context's openShareMode and the mode a file was opened in.
constexpr int share4denyNone = 0;   // others may read and write
constexpr int share4exclusive = 1;  // others may neither read nor write
constexpr int share4denyWrite = 2;  // others may only read

// The long operations a progress hook hears of.
constexpr int progress4rebuild = 1;  // an index rebuild (every tag of one index file)
constexpr int progress4pack = 2;     // the copy of a pack, before its rebuild

// Told how far an operation has come: `done` of `total` units, on the
// program's thread, every few thousand records, so it must be cheap.
using Progress4hook = void (*)(Code4* c4, int phase, std::uint64_t done, std::uint64_t total);

struct Code4 {
  int autoOpen;
  int createAsTemporary;
  short errDefaultUnique;
  int exprErrorReport;
  int fieldNameErrorReport;
  int openErrorReport;
  short logTableDefault;
  int poolGrowHandles;
  int seqBufferSize;
  int sortFileBufferSize;
  int sortBufferSize;
  int poolStartHandles;
  char createCheckExisting;
  short foxCompatibility;
  int initDone;
  int poolGrowDataFiles;
  int poolStartDataFiles;
  char indexExtension[4];
  char memoExtension[4];
  char openShareMode;
  int poolGrowLocks;
  int poolStartLocks;
  int lockWaitTime;
  int fileWriteThrough;
  char lockOnRead;
  int lockTries;
  int writeCachePolicy;
  int readCachePolicy;
  int cacheMemPercent;  // for a start of the cache by itself, which never happens
  int cacheMemSize;
  int cacheBlockSize;
  int poolGrowBlocks;
  int poolGrowIndexFiles;
  int poolGrowTags;
  int poolStartBlocks;
  int poolStartIndexFiles;
  int poolStartTags;
  int poolGrowTagFiles;
  int poolStartTagFiles;
  int exprVaryLen;
  int createErrorReport;
  int currentError;
  int openReadOnly;
  int currentErrorExt;
  int poolStartIndexes;
  int poolGrowIndexes;
  int logOpen;
  int lockOffsetBase;
  int removeOnClose;
  short duplicateOpenCheck;
  int goErrorReport;
  int skipErrorReport;
  int assignLockCheck;
  short unlockAuto;
  int indexNodeCheck;
  char noWorkers;
  // Whether commits and closes sync their files to the disk (fsync), so
  // that a power cut leaves each change whole or not begun; on by default.
  // Off only for scratch tables and measurements.
  int syncToDisk;

  // ---- internal state ----
  Error4hook errorHook;   // this context's error hook, or null (code4errorHook)
  List4 dataFileList;  // Data4file objects, in opening order
  Trans4 trans;        // table handles and the log state
  Mem4* handleMemory;
  Mem4* dataFileMemory;
  Mem4* indexFileMemory;
  Mem4* indexMemory;
  Mem4* tagMemory;
  Mem4* tagFileMemory;
  Mem4* lockMemory;
  // The file layer's state, made at init and freed at teardown by the file
  // layer itself (file4layerCreate, file4layerFree); null outside them.
  Workers4* workers;
  Cache4* cache;
  char dateFormat[20];
  long handleCounter;     // source of Data4 handle numbers
  void (*logFlushFirst)(Code4* c4);  // flushes the log's pending writes before data is written
  // Tries an allocation that failed once more with the block cache's memory
  // let go (the cache suspended, then started again); null when the cache
  // does not run or cannot stop now. The file layer's, set by its create.
  void* (*allocCacheSuspended)(Code4* c4, long size);
  // Set while a memory-only temporary file is given its disk file: the
  // cache must not be suspended under it then.
  int cacheRefresh;
  // Locks a handle's record and re-reads its memo references (a memo read
  // under lockOnRead); the table layer's, set by the start.
  int (*validateMemoIds)(Data4* d);
  // Loads a collating sequence whose weights are not built in from its
  // definition tables (a table operation), set by the start.
  int (*loadCollation)(Code4* c4, int number);
  // Hears how far a rebuild or a pack has come; null (the default) for
  // nothing. progressContext is the program's, for the hook.
  Progress4hook progress;
  void* progressContext;
  char* storedKey;        // the buffer keys are built in; only grows
  unsigned storedKeyLen;
};

// Tells the progress hook, when there is one.
inline void code4progress(Code4* c4, int phase, std::uint64_t done, std::uint64_t total) {
  if (c4->progress != nullptr) c4->progress(c4, phase, done, total);
}

int code4indexFormat(Code4* c4);
const char* code4indexExtension(Code4* c4);
const char* code4memoExtension(Code4* c4);

}  // namespace tessaly
