#!/usr/bin/env bash
# Get Device ID round trips per second against QEMU's BMC behind its KCS
# interface, all in one guest: first through this project's raw KCS driver
# (kcs_bench, a loop in one process), then, after the guest has loaded the
# kernel's IPMI driver, through ipmitool over /dev/ipmi0 (all requests in one
# process with "exec", and as whole runs of "ipmitool raw 0x06 0x01").
#
# Needs: cmake, ninja, a C++20 compiler, the QEMU rig and what it needs
# (scripts/setup.sh installs it), and ipmitool on the host (apt-get install
# ipmitool); its binary and libraries are copied into the guest.
#
# Settings (environment):
#   RIG        the QEMU rig (default: ../shared/qemu-rig beside the source tree)
#   BUILD_DIR  static Release build of kcs_bench (default: build-bench-qemu)
#   SECONDS_EACH  seconds of the raw KCS loop (default 10)
#   CALLS      requests of the ipmitool exec run (default 500)
#   RUNS       whole ipmitool runs (default 50)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
RIG=${RIG:-$ROOT/../shared/qemu-rig}
BUILD_DIR=${BUILD_DIR:-$ROOT/build-bench-qemu}
SECONDS_EACH=${SECONDS_EACH:-10}
CALLS=${CALLS:-500}
RUNS=${RUNS:-50}

[ -x "$RIG/run-in-guest.sh" ] || { echo "no QEMU rig at $RIG" >&2; exit 1; }
ipmitool=$(command -v ipmitool) || { echo "ipmitool is not installed (apt-get install ipmitool)" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/tvx-bench-qemu.XXXXXX")
trap 'rm -rf "$work"' EXIT

cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVANEX_STATIC=ON \
  -DTOLVANEX_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" --target kcs_bench >/dev/null

# The kernel's IPMI driver, loaded by the guest itself once the raw loop is done.
kernel=${RIG_KERNEL:-$(ls -1 /boot/vmlinuz-* | sort -V | tail -n 1)}
moddir=/lib/modules/$(basename "$kernel" | sed 's/^vmlinuz-//')
mkdir "$work/modules"
for module in ipmi_msghandler ipmi_si ipmi_devintf; do
  file=$(find "$moddir" -name "$module.ko*" | head -n 1)
  [ -n "$file" ] || { echo "no $module module in $moddir" >&2; exit 1; }
  case "$file" in
    *.xz) xz -dc "$file" >"$work/modules/$module.ko" ;;
    *.zst) zstd -qdc "$file" >"$work/modules/$module.ko" ;;
    *.gz) gzip -dc "$file" >"$work/modules/$module.ko" ;;
    *) cp "$file" "$work/modules/$module.ko" ;;
  esac
done

# ipmitool with its loader and libraries, started through the loader.
mkdir -p "$work/ipmitool/lib"
cp "$ipmitool" "$work/ipmitool/ipmitool"
for lib in $(ldd "$ipmitool" | awk '$2 == "=>" && $3 ~ /^\// {print $3} $1 ~ /^\/.*ld-linux/ {print $1}'); do
  cp -L "$lib" "$work/ipmitool/lib/"
done
loader=$(basename "$(ldd "$ipmitool" | awk '$1 ~ /^\/.*ld-linux/ {print $1}')")
for _ in $(seq "$CALLS"); do echo "raw 0x06 0x01"; done >"$work/calls.txt"

cat >"$work/guest.sh" <<GUEST
#!/bin/sh
cd /rig/work
now() { cut -d" " -f1 /proc/uptime; }
./kcs_bench $SECONDS_EACH || exit 1
insmod modules/ipmi_msghandler.ko && insmod modules/ipmi_si.ko type=kcs ports=0xca2 &&
  insmod modules/ipmi_devintf.ko || exit 1
i=0
while [ ! -e /dev/ipmi0 ] && [ \$i -lt 20 ]; do sleep 0.1; i=\$((i + 1)); done
tool() { ipmitool/lib/$loader --library-path ipmitool/lib ipmitool/ipmitool -I open "\$@"; }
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

"$RIG/run-in-guest.sh" -q -t 300 -f "$BUILD_DIR/kcs_bench" -f "$work/modules" -f "$work/ipmitool" \
  -f "$work/calls.txt" kcs "$work/guest.sh"
