// The recording error hook for engine tests.
#include <mutex>

#include "context/code4.h"
#include "support/support.h"

namespace testing_support {
namespace {
std::mutex hookMutex;
std::vector<HookLine> lines;
}  // namespace

std::vector<HookLine> hookLines() {
  std::lock_guard<std::mutex> guard(hookMutex);
  return lines;
}

void clearHook() {
  std::lock_guard<std::mutex> guard(hookMutex);
  lines.clear();
}

namespace {

void recordLine(tessaly::Code4*, int errCode, long errCode2, const char* desc1, const char* desc2,
                const char* desc3) {
  std::lock_guard<std::mutex> guard(hookMutex);
  lines.push_back({errCode, errCode2, desc1 ? desc1 : "", desc2 ? desc2 : "", desc3 ? desc3 : ""});
}

// Every test program that links the helpers records the engine's reports.
const bool hookRegistered = (tessaly::error4hookSet(recordLine), true);

}  // namespace

}  // namespace testing_support
