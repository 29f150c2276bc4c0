#!/usr/bin/env bash
# The long sweeps in full: the tool's job with every operation failing in
# turn, the process ending at every write and the power cut (simulated)
# before every sync and at every write (on the deep-tree index fixture
# and on a generated table whose rebuild sorts through spools, at 150 points
# of the job), the worker model test over 200 seeds, twice at
# once, the index model test over its layouts at many more steps, the
# block cache ended at every write, and each fuzz target for
# FUZZ_SECONDS (600 by default). The test command runs a spread of them.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DTESSALY_TESTS=ON -DTESSALY_BENCH=OFF >/dev/null
cmake --build build -j"$(nproc)"
export TESSALY_SWEEP=full
build/tests/test_app --gtest_filter='*JobSweep*'
build/tests/test_table --gtest_filter='PackSafety*'
build/tests/test_table --gtest_filter='Layouts/IndexModel*'
build/tests/test_file --gtest_filter='Cache4.EndedProcess*'
build/tests/test_file --gtest_filter='WorkerTest.RandomOperations*' &
first=$!
build/tests/test_file --gtest_filter='WorkerTest.RandomOperations*'
wait "$first"
# Fuzzing: new inputs and crashes go to a scratch directory; a crash is
# worth adding to the target's seed corpus once fixed.
CXX=clang++ cmake -S tests/fuzz -B build-fuzz >/dev/null
cmake --build build-fuzz -j"$(nproc)"
fuzzwork=$(mktemp -d)
trap 'rm -rf "$fuzzwork"' EXIT
mkdir -p "$fuzzwork/expr" "$fuzzwork/index" "$fuzzwork/dbf" "$fuzzwork/cdx" "$fuzzwork/fpt" "$fuzzwork/recovery"
seconds=${FUZZ_SECONDS:-600}
build-fuzz/expr_fuzz -max_total_time="$seconds" -max_len=1024 -artifact_prefix="$fuzzwork/" "$fuzzwork/expr" tests/fuzz/corpus
build-fuzz/fuzz_index_node -max_total_time="$seconds" -max_len=520 -timeout=20 -artifact_prefix="$fuzzwork/" "$fuzzwork/index" tests/fuzz/index_corpus
build-fuzz/dbf_fuzz -max_total_time="$seconds" -max_len=8192 -timeout=20 -artifact_prefix="$fuzzwork/" "$fuzzwork/dbf" tests/fuzz/dbf_corpus
build-fuzz/cdx_fuzz -max_total_time="$seconds" -max_len=32768 -timeout=20 -artifact_prefix="$fuzzwork/" "$fuzzwork/cdx" tests/fuzz/cdx_corpus
build-fuzz/fpt_fuzz -max_total_time="$seconds" -max_len=8192 -timeout=20 -artifact_prefix="$fuzzwork/" "$fuzzwork/fpt" tests/fuzz/fpt_corpus
build-fuzz/recovery_fuzz -max_total_time="$seconds" -max_len=16384 -timeout=20 -artifact_prefix="$fuzzwork/" "$fuzzwork/recovery" tests/fuzz/recovery_corpus
