// The error hook of the program, the tools and the benchmarks: every engine
// report becomes one line on standard output, in the form
//   Tessaly error - <code> - <place> - <description> - <description> - <description>
// Each registers it (tessaly::error4hookSet) before it starts a context.
#pragma once

#include "tessaly.h"

void printErrorLine(tessaly::Code4* c4, int errCode, long errCode2, const char* desc1, const char* desc2,
                    const char* desc3);

// How many lines printErrorLine has printed in this process.
long errorLinesPrinted();
