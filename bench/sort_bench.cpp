// sort_bench: the external sort of the tag rebuild on its own, as Google
// Benchmark micro-benchmarks: entries put until the default sort memory has
// spilled them into some 65 spools, then the merge that reads them back.
//
//   sort_bench [--benchmark_filter=...]
//
// Keys are random (every comparison a coin toss), or all equal so that the
// record numbers decide, as for a tag over mostly blank values. The spool
// file lies in the system's temporary directory.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "hook.h"
#include "tessaly.h"

namespace {

constexpr long entries = 1000000;

struct Context {
  tessaly::Code4 c4{};
  bool ok = (tessaly::error4hookSet(printErrorLine), true) &&
            tessaly::code4init(&c4, nullptr, tessaly::versionId, 0, 1) == 0;
  ~Context() {
    if (ok) tessaly::code4initUndo(&c4);
  }
};

// Keys of keyLen bytes: random letters, or blanks when `equal`.
std::vector<char> makeKeys(int keyLen, bool equal) {
  std::vector<char> keys(static_cast<std::size_t>(entries) * static_cast<std::size_t>(keyLen), ' ');
  if (equal) return keys;
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  for (char& c : keys) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    c = static_cast<char>('A' + state % 26);
  }
  return keys;
}

// Puts every key (one spool of the default sort memory at a time).
bool fill(tessaly::Sort4& sort, Context& context, const std::vector<char>& keys, int keyLen) {
  if (tessaly::sort4init(&sort, &context.c4, keyLen, 0) < 0) return false;
  for (long i = 0; i < entries; i++) {
    if (tessaly::sort4put(&sort, i + 1, keys.data() + i * keyLen, nullptr) < 0) return false;
  }
  return tessaly::sort4getInit(&sort) >= 0;
}

// Reads every entry back in order; false on an error.
bool drain(tessaly::Sort4& sort) {
  long record = 0;
  const char* key = nullptr;
  const char* info = nullptr;
  long n = 0;
  int rc;
  while ((rc = tessaly::sort4get(&sort, &record, &key, &info)) == 0) n++;
  return rc == tessaly::r4done && n == entries;
}

// The merge alone: args are the key length and whether every key is equal.
void BM_Merge(benchmark::State& state) {
  const int keyLen = static_cast<int>(state.range(0));
  const std::vector<char> keys = makeKeys(keyLen, state.range(1) != 0);
  Context context;
  if (!context.ok) return state.SkipWithError("code4init failed");
  for (auto _ : state) {
    state.PauseTiming();
    tessaly::Sort4 sort;
    const bool filled = fill(sort, context, keys, keyLen);
    state.ResumeTiming();
    if (!filled || !drain(sort)) {
      tessaly::sort4free(&sort);
      return state.SkipWithError("sort failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * entries);
}
BENCHMARK(BM_Merge)->Args({16, 0})->Args({16, 1})->Args({40, 0})->Unit(benchmark::kMillisecond);

// The whole sort: puts, run sorts, spool writes and the merge. Args as for
// the merge.
void BM_Sort(benchmark::State& state) {
  const int keyLen = static_cast<int>(state.range(0));
  const std::vector<char> keys = makeKeys(keyLen, state.range(1) != 0);
  Context context;
  if (!context.ok) return state.SkipWithError("code4init failed");
  for (auto _ : state) {
    tessaly::Sort4 sort;
    if (!fill(sort, context, keys, keyLen) || !drain(sort)) {
      tessaly::sort4free(&sort);
      return state.SkipWithError("sort failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * entries);
}
BENCHMARK(BM_Sort)->Args({16, 0})->Args({16, 1})->Args({40, 0})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
