// The program's tests report engine errors as the program does: one line
// on standard output per report.
#include "hook.h"

namespace {

const bool hookRegistered = (tessaly::error4hookSet(printErrorLine), true);

}  // namespace
