// The memo file (FPT) layout, written down once.
//
// Big-endian throughout. The header's first 8 bytes hold the next free block
// (4 bytes), 2 unused bytes kept as read, and the block size (2 bytes); the
// header fills the blocks up to byte 512. Block n starts at byte n * block
// size. A value starts at a block with its type (4 bytes, 1 for text) and its
// length (4 bytes), followed by its bytes, and takes
// (length + block size + 7) / block size blocks.
#pragma once

#include <cstdint>

namespace tessaly::fpt {

constexpr unsigned headerUsed = 8;    // bytes of the header this engine uses
constexpr unsigned headerSize = 512;  // the header's extent in the file
constexpr unsigned offNextFree = 0;
constexpr unsigned offBlockSize = 6;

constexpr unsigned blockHeader = 8;  // type and length in front of a value
constexpr unsigned offValueType = 0;
constexpr unsigned offValueLength = 4;
constexpr std::uint32_t typeText = 1;

// Blocks a value of `length` bytes takes.
constexpr std::uint64_t blocksFor(std::uint64_t length, unsigned blockSize) {
  return (length + blockSize + 7) / blockSize;
}

}  // namespace tessaly::fpt
