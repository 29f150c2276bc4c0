// The context's start and teardown: every layer's state comes up here and
// goes down here, so this room sits above all of them.
#include "start/start4.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "context/code4.h"
#include "context/error4.h"
#include "file/cache4.h"
#include "file/file4.h"
#include "log/log4.h"
#include "record/data4.h"
#include "table/table4.h"
#include "values/collate4.h"
#include "values/date4.h"

namespace tessaly {

// Process-wide large-lock flag, kept in initialised data directly behind
// its marker text and a word holding 4 so that a delivered program can be
// patched; nothing changes it at run time.
struct LargeLockConfig {
  char marker[12];
  std::int32_t size;
  std::int32_t flag;
};
extern "C" {
volatile LargeLockConfig tessalyLargeLock = {{'L', 'A', 'R', 'G', 'E', 'L', 'O', 'C', 'K', ' ', ' ', '\0'}, 4, 0};
}

namespace {

int contextCount = 0;
// The contexts started the memory system (rather than finding it running),
// so the last teardown stops it.
bool contextsStartedMemory = false;

void setDefaults(Code4* c4) {
  c4->autoOpen = 1;
  c4->createAsTemporary = 0;
  c4->errDefaultUnique = r4uniqueContinue;
  c4->exprErrorReport = 1;
  c4->fieldNameErrorReport = 1;
  c4->openErrorReport = 1;
  c4->logTableDefault = 0;
  c4->poolGrowHandles = 5;
  c4->seqBufferSize = 32768;
  c4->sortFileBufferSize = 32768;
  c4->sortBufferSize = 61440;
  c4->poolStartHandles = 10;
  c4->createCheckExisting = 1;
  c4->foxCompatibility = 25;
  c4->poolGrowDataFiles = 5;
  c4->poolStartDataFiles = 5;
  c4->openShareMode = share4denyNone;
  c4->poolGrowLocks = 10;
  c4->poolStartLocks = 5;
  c4->lockWaitTime = 100;
  c4->fileWriteThrough = 0;
  c4->syncToDisk = 1;
  c4->lockOnRead = 0;
  c4->lockTries = -1;
  c4->writeCachePolicy = -1;
  c4->readCachePolicy = -1;
  c4->cacheMemPercent = 25;
  c4->cacheMemSize = 327680;
  c4->cacheBlockSize = 1024;
  c4->poolGrowBlocks = 10;
  c4->poolGrowIndexFiles = 5;
  c4->poolGrowTags = 10;
  c4->poolStartBlocks = 10;
  c4->poolStartIndexFiles = 10;
  c4->poolStartTags = 10;
  c4->poolGrowTagFiles = 5;
  c4->poolStartTagFiles = 10;
  c4->exprVaryLen = 1024;
  c4->createErrorReport = 1;
  c4->currentError = 0;
  c4->openReadOnly = 0;
  c4->currentErrorExt = 0;
  c4->poolStartIndexes = 5;
  c4->poolGrowIndexes = 5;
  c4->logOpen = 1;
  c4->lockOffsetBase = tessalyLargeLock.flag != 0 ? 0x3FFFFFFF : 0;
  c4->removeOnClose = 0;
  c4->duplicateOpenCheck = 1;
  c4->goErrorReport = 1;
  c4->skipErrorReport = 1;
  c4->assignLockCheck = 0;
  c4->unlockAuto = 1;
  c4->indexNodeCheck = 1;
}

// Closes every table handle still open; a failure stays in currentError.
void closeAll(Code4* c4) {
  for (Link4* l = l4first(&c4->trans.dataList); l != nullptr;) {
    Link4* next = l4next(&c4->trans.dataList, l);
    d4close(data4fromContextLink(l));
    l = next;
  }
}

void dropPool(Mem4*& pool) {
  mem4drop(pool);
  pool = nullptr;
}

}  // namespace

int code4contextCount() { return contextCount; }

int code4init(Code4* c4, void* /*reserved*/, int version, std::size_t structSize, int noWorkers) {
  if (c4 == nullptr) return error4raise(nullptr, e4parmNull, ext4::code4init);
  if (version != versionId) {
    char library[40], headers[40];
    std::snprintf(library, sizeof library, "Library: %ld", static_cast<long>(versionId));
    std::snprintf(headers, sizeof headers, "Headers: %ld", static_cast<long>(version));
    return error4raiseText(nullptr, e4version, ext4::code4init, library, headers);
  }
  if (structSize != 0 && structSize != sizeof(Code4)) {
    char own[48], given[48];
    std::snprintf(own, sizeof own, "Library struct size: %ld", static_cast<long>(sizeof(Code4)));
    std::snprintf(given, sizeof given, "Header struct size: %ld", static_cast<long>(structSize));
    return error4raiseText(nullptr, e4struct, ext4::code4initSize, own, given);
  }
  std::memset(static_cast<void*>(c4), 0, sizeof(Code4));
  if (log4create(c4) != 0) return error4raise(nullptr, e4memory, ext4::code4init);
  // The file layer's state too: a context without it is not begun.
  if (file4layerCreate(c4) < 0) {
    log4destroy(c4);
    return error4raise(nullptr, e4memory, ext4::code4init);
  }
  if (contextCount == 0 && !mem4systemRunning()) {
    mem4systemInit();
    contextsStartedMemory = true;
  }
  contextCount++;
  setDefaults(c4);
  c4->logFlushFirst = log4flushPending;
  c4->validateMemoIds = d4validateMemoIds;
  c4->loadCollation = collate4load;
  c4->trans.c4 = c4;
  code4dateFormatSet(c4, "MM/DD/YY");
  c4->initDone = 1;
  if (noWorkers != 1) file4layerStartWorkers(c4);
  c4->noWorkers = static_cast<char>(noWorkers);
  return 0;
}

int code4initUndo(Code4* c4) {
  if (c4 == nullptr) return e4parmNull;
  if (!c4->initDone) return 0;
  c4->currentError = 0;
  // The block cache writes back and lets go of its memory first.
  code4optSuspend(c4);
  if (log4transactionPending(c4)) code4tranRollback(c4);

  closeAll(c4);

  if (c4->noWorkers == 0) {
    if (!(c4->trans.log->status == log4rollingBack || c4->trans.log->status == log4shuttingDown)) log4close(c4);
  }
  // Whatever is left of the log (a failed rollback, a context without
  // workers) is let go without further entries.
  log4release(c4);
  // Handles that waited for a transaction that never ended.
  closeAll(c4);
  log4destroy(c4);

  dropPool(c4->handleMemory);
  dropPool(c4->dataFileMemory);
  dropPool(c4->indexFileMemory);
  dropPool(c4->indexMemory);
  dropPool(c4->tagMemory);
  dropPool(c4->tagFileMemory);
  dropPool(c4->lockMemory);
  collate4release();
  std::free(c4->storedKey);
  c4->storedKey = nullptr;
  c4->storedKeyLen = 0;

  // The workers end once their queues are empty; the file layer's state
  // goes with them.
  file4layerFree(c4);

  const int result = c4->currentError;
  c4->initDone = 0;

  if (--contextCount == 0 && contextsStartedMemory) {
    // Collation tables are released with the expression engine's own state.
    // A memory system that someone else started stays up.
    contextsStartedMemory = false;
    mem4reset();
  }
  return result;
}
}  // namespace tessaly
