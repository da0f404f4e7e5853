#!/usr/bin/env bash
# Builds the static tolvanex that the QEMU suites run in their guests. It has a
# build folder of its own: the sanitizers of the test build cannot link
# statically, and the guest has no libraries.
#
# usage: build_static.sh RIG_DIR SOURCE_DIR BUILD_DIR CXX_COMPILER GENERATOR
set -euo pipefail
[ $# -eq 5 ] || { echo "usage: $0 RIG_DIR SOURCE_DIR BUILD_DIR CXX_COMPILER GENERATOR" >&2; exit 2; }
rig=$1 source_dir=$2 build_dir=$3 compiler=$4 generator=$5
# shellcheck source=tests/qemu/qemu_available.sh
. "$(dirname "$0")/qemu_available.sh"
if ! reason=$(qemu_ready "$rig"); then
  echo "SKIPPED: no static build for the QEMU suites: $reason"
  exit 77
fi
cmake -S "$source_dir" -B "$build_dir" -G "$generator" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_COMPILER="$compiler" -DTOLVANEX_STATIC=ON -DTOLVANEX_TESTS=OFF >/dev/null
cmake --build "$build_dir" --target tolvanex
