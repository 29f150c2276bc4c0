#!/usr/bin/env bash
# Builds ldapmaint, generates a sample ldapext table with a memo file and a
# production index in demo/ and runs the whole job on it.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSALY_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)" --target ldapmaint mkldapext
rm -rf demo && mkdir demo
build/tools/mkldapext --dir demo --records 1000 --memo --index --seed 7
cd demo && ../build/app/ldapmaint
