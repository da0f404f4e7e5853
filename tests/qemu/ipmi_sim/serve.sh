#!/usr/bin/env bash
# OpenIPMI's ipmi_sim as the guest's external KCS BMC, for the rig's -x: a BMC
# at 0x20 whose Get Device ID answer ends with the four auxiliary firmware
# revision bytes given, on a free port of 127.0.0.1 (written to
# $RIG_BMC_PORT_FILE once ipmi_sim listens there). Runs until SIGTERM.
#
# usage: serve.sh AUX1 AUX2 AUX3 AUX4     (the bytes, e.g. 0x02 0x11 0x05 0x06)
# It also ends, with ipmi_sim, when the process that started it is gone.
# Identity: device id 0x20, revision 1, firmware 3.21, IPMI 2.0, manufacturer
# 0x00a5a5, product 0x4b43 (as QEMU's own BMC in the rig).
set -euo pipefail
[ $# -eq 4 ] || { echo "usage: $0 AUX1 AUX2 AUX3 AUX4" >&2; exit 2; }
[ -n "${RIG_BMC_PORT_FILE:-}" ] || { echo "$0: RIG_BMC_PORT_FILE is not set" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/tvx-ipmi-sim.XXXXXX")
sim_pid=""
finish() {
  [ -z "$sim_pid" ] || kill "$sim_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap finish EXIT
trap 'exit 0' TERM INT

# The library has a setter for the auxiliary bytes that neither the
# configuration nor the commands reach: a plugin adds a command for it.
c++ -shared -fPIC -O2 -Wall -Wextra -Werror -o "$work/aux_revision.so" "$here/aux_revision.cpp"

# Whether something listens on 127.0.0.1:PORT (/proc/net/tcp: hex address and
# port, state 0A is LISTEN).
listening() { grep -q "^ *[0-9]*: 0100007F:$(printf '%04X' "$1") 00000000:0000 0A " /proc/net/tcp; }
port=0
for _ in $(seq 50); do
  candidate=$((20000 + RANDOM % 12000))
  listening "$candidate" || { port=$candidate; break; }
done
[ "$port" -ne 0 ] || { echo "$0: no free port found" >&2; exit 1; }

cat >"$work/lan.conf" <<CONF
name "tolvanex-qemu"
set_working_mc 0x20
  serial kcs 127.0.0.1 $port codec VM
loadlib "$work/aux_revision.so" ""
CONF
cat >"$work/bmc.emu" <<CMDS
mc_setbmc 0x20
mc_add 0x20 0x20 no-device-sdrs 0x01 0x03 0x21 0x9f 0x00a5a5 0x4b43
mc_set_aux_fw_revision 0x20 $1 $2 $3 $4
mc_enable 0x20
CMDS
mkdir "$work/state"
ipmi_sim -n -c "$work/lan.conf" -f "$work/bmc.emu" -s "$work/state" &
sim_pid=$!
# ipmi_sim stops at once when the port is taken after all; the rig then
# reports that no port was written.
for _ in $(seq 100); do
  kill -0 "$sim_pid" 2>/dev/null || exit 1
  if listening "$port"; then
    echo "$port" >"$RIG_BMC_PORT_FILE.tmp"
    mv "$RIG_BMC_PORT_FILE.tmp" "$RIG_BMC_PORT_FILE"
    break
  fi
  sleep 0.1
done
# ipmi_sim itself would listen for ever: it lives as long as whoever started it.
while kill -0 "$sim_pid" 2>/dev/null && kill -0 "$PPID" 2>/dev/null; do sleep 1; done
