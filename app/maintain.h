// The maintenance run on the table ldapext in the current directory.
#pragma once

#include "tessaly.h"

// Opens ldapext exclusively, rebuilds its indexes, packs it, prints the
// record count, repairs its bookkeeping fields and closes it; then tears
// the context down and returns the teardown's result.
int runMaintenance(obj4::Code4& code);
