// maint_bench: the maintenance run of ldapmaint on the table ldapext in the
// current directory, so that run.sh can set variants of it side by side:
// by default on a context initialised without the background workers;
// --workers keeps them (as ldapmaint does) and --no-sync turns the syncs
// to the disk off (which ldapmaint never does).
#include <cstdio>
#include <cstring>

#include "hook.h"
#include "maintain.h"

int main(int argc, char** argv) {
  int noWorkers = 1;
  bool sync = true;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--workers") == 0) {
      noWorkers = 0;
    } else if (std::strcmp(argv[i], "--no-sync") == 0) {
      sync = false;
    } else {
      std::fprintf(stderr, "usage: maint_bench [--workers] [--no-sync]\n");
      return 2;
    }
  }
  tessaly::error4hookSet(printErrorLine);
  obj4::Code4 code(1, noWorkers);
  if (!sync) code.syncToDisk = 0;
  return runMaintenance(code);
}
