#!/usr/bin/env bash
# Installs what is needed, builds tolvanex and tolvanex-sim, and shows the
# program at work on the virtual board: detection, the inventory of an image
# file and the dump of its information blocks.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target tolvanex tolvanex-sim
sim=build/tolvanex-sim

step() { printf '\n$ tolvanex-sim %s\n' "$*"; }

step "--board examples/boards/bmc-on-kcs.json -- -ni -i examples/sample.hex"
$sim --board examples/boards/bmc-on-kcs.json -- -ni -i examples/sample.hex

dump=$(mktemp)
step "-- -ni -devinfo=$dump examples/sample.hex"
$sim -- -ni -devinfo="$dump" examples/sample.hex
head -n 20 "$dump"
rm -f "$dump"

step "--board examples/boards/no-interfaces.json -- -ni -i examples/sample.hex"
status=0
$sim --board examples/boards/no-interfaces.json -- -ni -i examples/sample.hex || status=$?
echo "exit status: $status"
