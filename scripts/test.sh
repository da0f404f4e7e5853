#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test,
# the QEMU suites (label qemu) included; those build their own static tolvanex.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOLVANEX_SANITIZE=ON >/dev/null
cmake --build build-test
ctest --test-dir build-test --output-on-failure -j "$(nproc)"
# A suite that cannot run here (the QEMU ones without QEMU) says why.
grep -h '^SKIPPED:' build-test/Testing/Temporary/LastTest.log | sort -u || true
