#!/usr/bin/env bash
# Get Device ID round trips per second against QEMU's BMC behind its KCS
# interface, all in one guest booted by the rig (tests/qemu/rig): first through
# this project's raw KCS driver (kcs_bench, a loop in one process), then, after
# the guest has loaded the kernel's IPMI driver, through this project's
# kernel-device transport over /dev/ipmi0 (kcs_bench again: detection now
# chooses the device) and through ipmitool over /dev/ipmi0 (all requests in one
# process with "exec", and as whole runs of "ipmitool raw 0x06 0x01").
#
# Needs: cmake, ninja, a C++20 compiler, and what the rig and ipmitool need
# (scripts/setup.sh installs them); ipmitool's binary and libraries are copied
# into the guest.
#
# Settings (environment):
#   BUILD_DIR  static Release build of kcs_bench (default: build-bench-qemu)
#   SECONDS_EACH  seconds of each kcs_bench loop (default 10)
#   CALLS      requests of the ipmitool exec run (default 500)
#   RUNS       whole ipmitool runs (default 50)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build-bench-qemu}
SECONDS_EACH=${SECONDS_EACH:-10}
CALLS=${CALLS:-500}
RUNS=${RUNS:-50}

command -v ipmitool >/dev/null || { echo "ipmitool is not installed (apt-get install ipmitool)" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/tvx-bench-qemu.XXXXXX")
trap 'rm -rf "$work"' EXIT

cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVANEX_STATIC=ON \
  -DTOLVANEX_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" --target kcs_bench >/dev/null

# ipmitool with its loader and libraries, started through the loader.
"$ROOT/tests/qemu/rig/pack-program.sh" ipmitool "$work/ipmitool"
for _ in $(seq "$CALLS"); do echo "raw 0x06 0x01"; done >"$work/calls.txt"

cat >"$work/guest.sh" <<GUEST
#!/bin/sh
cd /rig/work
now() { cut -d" " -f1 /proc/uptime; }
./kcs_bench $SECONDS_EACH || exit 1
/rig/load-later.sh >/dev/null
[ -e /dev/ipmi0 ] || exit 1
./kcs_bench $SECONDS_EACH 2>/dev/null || exit 1
tool() { ipmitool/run -I open "\$@"; }
s=\$(now)
tool exec calls.txt >/tmp/exec.out 2>&1
e=\$(now)
ok=\$(grep -c "20 01 03 21 02 07 a5 a5 00 43 4b" /tmp/exec.out)
awk -v n=\$ok -v s=\$s -v e=\$e -v calls=$CALLS 'BEGIN { printf "ipmitool exec: %d of %d Get Device ID round trips in %.2f s: %.0f per second\n", n, calls, e - s, n / (e - s) }'
ok=0
s=\$(now)
for i in \$(seq $RUNS); do tool raw 0x06 0x01 2>/dev/null | grep -q "20 01 03 21 02 07 a5 a5 00 43 4b" && ok=\$((ok + 1)); done
e=\$(now)
awk -v n=\$ok -v s=\$s -v e=\$e -v runs=$RUNS 'BEGIN { printf "ipmitool raw 0x06 0x01 as whole runs: %d of %d in %.2f s: %.1f per second\n", n, runs, e - s, n / (e - s) }'
GUEST
chmod +x "$work/guest.sh"

"$ROOT/tests/qemu/rig/run-in-guest.sh" -q -t 300 -l @kcs -f "$BUILD_DIR/kcs_bench" -f "$work/ipmitool" \
  -f "$work/calls.txt" kcs "$work/guest.sh"
