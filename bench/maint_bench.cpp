// maint_bench: the maintenance run of ldapmaint on the table ldapext in the
// current directory, on a context initialised without the background
// workers, so that run.sh can set the two side by side.
#include "hook.h"
#include "maintain.h"

int main() {
  tessaly::error4hookSet(printErrorLine);
  obj4::Code4 code(1, 1);
  return runMaintenance(code);
}
