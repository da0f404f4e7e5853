#!/usr/bin/env bash
# Installs what is needed, builds tolvanex and tolvanex-sim, and shows the
# program updating a BMC on the virtual board: the inventory of the BMC, an
# update of its Boot Block, Op Code and PIA from an image of newer versions,
# the inventory again (the board keeps its flash in a flash file between
# runs), and the same update against a board whose flash drops some writes,
# which ends with a numbered error and a non-zero status.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target tolvanex tolvanex-sim
sim=build/tolvanex-sim
board=examples/boards/bmc-with-firmware.json
faulty=examples/boards/bmc-flash-drops-writes.json
update=examples/bmc-update.hex

step() { printf '\n$ tolvanex-sim %s\n' "$*"; }

# The board starts from its installed firmware: forget what earlier runs wrote.
rm -f examples/boards/bmc-flash.hex

step "--board $board -- -ni -i"
$sim --board "$board" -- -ni -i

step "-- -ni -i $update"
$sim -- -ni -i "$update"

# The progress lines end in a carriage return; each is overwritten by the next.
step "--board $board -- -ni -upload -b -op -pia -primary $update"
$sim --board "$board" -- -ni -upload -b -op -pia -primary "$update"

step "--board $board -- -ni -i"
$sim --board "$board" -- -ni -i

step "--board $faulty -- -ni -upload -b -op -pia -primary $update"
status=0
$sim --board "$faulty" -- -ni -upload -b -op -pia -primary "$update" || status=$?
echo "exit status: $status"
