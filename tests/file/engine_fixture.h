// An engine context for file tests, with or without the background workers,
// and distinct test bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "context/code4.h"
#include "start/start4.h"

namespace file_tests {

constexpr int withWorkers = 0;
constexpr int withoutWorkers = 1;

struct Engine {
  explicit Engine(int noWorkers) { EXPECT_EQ(tessaly::code4init(&c4, nullptr, 6500, 0, noWorkers), 0); }
  ~Engine() { undo(); }
  int undo() { return c4.initDone ? tessaly::code4initUndo(&c4) : 0; }
  tessaly::Code4 c4{};
};

// Distinct bytes for every position and seed.
inline std::string pattern(std::size_t n, int seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; i++) {
    s[i] = static_cast<char>('A' + (i * 7 + static_cast<std::size_t>(seed) * 13) % 53);
  }
  return s;
}

}  // namespace file_tests
