// Fuzz target over the memo file: the input is a whole memo file (its
// header with the next free block and the block size, then the blocks with
// their type and length) put beside a small valid table whose records point
// at blocks 8 to 55. The table is opened shared and read-only, then
// exclusively and writable, and every record's memo value read through the
// engine, as are the record checks of --check, which look at each memo
// reference. The engine must report a damage code (or nothing) and never
// crash, read outside a value or allocate without bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "context/code4.h"
#include "fuzz/fuzz_fixture.h"
#include "fuzz/fuzz_table.h"
#include "start/start4.h"
#include "support/support.h"

// No hook is registered: the fuzzer watches for crashes, not messages.
namespace {

struct State {
  tessaly::Code4 c4{};
  testing_support::ScratchDir* dir = nullptr;
  std::string table;
};

State& state() {
  static State s;
  if (s.dir == nullptr) {
    s.dir = new testing_support::ScratchDir;
    if (tessaly::code4init(&s.c4, nullptr, 6500, 0, 1) != 0) std::abort();
    s.c4.syncToDisk = 0;  // scratch files: the runs go faster
    // Without the production flag: the memo values are all that is read.
    s.table = fuzz_fixture::table();
    s.table[tessaly::dbf::offFlags] = 0;
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  State& s = state();
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  for (fuzz_table::Open how : {fuzz_table::Open::shared, fuzz_table::Open::exclusive}) {
    testing_support::writeFile(s.dir->file("T.DBF"), s.table);
    testing_support::writeFile(s.dir->file("T.FPT"), bytes);
    const fuzz_table::Outcome out = fuzz_table::readTable(&s.c4, s.dir->file("T"), how, 0, true);
    if (out.endless) std::abort();
    if (out.unexpected != 0) std::abort();
  }
  return 0;
}
