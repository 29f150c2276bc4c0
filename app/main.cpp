// ldapmaint: rebuilds the indexes of the table ldapext in the current
// directory, packs it, reports its record count and repairs its
// bookkeeping fields.
#include "hook.h"
#include "maintain.h"
#include "tessaly.h"

int main() {
  // Closed standard streams are reopened on /dev/null first, so that no
  // table file is opened on them and receives the program's output.
  tessaly::os::standardStreamsOpen();
  tessaly::error4hookSet(printErrorLine);
  obj4::Code4 code;
  return runMaintenance(code);
}
