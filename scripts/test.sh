#!/usr/bin/env bash
# Builds and runs every test: a normal build, an AddressSanitizer and
# UndefinedBehaviorSanitizer build, a ThreadSanitizer build, and a bounded
# runs of the fuzz targets (clang with libFuzzer, a build of its own).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
run() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DTESSALY_TESTS=ON -DTESSALY_BENCH=OFF -DTESSALY_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs"
}
run build -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run build-asan -DCMAKE_BUILD_TYPE=Debug -DTESSALY_SANITIZE=address
TSAN_OPTIONS=halt_on_error=1 run build-tsan -DCMAKE_BUILD_TYPE=Debug -DTESSALY_SANITIZE=thread

# The fuzzers have their own clang configure; new inputs go to scratch
# directories, the seed corpus stays as it is.
CXX=clang++ cmake -S tests/fuzz -B build-fuzz >/dev/null
cmake --build build-fuzz -j"$jobs"
fuzzwork=$(mktemp -d)
trap 'rm -rf "$fuzzwork"' EXIT
mkdir -p "$fuzzwork/expr" "$fuzzwork/index" "$fuzzwork/dbf" "$fuzzwork/cdx" "$fuzzwork/fpt" "$fuzzwork/recovery"
build-fuzz/expr_fuzz -runs=100000 -max_len=1024 -artifact_prefix="$fuzzwork/" "$fuzzwork/expr" tests/fuzz/corpus
build-fuzz/fuzz_index_node -max_total_time=30 -max_len=520 -timeout=20 -artifact_prefix="$fuzzwork/" "$fuzzwork/index" tests/fuzz/index_corpus
# The table's files and side files, whole: 20 seconds each.
build-fuzz/dbf_fuzz -max_total_time=20 -max_len=8192 -timeout=20 -artifact_prefix="$fuzzwork/" "$fuzzwork/dbf" tests/fuzz/dbf_corpus
build-fuzz/cdx_fuzz -max_total_time=20 -max_len=32768 -timeout=20 -artifact_prefix="$fuzzwork/" "$fuzzwork/cdx" tests/fuzz/cdx_corpus
build-fuzz/fpt_fuzz -max_total_time=20 -max_len=8192 -timeout=20 -artifact_prefix="$fuzzwork/" "$fuzzwork/fpt" tests/fuzz/fpt_corpus
build-fuzz/recovery_fuzz -max_total_time=20 -max_len=16384 -timeout=20 -artifact_prefix="$fuzzwork/" "$fuzzwork/recovery" tests/fuzz/recovery_corpus
