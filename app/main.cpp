// ldapmaint: rebuilds the indexes of the table ldapext in the current
// directory, packs it, reports its record count and repairs its
// bookkeeping fields; or, with --check, checks it without changing it.
#include <cstdio>

#include "hook.h"
#include "maintain.h"
#include "options.h"
#include "progress.h"
#include "tessaly.h"

#ifndef LDAPMAINT_VERSION
#define LDAPMAINT_VERSION "unknown"
#endif

namespace {

ProgressLine* shownProgress = nullptr;

// Every engine report on its own line: a progress line is erased first.
void printReport(tessaly::Code4* c4, int errCode, long errCode2, const char* desc1, const char* desc2,
                 const char* desc3) {
  if (shownProgress != nullptr) shownProgress->clear();
  printErrorLine(c4, errCode, errCode2, desc1, desc2, desc3);
}

}  // namespace

int main(int argc, char** argv) {
  // Closed standard streams are reopened on /dev/null first, so that no
  // table file is opened on them and receives the program's output.
  tessaly::os::standardStreamsOpen();
  const Options options = parseOptions(argc, argv);
  switch (options.action) {
    case Options::Action::refused:
      std::fprintf(stderr, "ldapmaint: %s\n%s", options.complaint.c_str(), usageLine);
      return exitUsage;
    case Options::Action::help:
      std::fputs(helpText, stdout);
      return exitOk;
    case Options::Action::version:
      std::printf("ldapmaint (Tessaly) %s\n", LDAPMAINT_VERSION);
      return exitOk;
    case Options::Action::run:
    case Options::Action::check:
      break;
  }
  for (const std::string& dir : options.directories) {
    if (!tessaly::os::changeDirectory(dir.c_str())) {
      std::fprintf(stderr, "ldapmaint: cannot change to directory '%s'\n", dir.c_str());
      return exitFailed;
    }
  }
  if (options.action == Options::Action::check) {
    tessaly::error4hookSet(printErrorLine);
    obj4::Code4 code;
    return checkTable(code);
  }
  ProgressLine progress(tessaly::os::isTerminal(2));
  shownProgress = &progress;
  tessaly::error4hookSet(printReport);
  obj4::Code4 code;
  const RunOutcome outcome = maintain(code, &progress);
  return exitStatusOf(outcome, errorLinesPrinted());
}
