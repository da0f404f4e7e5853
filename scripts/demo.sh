#!/usr/bin/env bash
# Installs what is needed, builds tolvanex and tolvanex-sim, and shows the
# program at work on the virtual board: detection, the inventory of an image
# file and the dump of its information blocks, and the updates of a mini BMC
# and of a thermal poller.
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
