// Fuzz target over the index node reader: a valid small index with one of
// its blocks replaced by the fuzzer's bytes, then opened, walked both ways
// and sought. The engine must report -310 (or nothing) and never crash,
// read outside a node or walk without end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "context/code4.h"
#include "start/start4.h"
#include "context/error4.h"
#include "index/damage.h"
#include "support/support.h"

// No hook is registered: the fuzzer watches for crashes, not messages.
namespace {

struct State {
  tessaly::Code4 c4{};
  testing_support::ScratchDir* dir = nullptr;
  std::string valid;
  std::string path;
};

State& state() {
  static State s;
  if (s.dir == nullptr) {
    s.dir = new testing_support::ScratchDir;
    if (tessaly::code4init(&s.c4, nullptr, 6500, 0, 1) != 0) std::abort();
    s.path = s.dir->file("F.CDX");
    s.valid = damage::validIndex(&s.c4, s.path);
    if (s.valid.empty()) std::abort();
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  State& s = state();
  if (size < 2) return 0;
  // The first byte picks the block (headers included), the rest replaces it.
  const std::size_t blocks = s.valid.size() / 512;
  const std::size_t block = data[0] % blocks;
  std::string bytes = s.valid;
  const std::size_t n = size - 1 < 512 ? size - 1 : 512;
  bytes.replace(block * 512, n, reinterpret_cast<const char*>(data + 1), n);
  testing_support::writeFile(s.path, bytes);
  s.c4.currentError = 0;
  const damage::Outcome out = damage::exercise(&s.c4, s.path);
  if (out.endless) std::abort();
  if (out.firstError != 0 && out.firstError != tessaly::e4index && out.firstError != tessaly::e4memory) std::abort();
  return 0;
}
