// The memo state a table holds: its memo file and, for each memo field of a
// handle, the value as read or assigned. The memo file's layout and the
// operations on it are in memo/memo4.h.
#pragma once

#include <cstdint>

#include "file/file4.h"

namespace tessaly {

struct Data4file;
struct Field4;

struct Memo4file {
  File4 file;
  Data4file* dataFile;
  short blockSize;
  int memoLocked;
};

// Whether a memo field's value must be read from the file before use.
constexpr int memo4inBuffer = 0;
constexpr int memo4unread = 1;

// Memo state of one M or G field of a handle.
struct F4memo {
  int isChanged;
  int status;             // memo4unread or memo4inBuffer
  std::uint32_t len;
  std::uint32_t lenMax;   // capacity; the buffer has lenMax + 2 bytes
  char* contents;         // the shared empty text while lenMax is 0
  Field4* field;
};

}  // namespace tessaly
