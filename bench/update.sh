#!/usr/bin/env bash
# A full update and verify of a BMC image (Boot Block, Op Code, PIA) on the
# virtual board, as whole runs of tolvanex-sim, with Op Code areas of 1, 4 and
# 16 MiB: host CPU time, wall time, peak memory and the board's virtual time of
# one run per size.
#
# The virtual time is compared with what the program is told to wait: entering
# transfer mode pauses 5 s, the plain exit from the BMC at 0x20 pauses 5 x 2 s
# and then 45 s; the board's enter (1 s) and exit (3 s) latencies end inside
# those pauses and KCS answers come at once (responseDelayUs 0), so they add
# nothing. What else the clock holds is port accesses, 1 us each; a second run
# of the same update with clock.portAccessUs 2 counts them (the difference of
# the two virtual times), so that prescribed = 60 s + accesses x 1 us.
#
# Needs: cmake and ninja, python3, GNU time (/usr/bin/time).
# Settings (environment): BUILD_DIR (default build-bench-update, a Release
# build made here), WORK_DIR (default a new folder under /tmp), SIZES (MiB of
# Op Code, default "1 4 16").
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build-bench-update}
WORK_DIR=${WORK_DIR:-$(mktemp -d /tmp/tvx-update-bench.XXXXXX)}
read -ra SIZES <<<"${SIZES:-1 4 16}"

cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD_DIR" --target tolvanex-sim >/dev/null

# image.py MIB SALT MINOR OUT: a BMC image whose Op Code area is MIB MiB, its
# blocks sealed so that their 16-bit words sum to zero.
cat >"$WORK_DIR/image.py" <<'PY'
import struct, sys
mib, salt, minor, out = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
op_first, op_size = 0x10000, mib << 20
pia_first = op_first + op_size
def seal(block):
    s = sum(struct.unpack('<%dH' % (len(block) // 2 - 1), bytes(block[:-2]))) & 0xFFFF
    block[-2:] = struct.pack('<H', (-s) & 0xFFFF)
    return block
def fill(first, count):
    return bytearray(((first + i) * 29 + salt) & 0xFF for i in range(count))
boot = bytearray(92); boot[0:10] = b'*BootInfo*'; boot[16] = 6; boot[17] = 92
boot[18:25] = b'BENCHBD'; boot[34:37] = b'BMC'; boot[39] = 0x20; boot[41] = 1
struct.pack_into('<IIHH', boot, 44, 0, 0xFFFF, 0, 0); struct.pack_into('<HH', boot, 60, 2, minor)
op = bytearray(72); op[0:12] = b'*OpCodeInfo*'; op[16] = 6; op[17] = 72
struct.pack_into('<III', op, 20, op_first, op_first + op_size - 1, op_first + 0x100)
struct.pack_into('<HH', op, 40, 3, minor)
pia = bytearray(84); pia[0:15] = b'*PltfrmInfArea*'; pia[16] = 1; pia[17] = 84; pia[18] = 5; pia[19] = minor
struct.pack_into('<HHII', pia, 36, 0x1234, 1, pia_first, pia_first + 0xFFFF)
areas = [(0, fill(0, 0x10000), 0x100, seal(boot)), (op_first, fill(op_first, op_size), 0, seal(op)),
         (pia_first, fill(pia_first, 0x10000), 0, seal(pia))]
with open(out, 'w') as f:
    segment = -1
    for first, data, at, block in areas:
        data[at:at + len(block)] = block
        for offset in range(0, len(data), 32):
            address = first + offset
            if address >> 16 != segment:
                segment = address >> 16
                rec = bytes([2, 0, 0, 4, segment >> 8, segment & 0xFF])
                f.write(':' + rec.hex().upper() + '%02X\n' % ((-sum(rec)) & 0xFF))
            chunk = data[offset:offset + 32]
            rec = bytes([len(chunk), (address >> 8) & 0xFF, address & 0xFF, 0]) + bytes(chunk)
            f.write(':' + rec.hex().upper() + '%02X\n' % ((-sum(rec)) & 0xFF))
    f.write(':00000001FF\n')
PY

printf '%-8s %12s %8s %8s %10s %10s %14s %12s %14s %8s\n' "Op Code" "flash bytes" "CPU s" "wall s" \
  "peak KiB" "MiB/CPU s" "virtual us" "port acc." "prescribed us" "diff %"
for mib in "${SIZES[@]}"; do
  python3 "$WORK_DIR/image.py" "$mib" 17 1 "$WORK_DIR/installed-$mib.hex"
  python3 "$WORK_DIR/image.py" "$mib" 99 2 "$WORK_DIR/update-$mib.hex"
  last=$(( ((0x10000 + (mib << 20) + 0x10000) >> 16) ))
  for cost in 1 2; do
    cat >"$WORK_DIR/board-$mib-$cost.json" <<JSON
{ "clock": { "portAccessUs": $cost }, "kcs": {}, "bmc": { "deviceId": { "productId": "0x1234" },
  "firmware": { "lastSegment": $last, "images": ["installed-$mib.hex"] } } }
JSON
    /usr/bin/time -f '%U %S %e %M' -o "$WORK_DIR/time-$mib-$cost" \
      "$BUILD_DIR/tolvanex-sim" --board "$WORK_DIR/board-$mib-$cost.json" \
      --report-time "$WORK_DIR/virtual-$mib-$cost" -- \
      -ni -upload -b -op -pia -primary "$WORK_DIR/update-$mib.hex" \
      >"$WORK_DIR/out-$mib-$cost" 2>"$WORK_DIR/err-$mib-$cost"
    grep -q 'Successful termination.' "$WORK_DIR/out-$mib-$cost" ||
      { echo "update of $mib MiB failed" >&2; exit 1; }
  done
  cmp -s "$WORK_DIR/out-$mib-1" "$WORK_DIR/out-$mib-2" ||
    { echo "the $mib MiB runs printed different output" >&2; exit 1; }
  read -r user sys wall peak <"$WORK_DIR/time-$mib-1"
  read -r virtual <"$WORK_DIR/virtual-$mib-1"
  read -r virtual2 <"$WORK_DIR/virtual-$mib-2"
  bytes=$(( 0x10000 + (mib << 20) + 0x10000 ))
  accesses=$(( virtual2 - virtual ))
  prescribed=$(( (5 + 5 * 2 + 45) * 1000000 + accesses ))
  awk -v m="$mib" -v b="$bytes" -v u="$user" -v s="$sys" -v w="$wall" -v p="$peak" \
    -v v="$virtual" -v a="$accesses" -v r="$prescribed" \
    'BEGIN { c = u + s; printf "%-8s %12d %8.2f %8.2f %10d %10.2f %14d %12d %14d %8.3f\n",
             m " MiB", b, c, w, p, b / 1048576 / c, v, a, r, (v - r) * 100 / r }'
done
echo "(files in $WORK_DIR)"
