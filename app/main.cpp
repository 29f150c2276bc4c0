// ldapmaint: rebuilds the indexes of the table ldapext in the current
// directory, packs it, reports its record count and repairs its
// bookkeeping fields.
#include "maintain.h"

int main() {
  Code4 code;
  return runMaintenance(code);
}
