// A checksum of a set of (key, record number) entries that does not depend
// on their order: the sum of a strong 64-bit mix of every entry, in two
// lanes of independent mixes (128 bits), and the count. The rebuild sums
// the keys it evaluates and the entries a tag holds; equal sums and counts
// over entries the tag holds in strictly ascending order mean the tag holds
// exactly what a sort of the evaluated keys would give. The seed comes from
// the caller, so that no file can be made to match a given seed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tessaly {

class Key4sum {
 public:
  explicit Key4sum(std::uint64_t seed = 0) : seed_(seed) {}

  void add(const unsigned char* key, std::size_t keyLen, std::uint32_t recNo) {
    std::uint64_t a = seed_ ^ (0x9e3779b97f4a7c15ull * (recNo + 1ull));
    std::uint64_t b = ~seed_ ^ (0xc2b2ae3d27d4eb4full * (recNo + 1ull));
    std::size_t at = 0;
    for (; at + 8 <= keyLen; at += 8) {
      std::uint64_t word;
      std::memcpy(&word, key + at, 8);
      a = mix(a ^ word, 0xff51afd7ed558ccdull);
      b = mix(b + word, 0xc4ceb9fe1a85ec53ull);
    }
    if (at < keyLen) {
      std::uint64_t word = 0;
      std::memcpy(&word, key + at, keyLen - at);
      a = mix(a ^ word ^ (keyLen << 56), 0xff51afd7ed558ccdull);
      b = mix(b + word + keyLen, 0xc4ceb9fe1a85ec53ull);
    }
    lanes_[0] += mix(a, 0x94d049bb133111ebull);
    lanes_[1] += mix(b, 0xbf58476d1ce4e5b9ull);
    count_++;
  }
  std::uint64_t count() const { return count_; }
  bool operator==(const Key4sum& o) const {
    return count_ == o.count_ && lanes_[0] == o.lanes_[0] && lanes_[1] == o.lanes_[1];
  }

 private:
  static std::uint64_t mix(std::uint64_t x, std::uint64_t k) {
    x ^= x >> 33;
    x *= k;
    x ^= x >> 29;
    x *= 0x9fb21c651e98df25ull;
    x ^= x >> 32;
    return x;
  }

  std::uint64_t seed_;
  std::uint64_t lanes_[2] = {0, 0};
  std::uint64_t count_ = 0;
};

}  // namespace tessaly
