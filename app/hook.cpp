// The program's error hook: one line per report on standard output.
#include "hook.h"

#include <atomic>
#include <cstdio>

namespace {
std::atomic<long> linesPrinted{0};
}  // namespace

void printErrorLine(tessaly::Code4*, int errCode, long errCode2, const char* desc1, const char* desc2,
                    const char* desc3) {
  // One call, so that a line from a worker thread is never interleaved.
  std::printf("Tessaly error - %d - %ld - %.100s - %.100s - %.100s\n", errCode, errCode2, desc1 ? desc1 : "",
              desc2 ? desc2 : "", desc3 ? desc3 : "");
  std::fflush(stdout);
  linesPrinted.fetch_add(1, std::memory_order_relaxed);
}

long errorLinesPrinted() { return linesPrinted.load(std::memory_order_relaxed); }
