#!/usr/bin/env bash
# Loading speed and peak memory of the image inventory (`tolvanex-sim -- -i FILE`)
# on HEX images of 1, 16 and 64 MiB of data, beside objcopy and srec_cat
# converting the same files to binary and a pass that only checks every
# record's checksum. All timings come from one run so that their ratios hold.
#
# Needs: cmake and ninja, a C++20 compiler, python3, hyperfine, GNU time
# (/usr/bin/time), objcopy (Debian/Ubuntu package binutils) and srec_cat
# (package srecord).
#
# Settings (environment):
#   BUILD_DIR  Release build of tolvanex-sim, made here if needed (default: build-bench)
#   WORK_DIR   images, outputs and results (default: a new folder under /tmp)
#   SIZES      image sizes in MiB of data (default: "1 16 64")
#   RUNS       timed runs per command (default: 5)
#   CMAKE_ARGS further arguments for configuring that build (e.g. -DCMAKE_CXX_COMPILER=clang++)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build-bench}
WORK_DIR=${WORK_DIR:-$(mktemp -d /tmp/tvx-bench.XXXXXX)}
read -ra SIZES <<<"${SIZES:-1 16 64}"
RUNS=${RUNS:-5}
CMAKE_ARGS=${CMAKE_ARGS:-}
TIME=/usr/bin/time

missing=()
for tool in cmake ninja c++ python3 hyperfine objcopy srec_cat; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
[[ -x $TIME ]] || missing+=("$TIME")
if ((${#missing[@]})); then
  echo "missing: ${missing[*]}" >&2
  echo "on Debian/Ubuntu: apt-get install cmake ninja-build g++ python3 hyperfine time binutils srecord" >&2
  exit 1
fi
mkdir -p "$WORK_DIR"
echo "work folder: $WORK_DIR"

# --- the programs ------------------------------------------------------------
build_log="$WORK_DIR/build.log"
# shellcheck disable=SC2086 # CMAKE_ARGS holds several words
if ! { cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVANEX_TESTS=OFF $CMAKE_ARGS &&
  cmake --build "$BUILD_DIR" --target tolvanex-sim; } >"$build_log" 2>&1; then
  cat "$build_log" >&2
  exit 1
fi
SIM="$BUILD_DIR/tolvanex-sim"
c++ -std=c++20 -O2 -Wall -Wextra -Werror -o "$WORK_DIR/hexcheck" "$ROOT/bench/hexcheck.cpp"
CHECK="$WORK_DIR/hexcheck"

# --- the images --------------------------------------------------------------
# Random data (the same on every run) carrying the four information blocks, so
# that the inventory prints a version line for each; srec_cat writes the HEX
# file with 32-byte data records and extended linear address records.
# (objcopy's own HEX writer uses extended segment address records below 1 MiB,
# which the image reader refuses, so it only takes part as a reader here.)
make_data() {
  python3 - "$1" "$2" <<'EOF'
import random, struct, sys

size = int(sys.argv[1]) * 1024 * 1024
data = bytearray(random.Random(20240601).randbytes(size))

def seal(block):
    words = sum(struct.unpack_from("<H", block, i)[0] for i in range(0, len(block) - 2, 2))
    struct.pack_into("<H", block, len(block) - 2, (-words) & 0xFFFF)
    return block

def text(block, at, value):
    block[at:at + len(value)] = value

boot = bytearray(92)
text(boot, 0, b"*BootInfo*"); boot[16] = 6; boot[17] = 92
text(boot, 18, b"BENCHPLAT"); text(boot, 34, b"BMC"); boot[39] = 0x20
struct.pack_into("<IIHH", boot, 44, 0, 0xFFFF, 0, 0)
struct.pack_into("<HH", boot, 60, 1, 0x23)

op = bytearray(72)
text(op, 0, b"*OpCodeInfo*"); op[16] = 6; op[17] = 72
struct.pack_into("<III", op, 20, 0x10000, size - 1, 0x10000)
struct.pack_into("<HH", op, 40, 2, 0x10)

pia = bytearray(100)
text(pia, 0, b"*PltfrmInfArea*"); pia[16] = 2; pia[17] = 100; pia[18] = 3; pia[19] = 4
text(pia, 40, b"BENCHBIOS")
struct.pack_into("<II", pia, 56, size - 0x2000, size - 0x1001)

efs = bytearray(112)
text(efs, 0, b"*EFS_Image*"); efs[16] = 1; efs[17] = 112
text(efs, 18, b"BMC"); efs[23] = 0x20; text(efs, 24, b"BENCHPLAT")
struct.pack_into("<IIHH", efs, 72, size - 0x1000, size - 1, 5, 6)

for at, block in ((0x100, boot), (size // 2 + 0x200, op), (size - 0x2000, pia), (size - 0x1000, efs)):
    data[at:at + len(block)] = seal(block)
open(sys.argv[2], "wb").write(data)
EOF
}

for size in "${SIZES[@]}"; do
  image="$WORK_DIR/image-$size.hex"
  if [[ ! -s $image ]]; then
    make_data "$size" "$WORK_DIR/data-$size.bin"
    srec_cat "$WORK_DIR/data-$size.bin" -binary -o "$image" -intel -disable=exec_start_address \
      -Output_Block_Size=32
  fi
  # Every program must handle the file before its time counts.
  inventory=$(cd "$WORK_DIR" && "$SIM" -- -i "$image" 2>/dev/null)
  for line in "Boot Block 1.23" "Op Code    2.10" "PIA        3.04" "EFS"$'\t'"    5.06"; do
    grep -qF "$line" <<<"$inventory" || { echo "image-$size.hex: no \"$line\" in the inventory" >&2; exit 1; }
  done
  objcopy -I ihex -O binary "$image" "$WORK_DIR/objcopy-$size.bin"
  srec_cat "$image" -intel -o "$WORK_DIR/srec-$size.bin" -binary
  cmp -s "$WORK_DIR/objcopy-$size.bin" "$WORK_DIR/data-$size.bin" || { echo "objcopy: wrong bytes" >&2; exit 1; }
  cmp -s "$WORK_DIR/srec-$size.bin" "$WORK_DIR/data-$size.bin" || { echo "srec_cat: wrong bytes" >&2; exit 1; }
  "$CHECK" "$image" >/dev/null
done

# --- timings and peak memory ---------------------------------------------------
commands() {
  local size=$1 image="$WORK_DIR/image-$1.hex"
  printf '%s\n' \
    "tolvanex-sim -i|'$SIM' -- -i '$image'" \
    "objcopy|objcopy -I ihex -O binary '$image' '$WORK_DIR/objcopy-$size.bin'" \
    "srec_cat|srec_cat '$image' -intel -o '$WORK_DIR/srec-$size.bin' -binary" \
    "checksum pass|'$CHECK' '$image'"
}

for size in "${SIZES[@]}"; do
  args=()
  while IFS='|' read -r name command; do
    args+=(-n "$name" "$command")
    eval "$TIME -v -o '$WORK_DIR/rss-$size-${name%% *}.txt' $command" >/dev/null 2>&1
  done < <(commands "$size")
  hyperfine --shell=none --warmup 1 --runs "$RUNS" --style basic --export-json "$WORK_DIR/times-$size.json" "${args[@]}"
done

# --- summary -------------------------------------------------------------------
python3 - "$WORK_DIR" "${SIZES[@]}" <<'EOF' | tee "$WORK_DIR/results.md"
import json, os, re, sys

work, sizes = sys.argv[1], sys.argv[2:]
names = ["tolvanex-sim -i", "objcopy", "srec_cat", "checksum pass"]

def rss_kib(size, name):
    text = open(os.path.join(work, f"rss-{size}-{name.split()[0]}.txt")).read()
    return int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", text).group(1))

table, wall, cpu = [], {}, {}
for size in sizes:
    results = {r["command"]: r for r in json.load(open(os.path.join(work, f"times-{size}.json")))["results"]}
    for name in names:
        r = results[name]
        wall[size, name] = r["mean"]
        cpu[size, name] = r["user"] + r["system"]
        table.append(f"| {size} MiB | {name} | {r['mean']:.3f} ± {r['stddev']:.3f} | {cpu[size, name]:.3f} "
                     f"| {rss_kib(size, name) / 1024:.1f} |")

print("| data | program | wall time (s), mean ± sd | CPU time (s), user + system | peak RSS (MiB) |")
print("|---|---|---|---|---|")
print("\n".join(table))
print()

small, large = sizes[0], sizes[-1]
rss_small, rss_large = rss_kib(small, names[0]), rss_kib(large, names[0])
same = abs(rss_large - rss_small) <= 0.05 * rss_small
print(f"Peak memory of tolvanex-sim -i: {rss_large / 1024:.1f} MiB on {large} MiB, {rss_small / 1024:.1f} MiB on "
      f"{small} MiB (target: under 8 MiB and the same, within 5 %): "
      f"{'met' if rss_large < 8 * 1024 and same else 'NOT met'}")

def speed(other, target):
    on_wall = wall[large, other] / wall[large, names[0]]
    on_cpu = cpu[large, other] / cpu[large, names[0]]
    verdict = "met" if min(on_wall, on_cpu) >= target else "NOT met"
    print(f"Speed on {large} MiB against {other}: {on_wall:.2f}x by wall time, {on_cpu:.2f}x by CPU time "
          f"(target >= {target}x): {verdict}")

speed("objcopy", 3)
speed("checksum pass", 0.5)
EOF
