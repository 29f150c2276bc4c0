// Byte-range locks and the lock byte map shared with other processes.
//
// Processes that share a table coordinate by locking bytes far beyond the
// real data of each file. The map, for a lock offset base of 0:
//   FoxPro layout (Visual FoxPro versions 0x30 to 0x32, or a production
//   index flag):
//     record n        0x7FFFFFFE - n, 1 byte
//     append point    0x7FFFFFFE, 1 byte
//   plain layout:
//     record n        0x40000000 + (n - 1) * record length + header length, 1 byte
//     append point    0x40000000, 1 byte
//   whole data file   0x40000000, 0x3FFFFFFF bytes (both layouts)
//   index file        0x7FFFFFFE, 1 byte
//   memo file         0x40000000, 1 byte
// With a non-zero base B the positions are 64-bit with B as the high half:
// record n at B:n, append B:0, file B:0 for 0xFFFFFFFF bytes, index
// B:0x7FFFFFFE, memo B:0x40000000.
// Files opened exclusively or deny-write take no locks.
#pragma once

#include <cstdint>

namespace tessaly {

struct File4;
struct Data4file;

struct LockRange {
  std::uint64_t position;
  std::uint64_t length;
};

// The ranges of a data file are worked out beside the table locks.
LockRange lock4record(const Data4file* d, long recordNumber);
LockRange lock4append(const Data4file* d);
LockRange lock4file(const Data4file* d);
LockRange lock4index(int lockOffsetBase);
LockRange lock4memo(int lockOffsetBase);

std::uint64_t lock4withBase(int lockOffsetBase, std::uint32_t low);

int file4lock(File4* f, std::uint64_t position, std::uint64_t length);
int file4unlock(File4* f, std::uint64_t position, std::uint64_t length);

}  // namespace tessaly
