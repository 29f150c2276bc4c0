// The maintenance run on the table ldapext in the current directory, and
// the read-only check of it.
#pragma once

#include "tessaly.h"

class ProgressLine;

// What a run came to, for its exit status.
struct RunOutcome {
  int teardown = 0;         // the teardown's result
  int openError = 0;        // the error code the open failed with; 0 when it opened
  long openErrorPlace = 0;  // and its extended code
  bool stepFailed = false;  // a step failed and the run printed its message
};

// Opens ldapext exclusively, rebuilds its indexes, packs it, prints the
// record count, repairs its bookkeeping fields and closes it; then tears
// the context down. With `progress`, the phases are shown on it.
RunOutcome maintain(obj4::Code4& code, ProgressLine* progress);
// The same run; returns the teardown's result.
int runMaintenance(obj4::Code4& code);

// Opens ldapext shared and read-only (the log file is left alone) and
// checks its records, memo references and index tags, one line per fault
// on standard output and then the verdict; writes nothing. The exit status.
int checkTable(obj4::Code4& code);

// The program's exit status for a run that printed `errorLines` error lines:
// exitInUse when the open met a file in use elsewhere, exitFailed when
// anything else failed, exitOk otherwise.
int exitStatusOf(const RunOutcome& outcome, long errorLines);
