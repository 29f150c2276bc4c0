#include "file/worker4.h"

#include <cstring>

#include "context/atomic4.h"
#include "context/code4.h"
#include "context/error4.h"
#include "context/mem4.h"

namespace tessaly {

namespace {
constexpr std::size_t workerStack = 5000;
}

bool worker4running(const Worker4* w) { return loadAcquire(w->started) != 0 && w->critical != nullptr; }

void worker4start(Code4* /*c4*/, Worker4* w, void (*proc)(void*)) {
  (void)w;
  (void)proc;
}

void worker4stop(Code4* /*c4*/, Worker4* /*w*/) {}

void worker4releasePools(Code4* c4) {
  mem4drop(c4->writeBehind.requestPool);
  c4->writeBehind.requestPool = nullptr;
  mem4drop(c4->readAhead.requestPool);
  c4->readAhead.requestPool = nullptr;
}

void writeBehindWorker(void*) {}
void readAheadWorker(void*) {}

int file4writeDelay(File4* f, std::uint64_t position, const void* data, std::uint32_t length,
                    WriteCompletion completion, void* completionData) {
  WriteBehindRequest request{};
  request.file = f;
  request.data = data;
  request.position = position;
  request.length = length;
  request.completion = completion;
  request.completionData = completionData;
  request.result = file4writeDirect(f, position, data, length, 1, 1);
  storeRelease(request.state, request4done);
  if (completion != nullptr) completion(&request);
  return request.result;
}

void file4writeDelaySettle(File4*, int) {}
int file4readAheadQueue(File4*, std::uint32_t, void*, std::uint32_t, ReadCompletion, void*) { return 0; }
void file4readAheadCancel(File4*) {}
void file4readAheadUpdate(File4*, std::uint64_t, std::uint32_t, const void*, int) {}
std::uint32_t worker4readPending(File4*, std::uint64_t, void*, std::uint32_t, bool* served) {
  *served = false;
  return 0;
}
int worker4reconcileWrite(File4*, std::uint64_t, std::uint32_t) { return 0; }
void worker4trimPending(File4*, std::uint64_t) {}

}  // namespace tessaly
