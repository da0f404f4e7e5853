#!/usr/bin/env bash
# Runs the seeded schedules on the virtual board as many seeds as asked for:
# the fault schedules of the area update, the segment update, the mini BMC
# update and the thermal poller update (the tests run 100 per scenario, 50 for
# the poller), and the generated runs of the update property over flows, image
# shapes and every controller kind (a few dozen per kind in the tests):
#   scripts/fault_seeds.sh [FIRST] [COUNT]
# Every run must either succeed with the image in the device's flash or end
# with a numbered error, change nothing outside the areas it was asked for,
# and end as a run without faults must; a failing seed is printed with the
# command and the setting that replay it.
set -euo pipefail
cd "$(dirname "$0")/.."
first=${1:-1}
count=${2:-2000}
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target e2e_tests
TOLVANEX_FAULT_SEEDS="$first:$count" build/tests/e2e_tests --gtest_filter='UpdateFaults.*:UpdateProperty.*' \
  --gtest_brief=1
