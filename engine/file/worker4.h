// The two background workers: write-behind carries out writes the
// application no longer waits for, read-ahead fills buffers the application
// will want soon. Both serve a first-in-first-out queue in the context.
#pragma once

#include <cstdint>

#include "context/list4.h"
#include "file/file4.h"

namespace tessaly {

struct Code4;
struct Worker4;

// Request states.
constexpr int request4queued = 1;
constexpr int request4busy = 2;
constexpr int request4done = 3;
constexpr int request4cancelled = 4;

struct WriteBehindRequest {
  Link4 queueLink;
  Link4 fileLink;
  File4* file;
  const void* data;
  std::uint64_t position;
  std::uint32_t length;
  int state;   // shared with the worker: atomic access only
  int result;
  WriteCompletion completion;
  void* completionData;
};

struct ReadAheadRequest;
using ReadCompletion = void (*)(ReadAheadRequest* request);

struct ReadAheadRequest {
  Link4 queueLink;
  Link4 fileLink;
  File4* file;
  void* buffer;
  std::uint32_t position;
  std::uint32_t length;
  int state;   // shared with the worker: atomic access only
  int result;
  ReadCompletion completion;
  void* completionData;
};

// Starting and stopping, called by the context.
void writeBehindWorker(void* context);
void readAheadWorker(void* context);
void worker4start(Code4* c4, Worker4* w, void (*proc)(void*));
void worker4stop(Code4* c4, Worker4* w);
void worker4releasePools(Code4* c4);
bool worker4running(const Worker4* w);

int file4writeDelay(File4* f, std::uint64_t position, const void* data, std::uint32_t length,
                    WriteCompletion completion, void* completionData);
void file4writeDelaySettle(File4* f, int writeNow);
int file4readAheadQueue(File4* f, std::uint32_t position, void* buffer, std::uint32_t length,
                        ReadCompletion completion, void* completionData);
void file4readAheadCancel(File4* f);
void file4readAheadUpdate(File4* f, std::uint64_t position, std::uint32_t length, const void* bytes, int isWrite);

// Pending-write reconciliation used by the direct read and write paths.
// Both are entered with the file's guard held.
std::uint32_t worker4readPending(File4* f, std::uint64_t position, void* buffer, std::uint32_t length,
                                 bool* served);
int worker4reconcileWrite(File4* f, std::uint64_t position, std::uint32_t length);
void worker4trimPending(File4* f, std::uint64_t newLength);

}  // namespace tessaly
