// maint_bench: the maintenance run of ldapmaint on the table ldapext in the
// current directory, on a context initialised without the background
// workers, so that run.sh can set the two side by side.
#include <cstdio>

#include "context/error4.h"
#include "maintain.h"

void e4hook(tessaly::Code4*, int errCode, long errCode2, const char* desc1, const char* desc2, const char* desc3) {
  std::printf("Tessaly error - %d - %ld - %.100s - %.100s - %.100s\n", errCode, errCode2, desc1 ? desc1 : "",
              desc2 ? desc2 : "", desc3 ? desc3 : "");
  std::fflush(stdout);
}

int main() {
  Code4 code(1, 1);
  return runMaintenance(code);
}
