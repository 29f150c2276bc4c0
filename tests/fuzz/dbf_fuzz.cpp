// Fuzz target over the data file: the input is a whole table file, its
// header and field descriptors included, put beside a small valid memo
// file. It is opened shared and read-only, then exclusively and writable,
// and read through: every field of the first and last records and of a
// stretch in record order both ways, memo values, the count. The engine
// must report a damage code (or nothing) and never crash or hang.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "context/code4.h"
#include "fuzz/fuzz_table.h"
#include "start/start4.h"
#include "support/support.h"
#include "table/table_builder.h"

// No hook is registered: the fuzzer watches for crashes, not messages.
namespace {

struct State {
  tessaly::Code4 c4{};
  testing_support::ScratchDir* dir = nullptr;
  std::string memo;
};

State& state() {
  static State s;
  if (s.dir == nullptr) {
    s.dir = new testing_support::ScratchDir;
    if (tessaly::code4init(&s.c4, nullptr, 6500, 0, 1) != 0) std::abort();
    s.c4.syncToDisk = 0;  // scratch files: the runs go faster
    // Values in the first blocks that a fuzzed reference may point at.
    s.memo = table_builder::memoFile(64, {"first", std::string(100, 'x'), "", "third value"});
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  State& s = state();
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  for (fuzz_table::Open how : {fuzz_table::Open::shared, fuzz_table::Open::exclusive}) {
    testing_support::writeFile(s.dir->file("T.DBF"), bytes);
    testing_support::writeFile(s.dir->file("T.FPT"), s.memo);
    const fuzz_table::Outcome out = fuzz_table::readTable(&s.c4, s.dir->file("T"), how, 0, false);
    if (out.endless) std::abort();
    if (out.unexpected != 0) std::abort();
  }
  return 0;
}
