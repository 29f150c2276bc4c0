#include "maintain.h"

#include <cstdio>

#include "hook.h"
#include "options.h"
#include "progress.h"
#include "repair.h"

namespace {

// Whether the open failed because a file could not be opened as asked: a
// sharing conflict with another program on the table, its index or its memo
// file (or the log) is -61 from the file open. (A file the run may not
// write gives the same code.)
bool inUseElsewhere(const RunOutcome& o) {
  return (o.openError == tessaly::e4open || o.openError == tessaly::e4permiss) &&
         o.openErrorPlace == tessaly::ext4::file4open;
}

// The open failed: by the error code with the default setting, by any code
// (the stored result code 70 too) with open errors not reported.
bool openFailed(obj4::Code4& code) { return code.openErrorReport ? code.errorCode() < 0 : code.errorCode() != 0; }

}  // namespace

RunOutcome maintain(obj4::Code4& code, ProgressLine* progress) {
  RunOutcome outcome;
  code.openShareMode = 1;  // exclusive: nobody else may use the files meanwhile
  // The pack's sequential buffers at 64512 bytes: halves of 32256, the
  // largest a sequential writer takes, so that the workers are handed half
  // as many transfers as with the default of 32768. Nothing it writes
  // changes.
  code.seqBufferSize = 64512;
  if (progress != nullptr) progress->attach(code);
  auto say = [progress](const char* line) {
    if (progress != nullptr) progress->clear();
    std::fputs(line, stdout);
  };

  obj4::Data4 table(code, "ldapext");
  if (openFailed(code)) {
    outcome.openError = code.errorCode();
    outcome.openErrorPlace = code.currentErrorExt;
    say("Error opening database\n");
  } else {
    if (table.reindex() != 0) {
      outcome.stepFailed = true;
      say("Error reindexing database\n");
    } else if (table.pack() != 0) {
      outcome.stepFailed = true;
      say("Error packing database\n");
    } else {
      say("Database Pack succeeded\n");
      std::printf("%lu Records\n", static_cast<unsigned long>(table.recCount()));
      // The repair pass reads and writes one record at a time; the block
      // cache turns that into transfers of whole buffers (written back in
      // whole records). The table's close writes everything back. Its
      // blocks are the system's pages: a missed index node then brings its
      // neighbours along, and the records a block holds take a quarter of
      // the cache's work that 1024-byte blocks take.
      //
      // The journal writes the records it held (up to 1 MB of them, from
      // some 1.3 MB of the table) in place at each commit: with room for
      // those blocks the cache still has them then, where 320 KB would
      // read each one from the disk a second time.
      if (!tessaly::code4cacheRuns(&code)) {
        code.cacheBlockSize = 4096;
        code.cacheMemSize = 4 << 20;
      }
      tessaly::code4optStart(&code);
      // The pass changes a key of most records in a tag whose keys it
      // generates (OBJID): one sort after it builds that tag in a fraction
      // of the time that editing it a key at a time takes. Tags with a
      // duplicate rule still check every write.
      table.keysDefer();
      repairRecords(table, progress);
      table.keysCatchUp();
    }
    table.close();
  }
  std::fflush(stdout);
  outcome.teardown = code.initUndo();
  if (progress != nullptr) progress->clear();
  return outcome;
}

int runMaintenance(obj4::Code4& code) { return maintain(code, nullptr).teardown; }

int exitStatusOf(const RunOutcome& outcome, long errorLines) {
  if (inUseElsewhere(outcome)) return exitInUse;
  if (outcome.openError != 0 || outcome.stepFailed || outcome.teardown != 0 || errorLines > 0) return exitFailed;
  return exitOk;
}

namespace {

void printFault(void*, const char* tag, const char* fault) { std::printf("%s: %s\n", tag, fault); }

// Counts the tags checked; a part that could not be read, or a faulty free
// list, gets a line of its own.
void countPart(void* context, const char* tag, long keys, long) {
  if (tag == nullptr) {
    std::printf("free list: faulty\n");
    return;
  }
  ++*static_cast<int*>(context);
  if (keys < 0) std::printf("%s: could not be read\n", tag);
}

}  // namespace

int checkTable(obj4::Code4& code) {
  code.openShareMode = tessaly::share4denyNone;
  code.openReadOnly = 1;
  code.logOpen = 0;  // a check leaves no trace, in the log neither
  const long linesBefore = errorLinesPrinted();
  obj4::Data4 table(code, "ldapext");
  if (openFailed(code)) {
    RunOutcome outcome;
    outcome.openError = code.errorCode();
    outcome.openErrorPlace = code.currentErrorExt;
    std::printf("Error opening database\n");
    std::fflush(stdout);
    code.initUndo();
    return exitStatusOf(outcome, 1);
  }
  int tags = 0;
  tessaly::Verify4 v;
  v.report = printFault;
  v.checked = countPart;
  v.context = &tags;
  const long records = table.recCount();
  long faults = tessaly::d4verify(table.data, &v);
  table.close();
  const int teardown = code.initUndo();
  const long errors = errorLinesPrinted() - linesBefore;
  if (faults == 0 && (errors > 0 || teardown != 0 || records < 0)) faults = -1;
  if (faults == 0) {
    std::printf("ldapext is sound: %ld records, %d tags\n", records, tags);
  } else if (faults > 0) {
    std::printf("ldapext has %ld fault%s\n", faults, faults == 1 ? "" : "s");
  } else {
    std::printf("ldapext could not be checked\n");
  }
  std::fflush(stdout);
  return faults == 0 ? exitOk : exitFailed;
}
