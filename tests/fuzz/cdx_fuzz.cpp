// Fuzz target over the index file whole: the input is a compound index
// (tag directory, every tag header, the nodes, any block size) put beside
// a small valid table and memo file. The table is opened read-only with
// others free only to read (opened shared, the engine would take damage for
// another process's change and wait for it), then exclusively and writable,
// with the index as its production index: every tag is walked both ways and sought, and the
// table checked as --check does; then the index is opened on its own and
// walked by the tag readers and the rebuild's leaf reader. The engine must
// report a damage code (or nothing) and never crash, read outside a node or
// walk without end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "context/code4.h"
#include "fuzz/fuzz_fixture.h"
#include "fuzz/fuzz_table.h"
#include "index/damage.h"
#include "start/start4.h"
#include "support/support.h"

// No hook is registered: the fuzzer watches for crashes, not messages.
namespace {

struct State {
  tessaly::Code4 c4{};
  testing_support::ScratchDir* dir = nullptr;
  std::string table;
  std::string memo;
};

State& state() {
  static State s;
  if (s.dir == nullptr) {
    s.dir = new testing_support::ScratchDir;
    if (tessaly::code4init(&s.c4, nullptr, 6500, 0, 1) != 0) std::abort();
    s.c4.syncToDisk = 0;  // scratch files: the runs go faster
    s.table = fuzz_fixture::table();
    s.memo = fuzz_fixture::memoFile();
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  State& s = state();
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::string index = s.dir->file("T.CDX");
  // A walk along a tag may not visit more keys than the file could hold.
  const long cap = static_cast<long>(size) + fuzz_fixture::records;
  for (fuzz_table::Open how : {fuzz_table::Open::denyWrite, fuzz_table::Open::exclusive}) {
    testing_support::writeFile(s.dir->file("T.DBF"), s.table);
    testing_support::writeFile(s.dir->file("T.FPT"), s.memo);
    testing_support::writeFile(index, bytes);
    const fuzz_table::Outcome out = fuzz_table::readTable(&s.c4, s.dir->file("T"), how, cap, true);
    if (out.endless) std::abort();
    if (out.unexpected != 0) std::abort();
  }
  testing_support::writeFile(index, bytes);
  s.c4.currentError = 0;
  const damage::Outcome alone = damage::exercise(&s.c4, index);
  if (alone.endless) std::abort();
  if (alone.firstError != 0 && !fuzz_table::damageCode(alone.firstError)) std::abort();
  return 0;
}
