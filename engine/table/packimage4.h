// The pack image: the packed tail of a data file, written to a file beside
// it ("<data file name>-pack") before any byte of the table changes, so that
// a pack cut short at any instant can be finished by the next open.
//
// A pack writes the image's payload, then the image's header (the commit
// point); only then does it copy the payload into the table, set the count,
// cut the file and delete the image. Each step's writes are made before the
// next begins, so a process that dies at any instant leaves one of the
// states below; nothing is flushed to the disk, so power loss is not
// covered (as it was not before). An image without a valid header was never committed: the table
// is untouched and the image is deleted. A committed image is applied again
// (the copy is idempotent) and then deleted.
//
// The image (integers little-endian):
//   0   8  magic "TSPACK1\0"
//   8   4  header length of the table
//   12  4  record length of the table
//   16  4  records kept by the pack
//   20  4  checksum of the payload (FNV-1a, 32 bits)
//   24  8  length of the data file before the pack
//   32  8  position in the data file where the payload goes
//   40  8  payload length (the kept records after the first dropped one,
//          then the end-of-file byte 0x1A)
//   48  12 zero
//   60  4  checksum of bytes 0 to 59
//   64     the payload
#pragma once

#include <cstddef>
#include <cstdint>

#include "file/file4.h"

namespace tessaly {

struct Code4;
struct Data4file;

namespace packImage {
constexpr std::size_t headerSize = 64;
}

struct PackImage4 {
  File4 file;
  std::uint32_t headerLen;
  std::uint32_t recWidth;
  std::uint32_t kept;
  std::uint32_t checksum;        // of the payload (packImage4checksumValue)
  std::uint64_t originalLength;
  std::uint64_t start;
  std::uint64_t payloadLength;
};

// Running checksum, the same however the bytes are split: a Fletcher sum
// (a byte sum from 1 and the sum of those sums, each modulo 2^32), which
// takes an add per byte where a multiply chain would take several cycles.
std::uint64_t packImage4checksum(std::uint64_t state, const void* bytes, std::size_t length);
constexpr std::uint64_t packImage4checksumStart = 1;
// The 32 bits a header keeps of a running checksum.
std::uint32_t packImage4checksumValue(std::uint64_t state);

// The image's name for a data file; false when it does not fit.
bool packImage4name(char* out, std::size_t size, const char* dataFileName);

// Creates (or truncates) the image beside the data file; 0 or a negative
// code after a report.
int packImage4create(PackImage4* image, Data4file* d);
// Writes the header once the payload's writes are made: from here on the
// pack is finished by the next open if this process dies.
int packImage4commit(PackImage4* image);
// Copies the committed payload into the data file, writes the record count
// and cuts the file. `buffer` (may be null) speeds the copy.
int packImage4apply(PackImage4* image, Data4file* d, char* buffer, std::uint32_t bufferLen);
// Closes the image; deletes it when `remove` is set.
void packImage4close(PackImage4* image, bool remove);

// At the open of a data file held exclusively and writable, before its
// header is read: finishes a pack a committed image describes and deletes
// an image that was never committed. 0 when there was nothing to do or the
// pack was finished; a negative code after a report otherwise (the open
// then fails and the image stays for the next try).
int packImage4recover(Data4file* d, const char* asPassed);

}  // namespace tessaly
