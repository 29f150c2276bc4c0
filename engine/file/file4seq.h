// Sequential reader and writer over a File4 and a caller's buffer.
//
// Both turn many small transfers into few large ones, aligned to 1024-byte
// boundaries of the file after the first. With two halves the reader lets
// the read-ahead worker fill one half while the caller takes bytes from the
// other, and the writer hands a full half to the write-behind worker while
// the caller fills the other. It sits above the file layer's entry points
// and reaches the workers' queues (file/worker4.h) for its halves.
#pragma once

#include <cstdint>

#include "file/file4.h"

namespace tessaly {

struct File4seqRead {
  File4* file;
  std::uint64_t position;   // of the next transfer from the file
  char* buffer;             // the half being handed out; null: unbuffered
  std::uint32_t nextReadLen;
  std::uint32_t bufferLen;  // working length of a half (or the whole buffer)
  std::uint32_t filled;
  std::uint32_t left;
  int readAhead;
  char* half1;
  char* half2;
  int half1Count;           // written by the read-ahead completion
  int half2Count;
  int half1State;           // 1 read directly, 2 read-ahead queued, 3 filled
  int half2State;
};

struct File4seqWrite {
  File4* file;
  std::uint64_t position;   // of the first byte of the current half
  char* buffer;             // the half being filled; null: unbuffered
  std::uint32_t halfLen;
  std::uint32_t chunkLen;
  std::uint32_t free;
  char* half1;
  char* half2;
  int half1Done;            // set by the write-behind completion
  int half2Done;
  // With the write-behind worker, whole 64-byte lines of a half are copied
  // with streaming stores; the bytes of the line being filled wait in
  // `line` until it is whole or the half is handed over.
  int stream;
  char line[64];
};

int file4seqReadInit(File4seqRead* r, File4* f, std::uint64_t position, void* buffer, std::uint32_t bufferLen,
                     int readAhead);
std::uint32_t file4seqRead(File4seqRead* r, void* destination, std::uint32_t length);
int file4seqReadAll(File4seqRead* r, void* destination, std::uint32_t length);
void file4seqReadFinish(File4seqRead* r);

int file4seqWriteInit(File4seqWrite* w, File4* f, std::uint64_t position, void* buffer, std::uint32_t bufferLen);
int file4seqWrite(File4seqWrite* w, const void* source, std::uint32_t length);
int file4seqWriteRepeat(File4seqWrite* w, long count, char byte);
int file4seqWriteFlush(File4seqWrite* w);
int file4seqWriteFinish(File4seqWrite* w);
// Where the writer's next byte goes in the file.
std::uint64_t file4seqWriteAt(const File4seqWrite* w);
// Changes bytes written through the writer while they still lie in the
// half being filled; false when they do not (the caller writes them then).
bool file4seqWritePatch(File4seqWrite* w, std::uint64_t position, const void* bytes, std::uint32_t length);

}  // namespace tessaly
