#!/usr/bin/env bash
# Gives every fuzz target a bounded run (seconds each, default 30) under
# AddressSanitizer and UndefinedBehaviorSanitizer; any finding fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
scripts/setup.sh
cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
  -DTOLVANEX_FUZZ=ON -DTOLVANEX_TESTS=OFF -DTOLVANEX_FUZZ_SECONDS="$seconds" >/dev/null
targets=$(cd tests/fuzz && ls *_fuzz.cpp | sed 's/\.cpp$//')
cmake --build build-fuzz --target $targets
ctest --test-dir build-fuzz -L fuzz --output-on-failure
