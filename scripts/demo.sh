#!/usr/bin/env bash
# Installs what is needed, builds tolvanex and tolvanex-sim, and shows the
# program at work on the virtual board: the inventory of a BMC, an update of
# its Boot Block, Op Code and PIA from an image of newer versions, the
# inventory again (the board keeps its flash in a flash file between runs), the
# same update against a board whose flash drops some writes, which ends with a
# numbered error and a non-zero status; then the updates of a mini BMC and of a
# thermal poller.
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

# The mini BMC and the thermal poller keep their flash in files beside their
# board files: work on copies so that the examples stay as they are.
work=$(mktemp -d)
cp examples/boards/mini-bmc-on-smbus.json examples/boards/bmc-with-poller.json examples/*.hex "$work"
sim=$PWD/build/tolvanex-sim
(
  cd "$work"
  step "--board mini-bmc-on-smbus.json -- -i"
  $sim --board mini-bmc-on-smbus.json -- -i
  step "--board mini-bmc-on-smbus.json -- -ni -u mfwu_231.hex m431_231.hex"
  $sim --board mini-bmc-on-smbus.json -- -ni -u mfwu_231.hex m431_231.hex
  step "--board mini-bmc-on-smbus.json -- -i"
  $sim --board mini-bmc-on-smbus.json -- -i
  step "--board bmc-with-poller.json -- -moxi -ni -u moxi_fw.hex"
  $sim --board bmc-with-poller.json -- -moxi -ni -u moxi_fw.hex
  step "--board bmc-with-poller.json -- -moxi -i"
  $sim --board bmc-with-poller.json -- -moxi -i
)
rm -rf "$work"
