#!/usr/bin/env bash
# Builds the static tolvanex that the QEMU suites run in their guests, and
# kcs_bench, which some of them run to show which controller answers how. It has a
# build folder of its own: the sanitizers of the test build cannot link
# statically, and the guest has no libraries.
#
# usage: build_static.sh SOURCE_DIR BUILD_DIR CXX_COMPILER GENERATOR [COMPILER_LAUNCHER]
set -euo pipefail
[ $# -eq 4 ] || [ $# -eq 5 ] || {
  echo "usage: $0 SOURCE_DIR BUILD_DIR CXX_COMPILER GENERATOR [COMPILER_LAUNCHER]" >&2
  exit 2
}
source_dir=$1 build_dir=$2 compiler=$3 generator=$4 launcher=${5:-}
# shellcheck source=tests/qemu/qemu_available.sh
. "$(dirname "$0")/qemu_available.sh"
if ! reason=$(qemu_ready); then
  echo "SKIPPED: no static build for the QEMU suites: $reason"
  exit 77
fi
cmake -S "$source_dir" -B "$build_dir" -G "$generator" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_CXX_COMPILER_LAUNCHER="$launcher" -DTOLVANEX_STATIC=ON \
  -DTOLVANEX_TESTS=OFF >/dev/null
cmake --build "$build_dir" --target tolvanex kcs_bench
