#include "file/file4seq.h"

#include <cassert>
#include <cstring>

#include "context/atomic4.h"
#include "context/code4.h"
#include "context/copy4.h"
#include "context/error4.h"
#include "file/cache4.h"
#include "file/worker4.h"
#include "platform/platform.h"

namespace tessaly {
namespace {

constexpr std::uint32_t align = 1024;

void waitWhileBusy(const int& state) {
  waitFor(state, [](int v) { return v != 2; });
}

// Completion of a read-ahead into a reader half: a filled half gets state 3
// and its count; one cancelled by a write, or filled by copying, is read
// directly when its turn comes.
void readHalfDone(ReadAheadRequest* request) {
  auto* r = static_cast<File4seqRead*>(request->completionData);
  const bool first = request->bytes == r->half1;
  int& state = first ? r->half1State : r->half2State;
  int& count = first ? r->half1Count : r->half2Count;
  if (loadAcquire(request->state) == request4cancelled || request->result == 0) {
    storeRelease(state, 1);
  } else {
    count = request->result;
    storeRelease(state, 3);
  }
}

void writeHalfDone(WriteBehindRequest* request) { storeRelease(*static_cast<int*>(request->completionData), 1); }

bool readAheadRuns(const File4* f) {
  return f->onDisk && f->context != nullptr && worker4running(worker4readAhead(f->context));
}

bool writeBehindRuns(const File4* f) {
  return f != nullptr && f->context != nullptr && worker4running(worker4writeBehind(f->context));
}

constexpr std::uint32_t lineLen = sizeof(File4seqWrite::line);

// Copies bytes into the half being filled of a streaming writer: whole lines
// go out with streaming stores, the rest of a line waits in w->line.
// REQUIRES: length <= w->free.
void streamInto(File4seqWrite* w, const char* src, std::uint32_t length) {
  assert(length <= w->free);
  std::uint32_t at = w->chunkLen - w->free;
  w->free -= length;
  const std::uint32_t held = at % lineLen;
  if (held + length < lineLen) {
    std::memcpy(w->line + held, src, length);
    return;
  }
  if (held > 0) {
    const std::uint32_t k = lineLen - held;
    std::memcpy(w->line + held, src, k);
    copy4stream(w->buffer + (at - held), w->line, lineLen);
    src += k;
    length -= k;
    at += k;
  }
  const std::uint32_t whole = length - length % lineLen;
  copy4stream(w->buffer + at, src, whole);
  std::memcpy(w->line, src + whole, length - whole);
}

// Puts the bytes waiting in w->line into the half, which then holds every
// byte written to it.
void streamSettle(File4seqWrite* w) {
  if (!w->stream) return;
  const std::uint32_t at = w->chunkLen - w->free;
  const std::uint32_t held = at % lineLen;
  std::memcpy(w->buffer + (at - held), w->line, held);
}

}  // namespace

int file4seqReadInit(File4seqRead* r, File4* f, std::uint64_t position, void* buffer, std::uint32_t bufferLen,
                     int readAhead) {
  if (r == nullptr || f == nullptr) return error4raise(nullptr, e4parm, ext4::file4seqReadInit);
  std::memset(static_cast<void*>(r), 0, sizeof *r);
  // The direct reads below must see what the block cache holds.
  if (f->cached) cache4writeBack(f, 1);
  if (buffer != nullptr && bufferLen > 0) {
    std::uint32_t working;
    if (readAhead == 1 && bufferLen >= 2 * align) {
      working = (bufferLen / 2) / align * align;
      r->half1 = static_cast<char*>(buffer);
      r->half2 = r->half1 + working;
      r->half1State = 1;
      r->half2State = 1;
      r->readAhead = 1;
    } else {
      working = bufferLen / align * align;
    }
    r->buffer = static_cast<char*>(buffer);
    r->bufferLen = working;
    if (working == 0) {
      r->buffer = nullptr;
      r->readAhead = 0;
    } else if (high32(position) == 0) {
      r->nextReadLen = working - static_cast<std::uint32_t>(position % align);
    } else {
      r->nextReadLen = working;
    }
  }
  r->file = f;
  r->position = position;
  return 0;
}

std::uint32_t file4seqRead(File4seqRead* r, void* destination, std::uint32_t length) {
  if (r == nullptr || (destination == nullptr && length != 0)) {
    error4raise(nullptr, e4parmNull, ext4::file4seqRead);
    return 0;
  }
  File4* f = r->file;
  Code4* c4 = f->context;
  if (c4 == nullptr || c4->currentError < 0) return 0;
  if (r->buffer == nullptr) {
    const std::uint32_t n = file4readDirect(f, r->position, destination, length);
    r->position += n;
    return n;
  }
  if (r->left == 0) {
    const std::uint64_t at = r->position;
    const std::uint32_t want = r->nextReadLen;
    std::uint32_t got;
    if (!r->readAhead || f->isLarge) {
      got = file4readDirect(f, at, r->buffer, want);
    } else {
      // Switch halves: the other one is handed out next.
      char* next = r->buffer == r->half1 ? r->half2 : r->half1;
      int& state = next == r->half1 ? r->half1State : r->half2State;
      const int& count = next == r->half1 ? r->half1Count : r->half2Count;
      if (loadAcquire(state) == 2) file4readAheadReclaim(f, next);
      waitWhileBusy(state);
      if (loadAcquire(state) == 3) {
        got = static_cast<std::uint32_t>(count);
        storeRelease(state, 1);
      } else {
        got = file4readDirect(f, at, next, want);
      }
      char* given = r->buffer;
      r->buffer = next;
      // While the file goes on, the half just given up is filled with the
      // following bytes in the background (read-ahead works below 4 GiB).
      if (got == want && got > 0 && readAheadRuns(f) && at + got + r->bufferLen <= 0x100000000ull) {
        int& givenState = given == r->half1 ? r->half1State : r->half2State;
        storeRelease(givenState, 2);
        if (file4readAheadQueue(f, static_cast<std::uint32_t>(at + got), given, r->bufferLen, readHalfDone, r) != 0) {
          storeRelease(givenState, 1);
        }
      }
    }
    if (c4->currentError < 0) return 0;
    r->filled = r->left = got;
    r->position = at + got;
    r->nextReadLen = r->bufferLen;
  }
  if (r->left >= length) {
    std::memcpy(destination, r->buffer + (r->filled - r->left), length);
    r->left -= length;
    return length;
  }
  if (r->left == 0) return 0;
  const std::uint32_t first = r->left;
  std::memcpy(destination, r->buffer + (r->filled - r->left), first);
  r->left = 0;
  const std::uint32_t rest = file4seqRead(r, static_cast<char*>(destination) + first, length - first);
  if (c4->currentError < 0) return 0;
  return first + rest;
}

int file4seqReadAll(File4seqRead* r, void* destination, std::uint32_t length) {
  if (r == nullptr || destination == nullptr) return error4raise(nullptr, e4parmNull, ext4::file4seqReadAll);
  const std::uint32_t n = file4seqRead(r, destination, length);
  if (r->file->context->currentError < 0) return -1;
  if (n < length) return file4readError(r->file, r->position, r->nextReadLen, "file4seqReadAll");
  return 0;
}

void file4seqReadFinish(File4seqRead* r) {
  if (r == nullptr || !r->readAhead) return;
  waitWhileBusy(r->half1State);
  waitWhileBusy(r->half2State);
}

int file4seqWriteInit(File4seqWrite* w, File4* f, std::uint64_t position, void* buffer, std::uint32_t bufferLen) {
  std::memset(static_cast<void*>(w), 0, sizeof *w);
  w->file = f;
  if (f != nullptr && f->cached) cache4writeBack(f, 1);
  // Nothing is outstanding yet, buffered or not: finishing an unbuffered
  // writer must not wait for halves it never handed over.
  w->half1Done = 1;
  w->half2Done = 1;
  if (buffer != nullptr) {
    w->half1 = static_cast<char*>(buffer);
    w->halfLen = (bufferLen / 2) & 0x7E00u;  // bits of 512 to 16384
    w->half2 = w->half1 + w->halfLen;
    w->buffer = w->half1;
    // Streaming stores need 16-byte alignment, which halves of an aligned
    // buffer keep.
    w->stream = writeBehindRuns(f) && reinterpret_cast<std::uintptr_t>(buffer) % copy4streamUnit == 0;
    if (w->halfLen == 0) {
      w->buffer = nullptr;
    } else if (high32(position) == 0 && position % align < w->halfLen) {
      w->chunkLen = w->free = w->halfLen - static_cast<std::uint32_t>(position % align);
    }
  }
  w->position = position;
  return 0;
}

int file4seqWriteFlush(File4seqWrite* w) {
  if (w == nullptr) return error4raise(nullptr, e4parmNull, ext4::file4seqWriteFlush);
  File4* f = w->file;
  if (f == nullptr || w->buffer == nullptr) return 0;
  Code4* c4 = f->context;
  if (c4 == nullptr) return error4raise(nullptr, e4write, ext4::file4seqWrite);
  if (c4->currentError < 0) return -1;
  const std::uint32_t n = w->chunkLen - w->free;
  streamSettle(w);
  if (n > 0 && f->cached && f->cacheWritesHeld) {
    // The block cache holds the file's writes: it takes the bytes at once.
    const int rc = file4write(f, w->position, w->buffer, n);
    if (rc < 0) return error4raiseText(c4, e4write, ext4::file4seqWriteFlush, f->name);
  } else if (n > 0) {
    int& done = w->buffer == w->half1 ? w->half1Done : w->half2Done;
    storeRelease(done, 0);
    const int rc = file4writeDelay(f, w->position, w->buffer, n, writeHalfDone, &done);
    if (rc < 0) storeRelease(done, 1);  // failed before queuing: nothing outstanding
    char* other = w->buffer == w->half1 ? w->half2 : w->half1;
    const int& otherDone = other == w->half1 ? w->half1Done : w->half2Done;
    if (loadAcquire(otherDone) != 1) file4writeDelayReclaim(f, other);
    waitFor(otherDone, [](int v) { return v == 1; });
    w->buffer = other;
    if (rc < 0) return rc;
    // The other half's write, made by the worker, may have failed: the
    // writer stops at the first write that did not happen.
    if (file4queuedWriteResult(f) < 0) return -1;
  }
  w->position += n;
  w->chunkLen = w->free = w->halfLen;
  return 0;
}

int file4seqWrite(File4seqWrite* w, const void* source, std::uint32_t length) {
  if (w == nullptr || (source == nullptr && length != 0)) return error4raise(nullptr, e4parmNull, ext4::file4seqWrite);
  const auto* src = static_cast<const char*>(source);
  for (;;) {
    File4* f = w->file;
    if (f->context == nullptr) return error4raise(nullptr, e4write, ext4::file4seqWrite);
    if (f->context->currentError < 0) return -1;
    if (w->buffer == nullptr) {
      const int rc = file4write(f, w->position, src, length);
      w->position += length;
      return rc;
    }
    if (w->free == 0 && file4seqWriteFlush(w) < 0) return -1;
    const std::uint32_t n = w->free >= length ? length : w->free;
    if (w->stream) {
      streamInto(w, src, n);
    } else {
      std::memcpy(w->buffer + (w->chunkLen - w->free), src, n);
      w->free -= n;
    }
    if (n == length) return 0;
    length -= n;
    src += n;
  }
}

int file4seqWriteRepeat(File4seqWrite* w, long count, char byte) {
  if (w == nullptr || count < 0) return error4raise(nullptr, e4parm, ext4::file4seqWriteRepeat);
  char block[512];
  std::memset(block, byte, sizeof block);
  while (count > 0) {
    const std::uint32_t n = count > 512 ? 512u : static_cast<std::uint32_t>(count);
    const int rc = file4seqWrite(w, block, n);
    if (rc < 0) return rc;
    count -= n;
  }
  return 0;
}

std::uint64_t file4seqWriteAt(const File4seqWrite* w) {
  return w->buffer == nullptr ? w->position : w->position + (w->chunkLen - w->free);
}

bool file4seqWritePatch(File4seqWrite* w, std::uint64_t position, const void* bytes, std::uint32_t length) {
  if (w->buffer == nullptr || position < w->position) return false;
  const std::uint64_t offset = position - w->position;
  const std::uint32_t at = w->chunkLen - w->free;
  if (offset + length > at) return false;
  std::memcpy(w->buffer + offset, bytes, length);
  if (w->stream) {
    // Bytes of the line still held go to the half from w->line.
    const std::uint32_t lineStart = at - at % lineLen;
    if (offset + length > lineStart) {
      const std::uint32_t from = offset > lineStart ? static_cast<std::uint32_t>(offset) : lineStart;
      std::memcpy(w->line + (from - lineStart), static_cast<const char*>(bytes) + (from - offset),
                  static_cast<std::uint32_t>(offset) + length - from);
    }
  }
  return true;
}

int file4seqWriteFinish(File4seqWrite* w) {
  if (w == nullptr || w->file == nullptr) return 0;
  const int rc = file4seqWriteFlush(w);
  // Every write handed over is settled even after a failure, so that no
  // half is still in the worker's hands when the caller frees the buffer.
  const int settled = file4writeDelaySettle(w->file, 1);
  waitFor(w->half1Done, [](int v) { return v == 1; });
  waitFor(w->half2Done, [](int v) { return v == 1; });
  // Blocks cached while the writer wrote past them are stale.
  const int dropped = w->file->cached ? cache4writeBack(w->file, 1) : 0;
  if (rc < 0) return rc;
  if (dropped < 0) return dropped;
  return settled < 0 ? -1 : 0;
}

}  // namespace tessaly
