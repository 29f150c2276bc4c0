#!/usr/bin/env bash
# The long sweeps in full: the tool's job with every operation failing in
# turn and the process ending at every write (on the deep-tree index fixture
# at 150 points of the job), the worker model test over 200 seeds, twice at
# once, and the block cache ended at every write. The test command runs a
# spread of them.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DTESSALY_TESTS=ON -DTESSALY_BENCH=OFF >/dev/null
cmake --build build -j"$(nproc)"
export TESSALY_SWEEP=full
build/tests/test_app --gtest_filter='*JobSweep*'
build/tests/test_table --gtest_filter='PackSafety*'
build/tests/test_file --gtest_filter='Cache4.EndedProcess*'
build/tests/test_file --gtest_filter='WorkerTest.RandomOperations*' &
first=$!
build/tests/test_file --gtest_filter='WorkerTest.RandomOperations*'
wait "$first"
