#include "table/packmap4.h"

#include <cassert>
#include <cstdlib>

namespace tessaly {
namespace {

// The bits set in a word, by adding neighbouring fields: a plain build for
// any x86-64 has no popcount instruction, and std::popcount becomes a
// library call that looks up each byte in a table.
int bitsSet(std::uint64_t x) {
  x -= (x >> 1) & 0x5555555555555555ull;
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return static_cast<int>((x * 0x0101010101010101ull) >> 56);
}

}  // namespace

PackMap4::~PackMap4() { packMap4free(this); }

bool packMap4init(PackMap4* m, long count) {
  packMap4free(m);
  if (count < 0 || count > packMap4maxRecords) return false;
  const std::size_t words = static_cast<std::size_t>(count) / 64 + 1;
  m->words = static_cast<PackMap4word*>(std::calloc(words, sizeof(PackMap4word)));
  if (m->words == nullptr) return false;
  m->count = count;
  return true;
}

void packMap4keep(PackMap4* m, long recNo) {
  assert(m->words != nullptr && !m->ready && recNo >= 1 && recNo <= m->count);
  const auto bit = static_cast<std::size_t>(recNo - 1);
  // Ascending: nothing at or after this record in its word yet.
  assert((m->words[bit / 64].kept >> (bit % 64)) == 0);
  m->words[bit / 64].kept |= std::uint64_t{1} << (bit % 64);
}

void packMap4finish(PackMap4* m) {
  assert(m->words != nullptr);
  std::uint64_t total = 0;
  const std::size_t words = static_cast<std::size_t>(m->count) / 64 + 1;
  for (std::size_t w = 0; w < words; w++) {
    m->words[w].before = total;
    total += static_cast<std::uint64_t>(bitsSet(m->words[w].kept));
  }
  m->ready = true;
}

long packMap4newNumber(const PackMap4* m, long recNo) {
  assert(m->ready);
  if (recNo < 1 || recNo > m->count) return 0;
  const auto bit = static_cast<std::size_t>(recNo - 1);
  const PackMap4word& w = m->words[bit / 64];
  const std::uint64_t mask = std::uint64_t{1} << (bit % 64);
  if ((w.kept & mask) == 0) return 0;
  return static_cast<long>(w.before) + bitsSet(w.kept & (mask - 1)) + 1;
}

void packMap4free(PackMap4* m) {
  std::free(m->words);
  m->words = nullptr;
  m->count = 0;
  m->ready = false;
}

}  // namespace tessaly
