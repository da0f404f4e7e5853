#!/usr/bin/env bash
# Loading speed and peak memory of the image inventory (`tolvanex-sim -- -i FILE`)
# on HEX images of 1, 16 and 64 MiB of data written with 16- and 32-byte
# records, built by GCC and by clang, beside objcopy and srec_cat converting
# the same files to binary and a reference pass that only validates every
# record (bench/hexcheck.cpp). The commands of one image are run in turn,
# round after round, so that a busy spell of the machine falls on all of them;
# each figure is the minimum over the rounds.
#
# Needs: cmake and ninja, g++ and clang++ (C++20), python3, GNU time
# (/usr/bin/time), objcopy (Debian/Ubuntu package binutils) and srec_cat
# (package srecord).
#
# Settings (environment):
#   BUILD_DIR  prefix of the Release builds of tolvanex-sim, one per compiler,
#              made here if needed (default: build-bench, giving build-bench-c++
#              and build-bench-clang++)
#   WORK_DIR   images, outputs and results (default: a new folder under /tmp)
#   SIZES      image sizes in MiB of data (default: "1 16 64")
#   RECORDS    data bytes per record (default: "16 32")
#   COMPILERS  C++ compilers that build the programs (default: "c++ clang++",
#              c++ being what the README's build uses)
#   RUNS       timed rounds (default: 10)
#   CMAKE_ARGS further arguments for configuring the builds
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build-bench}
WORK_DIR=${WORK_DIR:-$(mktemp -d /tmp/tvx-bench.XXXXXX)}
read -ra SIZES <<<"${SIZES:-1 16 64}"
read -ra RECORDS <<<"${RECORDS:-16 32}"
read -ra COMPILERS <<<"${COMPILERS:-c++ clang++}"
RUNS=${RUNS:-10}
CMAKE_ARGS=${CMAKE_ARGS:-}
TIME=/usr/bin/time

missing=()
for tool in cmake ninja python3 objcopy srec_cat "${COMPILERS[@]}"; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
[[ -x $TIME ]] || missing+=("$TIME")
if ((${#missing[@]})); then
  echo "missing: ${missing[*]}" >&2
  echo "on Debian/Ubuntu: apt-get install cmake ninja-build g++ clang python3 time binutils srecord" >&2
  exit 1
fi
mkdir -p "$WORK_DIR"
echo "work folder: $WORK_DIR"

# --- the programs ------------------------------------------------------------
# Each compiler builds tolvanex-sim as the README builds it (Release, nothing
# else set) and the reference pass.
build_log="$WORK_DIR/build.log"
: >"$build_log"
for compiler in "${COMPILERS[@]}"; do
  # shellcheck disable=SC2086 # CMAKE_ARGS holds several words
  if ! { cmake -S "$ROOT" -B "$BUILD_DIR-$compiler" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVANEX_TESTS=OFF \
    -DCMAKE_CXX_COMPILER="$compiler" $CMAKE_ARGS &&
    cmake --build "$BUILD_DIR-$compiler" --target tolvanex-sim; } >>"$build_log" 2>&1; then
    cat "$build_log" >&2
    exit 1
  fi
  "$compiler" -std=c++20 -O2 -Wall -Wextra -Werror -o "$WORK_DIR/hexcheck-$compiler" "$ROOT/bench/hexcheck.cpp"
done

# --- the images --------------------------------------------------------------
# Random data (the same on every run) carrying the four information blocks, so
# that the inventory prints a version line for each; srec_cat writes the HEX
# files with 16- or 32-byte data records (16 is the size objcopy writes) and
# extended linear address records. (objcopy's own HEX writer uses extended
# segment address records below 1 MiB, which the image reader refuses, so it
# only takes part as a reader here.)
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
  [[ -s $WORK_DIR/data-$size.bin ]] || make_data "$size" "$WORK_DIR/data-$size.bin"
  for record in "${RECORDS[@]}"; do
    image="$WORK_DIR/image-$size-$record.hex"
    [[ -s $image ]] || srec_cat "$WORK_DIR/data-$size.bin" -binary -o "$image" -intel \
      -disable=exec_start_address -Output_Block_Size="$record"
    # Every program must handle the file before its time counts.
    for compiler in "${COMPILERS[@]}"; do
      inventory=$(cd "$WORK_DIR" && "$BUILD_DIR-$compiler/tolvanex-sim" -- -i "$image" 2>/dev/null)
      for line in "Boot Block 1.23" "Op Code    2.10" "PIA        3.04" "EFS"$'\t'"    5.06"; do
        grep -qF "$line" <<<"$inventory" ||
          { echo "image-$size-$record.hex ($compiler): no \"$line\" in the inventory" >&2; exit 1; }
      done
      "$WORK_DIR/hexcheck-$compiler" "$image" >/dev/null
    done
    objcopy -I ihex -O binary "$image" "$WORK_DIR/objcopy.bin"
    srec_cat "$image" -intel -o "$WORK_DIR/srec.bin" -binary
    cmp -s "$WORK_DIR/objcopy.bin" "$WORK_DIR/data-$size.bin" || { echo "objcopy: wrong bytes" >&2; exit 1; }
    cmp -s "$WORK_DIR/srec.bin" "$WORK_DIR/data-$size.bin" || { echo "srec_cat: wrong bytes" >&2; exit 1; }
  done
done

# --- timings and peak memory ---------------------------------------------------
# One line per command: its name, then the program and its arguments, all
# separated by "|".
commands() {
  local image=$1 compiler
  for compiler in "${COMPILERS[@]}"; do
    echo "tolvanex-sim -i ($compiler)|$BUILD_DIR-$compiler/tolvanex-sim|--|-i|$image"
  done
  for compiler in "${COMPILERS[@]}"; do
    echo "reference pass ($compiler)|$WORK_DIR/hexcheck-$compiler|$image"
  done
  echo "objcopy|objcopy|-I|ihex|-O|binary|$image|$WORK_DIR/objcopy.bin"
  echo "srec_cat|srec_cat|$image|-intel|-o|$WORK_DIR/srec.bin|-binary"
}

for size in "${SIZES[@]}"; do
  for record in "${RECORDS[@]}"; do
    commands "$WORK_DIR/image-$size-$record.hex" >"$WORK_DIR/commands-$size-$record.txt"
  done
done

python3 - "$WORK_DIR" "$RUNS" "$TIME" "${SIZES[*]}" "${RECORDS[*]}" "${COMPILERS[*]}" <<'EOF' |
import json, os, re, subprocess, sys, tempfile, time

work, runs, gnu_time = sys.argv[1], int(sys.argv[2]), sys.argv[3]
sizes, records, compilers = (a.split() for a in sys.argv[4:7])

def run(argv):
    """Wall and CPU (user + system) seconds of one run, output discarded."""
    start = time.perf_counter()
    child = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=work)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    if status != 0:
        sys.exit(f"failed: {' '.join(argv)}")
    return wall, usage.ru_utime + usage.ru_stime

def peak_kib(argv):
    with tempfile.NamedTemporaryFile("r", dir=work) as report:
        subprocess.run([gnu_time, "-v", "-o", report.name] + argv, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, cwd=work, check=True)
        return int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", report.read()).group(1))

results = {}
for size in sizes:
    for record in records:
        lines = open(os.path.join(work, f"commands-{size}-{record}.txt")).read().splitlines()
        commands = [(line.split("|")[0], line.split("|")[1:]) for line in lines]
        for _, argv in commands:
            run(argv)  # warm-up: the file in the page cache, the program loaded
        times = {name: [] for name, _ in commands}
        for _ in range(runs):
            for name, argv in commands:
                times[name].append(run(argv))
        for name, argv in commands:
            results[f"{size}/{record}/{name}"] = {
                "wall": min(w for w, _ in times[name]),
                "cpu": min(c for _, c in times[name]),
                "rss_kib": peak_kib(argv),
            }
        print(f"timed {size} MiB, {record}-byte records", file=sys.stderr)
json.dump(results, open(os.path.join(work, "results.json"), "w"), indent=1)

print(f"Minimum over {runs} rounds; CPU time is user + system.")
print()
print("| data | records | program | wall time (ms) | CPU time (ms) | peak RSS (MiB) |")
print("|---|---|---|---|---|---|")
for key, r in results.items():
    size, record, name = key.split("/", 2)
    print(f"| {size} MiB | {record} B | {name} | {r['wall'] * 1000:.1f} | {r['cpu'] * 1000:.1f} "
          f"| {r['rss_kib'] / 1024:.1f} |")
print()

small, large = sizes[0], sizes[-1]
verdicts = []
for compiler in compilers:
    sim = f"tolvanex-sim -i ({compiler})"
    rss = [results[f"{s}/{r}/{sim}"]["rss_kib"] for s in (small, large) for r in records]
    ok = max(rss) < 8 * 1024 and max(rss) - min(rss) <= 0.05 * min(rss)
    verdicts.append(ok)
    print(f"Peak memory of {sim}: {min(rss) / 1024:.1f} to {max(rss) / 1024:.1f} MiB on {small} and "
          f"{large} MiB (target: under 8 MiB and the same within 5 %): {'met' if ok else 'NOT met'}")
print()
print(f"Speed on {large} MiB: the other program's time over that of tolvanex-sim -i, by wall / by CPU time")
print("(the verdict goes by CPU time); the reference is the faster of the reference pass's builds.")
print()
print("| records | tolvanex-sim built by | against objcopy (target >= 3) | against the reference pass (target >= 0.7) |")
print("|---|---|---|---|")
for record in records:
    reference = min((results[f"{large}/{record}/reference pass ({c})"] for c in compilers), key=lambda r: r["cpu"])
    objcopy = results[f"{large}/{record}/objcopy"]
    for compiler in compilers:
        sim = results[f"{large}/{record}/tolvanex-sim -i ({compiler})"]
        cells = []
        for other, target in ((objcopy, 3), (reference, 0.7)):
            wall, cpu = other["wall"] / sim["wall"], other["cpu"] / sim["cpu"]
            ok = cpu >= target
            verdicts.append(ok)
            cells.append(f"{wall:.2f} / {cpu:.2f} {'met' if ok else 'NOT met'}")
        print(f"| {record} B | {compiler} | {cells[0]} | {cells[1]} |")
print()
print("All targets met." if all(verdicts) else "Some targets NOT met.")
EOF
  tee "$WORK_DIR/results.md"
