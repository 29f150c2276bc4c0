// The side files of a table as the recovery fuzz target sees them: which
// file an input is, its checksums made again so that fuzzed layouts get
// past them, and whether it is committed (a header or checkpoint whose
// checksum holds), the least an open needs before it may change the table.
// A walk of the layouts that trusts the lengths and leaves every other
// check to the engine.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "file/image4.h"

namespace side_files {

enum class Kind { redo, pack, reindex };

constexpr unsigned char sealBit = 0x04;

inline Kind kindOf(unsigned char selector) {
  switch (selector & 3) {
    case 1:
      return Kind::pack;
    case 2:
      return Kind::reindex;
    default:
      return Kind::redo;
  }
}

inline unsigned char selectorOf(Kind kind) { return kind == Kind::pack ? 1 : kind == Kind::reindex ? 2 : 0; }

inline const char* fileName(Kind kind) {
  return kind == Kind::redo ? "T.DBF-redo" : kind == Kind::pack ? "T.DBF-pack" : "T.CDX-reindex";
}

inline std::uint64_t get(const std::string& b, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; i--) v = v << 8 | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}
inline void put(std::string& b, std::size_t at, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; i++) b[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
}

inline std::uint32_t sum(const std::string& b, std::size_t at, std::size_t length) {
  return tessaly::image4checksumValue(tessaly::image4checksum(tessaly::image4checksumStart, b.data() + at, length));
}
// The sum of images of earlier builds: FNV-1a.
inline std::uint32_t fnv(const std::string& b, std::size_t at, std::size_t length) {
  std::uint32_t h = 2166136261u;
  for (std::size_t i = 0; i < length; i++) h = (h ^ static_cast<unsigned char>(b[at + i])) * 16777619u;
  return h;
}

inline bool magicAt(const std::string& b, std::size_t at, const char* magic) {
  return b.size() >= at + 8 && std::memcmp(b.data() + at, magic, 8) == 0;
}

// Magics are compared with their terminating zero: 8 bytes.
// A 64-byte head at `at` whose checksum (bytes 60 to 63, over 0 to 59)
// holds; `fnvToo` takes the older sum as well.
inline bool headWhole(const std::string& b, std::size_t at, bool fnvToo) {
  if (b.size() < at + 64) return false;
  const std::uint32_t stored = static_cast<std::uint32_t>(get(b, at + 60, 4));
  return stored == sum(b, at, 60) || (fnvToo && stored == fnv(b, at, 60));
}
inline void sealHead(std::string& b, std::size_t at) {
  if (b.size() >= at + 64) put(b, at + 60, sum(b, at, 60), 4);
}

// An image of file/image4.h: the payload's sum, when it is all there, then
// the header's.
inline void sealImage(std::string& b) {
  if (b.size() < 64) return;
  const std::uint64_t payload = get(b, 40, 8);
  if (payload <= b.size() - 64) put(b, 20, sum(b, 64, static_cast<std::size_t>(payload)), 4);
  sealHead(b, 0);
}

// A journal of batches: the header, then each batch's trailer sum.
inline void sealJournal(std::string& b) {
  sealHead(b, 0);
  for (std::size_t at = 64; at + 12 <= b.size();) {
    const std::size_t begin = at;
    while (at + 12 <= b.size() && get(b, at + 8, 4) != 0) at += 12 + static_cast<std::size_t>(get(b, at + 8, 4));
    if (at + 32 > b.size()) return;
    std::uint64_t s = tessaly::image4checksum(tessaly::image4checksumStart, b.data() + begin, at - begin);
    s = tessaly::image4checksum(s, b.data() + at, 28);
    put(b, at + 28, tessaly::image4checksumValue(s), 4);
    at = (at + 32 + 511) / 512 * 512;
  }
}

// A pack log's slot at `at`: the saved records' sum, then the head's.
inline void sealSlot(std::string& b, std::size_t at) {
  if (b.size() < at + 64) return;
  const std::uint64_t saved = get(b, at + 28, 4) * get(b, at + 12, 4);
  if (saved <= b.size() - at - 64) put(b, at + 40, sum(b, at + 64, static_cast<std::size_t>(saved)), 4);
  sealHead(b, at);
}

inline void seal(Kind kind, std::string& b) {
  if (magicAt(b, 0, "TSJRNL2")) {
    sealJournal(b);
  } else if (kind == Kind::pack && magicAt(b, 0, "TSPACK2")) {
    sealSlot(b, 0);
    const std::uint64_t second = b.size() >= 64 ? get(b, 48, 8) : b.size();
    sealSlot(b, second < b.size() ? static_cast<std::size_t>(second) : b.size() / 2);
  } else {
    sealImage(b);
  }
}

// Whether the side file is committed: its header, or with the pack log one
// of its checkpoints' heads, whole.
inline bool committed(Kind kind, const std::string& b) {
  switch (kind) {
    case Kind::redo:
      return (magicAt(b, 0, "TSJRNL2") || magicAt(b, 0, "TSJRNL1")) &&
             headWhole(b, 0, true);
    case Kind::pack:
      if (magicAt(b, 0, "TSPACK2")) {
        // The second slot begins where a whole first one says, or halfway.
        const bool first = headWhole(b, 0, false);
        const std::uint64_t second = first ? get(b, 48, 8) : b.size() / 2;
        return first || (second < b.size() && magicAt(b, static_cast<std::size_t>(second), "TSPACK2") &&
                         headWhole(b, static_cast<std::size_t>(second), false));
      }
      return magicAt(b, 0, "TSPACK1") && headWhole(b, 0, true);
    case Kind::reindex:
      return magicAt(b, 0, "TSINDX1") && headWhole(b, 0, true);
  }
  return false;
}

}  // namespace side_files
