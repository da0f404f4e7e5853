#!/usr/bin/env bash
# Throughput of a BMC update on emulated hardware, in one guest boot: the
# virtual board's BMC (tolvanex-sim-bmc) is QEMU's external BMC behind QEMU's
# KCS interface, and the static tolvanex runs
#   -ni -upload -b -op -pia -primary examples/bmc-update.hex
# first over the raw KCS driver and then, once the guest has loaded ipmi_si and
# ipmi_devintf, through /dev/ipmi0. Right before each update, kcs_bench
# measures the Get Device ID round trips per second of the same path: the
# protocol's ceiling is 16 bytes of flash a request at that rate. The guest
# runs in real time (no warp), so the update's prescribed waits (60 s for the
# BMC at 0x20: 5 s after the enter request; 5 exit requests 2 s apart, then
# 5 s and 40 s) are taken out of its wall time. Each path runs ROUNDS rounds
# of the two, in turn, so that a busy spell of a shared machine is seen.
#
# Needs what the QEMU suites need (scripts/setup.sh), cmake, ninja and a C++20 compiler.
#
# Settings (environment):
#   BUILD_DIR     Release build with the static tolvanex (default: build-bench-qemu)
#   SECONDS_EACH  seconds of each Get Device ID loop (default 10)
#   ROUNDS        rounds of loop and update on each path (default 2)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build-bench-qemu}
SECONDS_EACH=${SECONDS_EACH:-10}
ROUNDS=${ROUNDS:-2}
readonly prescribed_waits_s=60 chunk_bytes=16

work=$(mktemp -d "${TMPDIR:-/tmp}/tvx-bench-update.XXXXXX")
trap 'rm -rf "$work"' EXIT

cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVANEX_STATIC=ON \
  -DTOLVANEX_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" --target tolvanex kcs_bench tolvanex-sim-bmc >/dev/null

# The board of the QEMU suites' update, in a folder of its own (its flash file lands there).
mkdir "$work/board"
cp "$ROOT/tests/qemu/boards/extern-bmc.json" "$ROOT/examples/boards/bmc-firmware.hex" \
  "$ROOT/tests/qemu/images/hsc-installed.hex" "$work/board/"
printf '#!/bin/sh\nexec %q --board %q --port-file "$RIG_BMC_PORT_FILE"\n' \
  "$BUILD_DIR/tolvanex-sim-bmc" "$work/board/extern-bmc.json" >"$work/bmc.sh"
chmod +x "$work/bmc.sh"

# One line per round: the Get Device ID rate, then the update's wall time and
# the 16-byte flash requests it made, counted by their progress lines.
cat >"$work/guest.sh" <<GUEST
#!/bin/sh
cd /rig/work
now() { cut -d" " -f1 /proc/uptime; }
rounds() {
  for round in \$(seq $ROUNDS); do
    rate=\$(./kcs_bench $SECONDS_EACH 2>/dev/null | sed -n 's/.*: \([0-9]*\) per second.*/\1/p')
    start=\$(now)
    ./tolvanex -ni -upload -b -op -pia -primary bmc-update.hex >/tmp/out 2>/tmp/err
    status=\$?
    end=\$(now)
    tr '\r' '\n' </tmp/err >/tmp/lines
    echo "round \$1 \$round \$rate \$start \$end \$status \$(grep -c '^Uploading .* -> ' /tmp/lines)" \
      "\$(grep -c '^Verifying .* -> ' /tmp/lines) \$(grep -c '^Reading .* -> ' /tmp/lines)"
  done
}
rounds raw-KCS
/rig/load-later.sh >/dev/null
rounds /dev/ipmi0
GUEST
chmod +x "$work/guest.sh"

"$ROOT/tests/qemu/rig/run-in-guest.sh" -q -t $((ROUNDS * 2 * (prescribed_waits_s + SECONDS_EACH + 300))) -l @kcs \
  -x "$work/bmc.sh" -f "$BUILD_DIR/tolvanex" -f "$BUILD_DIR/kcs_bench" -f "$ROOT/examples/bmc-update.hex" kcs \
  "$work/guest.sh" >"$work/rounds.txt"

echo "| path | round | Get Device ID per second | ceiling (bytes/s) | update wall s | less the waits s | bytes uploaded + verified | bytes/s | of the ceiling | flash requests (with the checks' reads) | per second |"
echo "|---|---|---|---|---|---|---|---|---|---|---|"
awk -v waits=$prescribed_waits_s -v chunk=$chunk_bytes '
  $1 == "round" {
    path = $2; round = $3; rate = $4; wall = $6 - $5; status = $7; up = $8; ver = $9; reads = $10
    net = wall - waits
    bytes = (up + ver) * chunk
    printf "| %s | %d | %d | %d | %.1f | %.1f | %d | %.0f | %.2f%s | %d | %.0f |\n", path, round, rate, rate * chunk,
      wall, net, bytes, bytes / net, bytes / net / (rate * chunk), status == 0 ? "" : " (exit " status ")",
      up + ver + reads, (up + ver + reads) / net
    if (rate > best_rate[path]) best_rate[path] = rate
    if (best_net[path] == 0 || net < best_net[path]) { best_net[path] = net; best_bytes[path] = bytes }
    if (status != 0) failed[path] = 1
    if (!(path in order)) { order[path] = ++paths; name[paths] = path }
  }
  # A busy spell of a shared machine slows any single measurement: the
  # fastest loop and the fastest update of each path are the least disturbed.
  END {
    print ""
    print "| path | fastest Get Device ID loop (ceiling bytes/s) | fastest update, less the waits (bytes/s) | of the ceiling |"
    print "|---|---|---|---|"
    for (i = 1; i <= paths; i++) {
      p = name[i]
      rate = best_bytes[p] / best_net[p]
      printf "| %s | %d | %.0f | %.2f%s |\n", p, best_rate[p] * chunk, rate, rate / (best_rate[p] * chunk),
        failed[p] ? " (an update failed)" : ""
    }
  }' "$work/rounds.txt"
