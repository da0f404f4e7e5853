#!/usr/bin/env bash
# Runs the area update, the segment update, the mini BMC update and the
# thermal poller update on the virtual board under as many seeded fault
# schedules as asked for (the tests run 100 per scenario, 50 for the poller):
#   scripts/fault_seeds.sh [FIRST] [COUNT]
# Every run must either succeed with the image in the device's flash or end
# with a numbered error; a failing seed is printed with the setting that
# replays it.
set -euo pipefail
cd "$(dirname "$0")/.."
first=${1:-1}
count=${2:-2000}
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target e2e_tests
TOLVANEX_FAULT_SEEDS="$first:$count" build/tests/e2e_tests --gtest_filter='UpdateFaults.*' --gtest_brief=1
