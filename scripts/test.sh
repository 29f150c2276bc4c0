#!/usr/bin/env bash
# Builds and runs every test: a normal build, an AddressSanitizer and
# UndefinedBehaviorSanitizer build, a ThreadSanitizer build, and a short run
# of the index node fuzz target (clang with libFuzzer, a build of its own).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
run() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DTESSALY_TESTS=ON -DTESSALY_BENCH=OFF "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs"
}
run build -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run build-asan -DCMAKE_BUILD_TYPE=Debug -DTESSALY_SANITIZE=address
TSAN_OPTIONS=halt_on_error=1 run build-tsan -DCMAKE_BUILD_TYPE=Debug -DTESSALY_SANITIZE=thread

# The fuzz target runs briefly here; longer runs take -max_total_time.
cmake -S tests/fuzz -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build-fuzz -j"$jobs"
mkdir -p build-fuzz/corpus
build-fuzz/fuzz_index_node -max_total_time=30 -max_len=520 -timeout=20 build-fuzz/corpus
