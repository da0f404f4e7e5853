#!/usr/bin/env bash
# Runs one suite of tolvanex invocations in a QEMU guest booted by the rig
# (tests/qemu/rig), and compares what they print with the pinned transcript
# and, where the suite names a board file, with what tolvanex-sim prints for
# the same invocations on that virtual board.
#
# usage: qemu_suite.sh SUITE_FILE TOLVANEX_STATIC TOLVANEX_SIM TOLVANEX_SIM_BMC FLASH_CHECK
#
# A suite file holds one directive a line ("#" starts a comment):
#   config kcs|ssif|both|none   the guest's hardware (one per suite)
#   module MODULE               a kernel module loaded before the runs (-m of the rig)
#   later MODULE                a kernel module the guest script loads where it says
#                               "check NAME /rig/load-later.sh" (-l of the rig); runs
#                               after that are not compared with tolvanex-sim
#   board FILE                  the board file that matches the guest (a name in
#                               tests/qemu/boards, or a path in the source tree); the
#                               "run" blocks must then agree with tolvanex-sim on it
#   bmc FILE [FILE...]          the guest's KCS BMC is this virtual board, served
#                               by tolvanex-sim-bmc (the files after it, such as its
#                               images, are copied beside it); implies "board FILE"
#                               on a copy of its own
#   extern SCRIPT [ARG...]      the guest's KCS BMC is the one SCRIPT (in the source
#                               tree) serves, as the rig's -x describes
#   needs WHAT PACKAGE          skip the suite unless the program WHAT (or the file,
#                               for a path) is on this machine (Debian: PACKAGE)
#   warp                        guest sleeps take no wall time (the rig's -w)
#   timeout SECONDS             the rig's limit for the boot and all runs (default 240)
#   file PATH                   a file (in the source tree) copied next to tolvanex
#   tool NAME                   a program of the static build (beside tolvanex) copied next to it
#   program NAME                a host program with its loader and libraries, started
#                               in the guest as ./NAME/run
#   run NAME ARG...             one tolvanex invocation (words without blanks), stdin
#                               /dev/null; runs of progress lines are folded (progress.awk)
#   show FILE                   after the preceding run, the contents of a file it wrote
#   check NAME SHELL...         a guest-only check: a shell command whose output is
#                               pinned; what it leaves in /rig/out reaches the host
#   host NAME SHELL...          a check on the host once the guest is off, with
#                               $BOARD (the folder of the "bmc" board as the guest
#                               left it), $OUT (what the guest left in /rig/out),
#                               $SRC, $SIM_BMC and $FLASH_CHECK
#
# The transcript has one block per run and check. The expected transcript is
# the suite's name with .expected next to it; QEMU_UPDATE=1 rewrites it.
# Exit status: 0 pass, 1 fail, 77 skipped (QEMU or the guest's parts missing).
set -euo pipefail

[ $# -eq 5 ] || { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2; }
suite=$(realpath "$1") tolvanex=$(realpath "$2") sim=$(realpath "$3")
sim_bmc=$(realpath "$4") flash_check=$(realpath "$5")
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
rig=$here/rig/run-in-guest.sh
name=$(basename "$suite" .suite)
expected="${suite%.suite}.expected"

# shellcheck source=tests/qemu/qemu_available.sh
. "$here/qemu_available.sh"
if ! reason=$(qemu_ready); then
  echo "SKIPPED: QEMU suite $name cannot run here: $reason"
  exit 77
fi
[ -x "$tolvanex" ] || { echo "no static tolvanex at $tolvanex" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tvx-qemu-$name.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/files" "$work/sim" "$work/guest-out"

config="" board="" limit=240
rig_options=()
hosts=()
guest=$work/guest.sh
sim_script=$work/sim.sh
# Both scripts run the same blocks; only how they start the program differs.
printf '#!/bin/sh\n# generated from %s\ncd /rig/work\nTMP=/tmp\nPROGRESS=./progress.awk\nprogram() { ./tolvanex "$@"; }\n' \
  "$name.suite" >"$guest"
printf '%s\n' 'program() { "$SIM" --board "$BOARD" -- "$@"; }' >"$sim_script"
cat <<'EOF' | tee -a "$guest" >>"$sim_script"
# The output with runs of progress lines folded; the extra line feed lets a
# missing final one show.
fold() { { cat "$1"; echo; } | awk -f "$PROGRESS"; }
# One invocation: its exit status, then stdout and stderr, each closed by an
# end line after a line feed of its own, so that a missing final line feed shows.
t() {
  name=$1
  shift
  program "$@" </dev/null >"$TMP/out" 2>"$TMP/err"
  echo "=== run $name: exit $?"
  echo "--- stdout"; fold "$TMP/out"; printf '\n--- stderr\n'; fold "$TMP/err"; printf '\n--- end\n'
}
show() { echo "--- file $1"; cat "$1"; printf '\n--- end\n'; }
EOF
cp "$here/progress.awk" "$work/files/"
rig_options+=(-f "$work/files/progress.awk")

# The folder a board file and the files after it are copied into.
copy_board() { # FOLDER FILE...
  local folder=$1 path
  shift
  mkdir -p "$folder"
  for path in "$@"; do cp "$source_dir/$path" "$folder/"; done
}

while read -r directive rest || [ -n "$directive" ]; do
  case "$directive" in
    "" | "#"*) ;;
    config) config=$rest ;;
    module) rig_options+=(-m "$rest") ;;
    later) rig_options+=(-l "$rest") ;;
    warp) rig_options+=(-w) ;;
    timeout) limit=$rest ;;
    board)
      case "$rest" in
        */*) board="$source_dir/$rest" ;;
        *) board="$here/boards/$rest" ;;
      esac
      ;;
    bmc)
      # shellcheck disable=SC2086 # file names without blanks
      set -- $rest
      copy_board "$work/bmc" "$@"
      copy_board "$work/sim-board" "$@"
      board="$work/sim-board/$(basename "$1")"
      printf '#!/bin/sh\nexec %q --board %q --port-file "$RIG_BMC_PORT_FILE"\n' \
        "$sim_bmc" "$work/bmc/$(basename "$1")" >"$work/bmc.sh"
      chmod +x "$work/bmc.sh"
      rig_options+=(-x "$work/bmc.sh")
      ;;
    extern)
      # shellcheck disable=SC2086 # a script and its arguments, words without blanks
      set -- $rest
      script=$source_dir/$1
      shift
      printf '#!/bin/sh\nexec %q' "$script" >"$work/bmc.sh"
      [ $# -eq 0 ] || printf ' %q' "$@" >>"$work/bmc.sh"
      echo >>"$work/bmc.sh"
      chmod +x "$work/bmc.sh"
      rig_options+=(-x "$work/bmc.sh")
      ;;
    needs)
      what=${rest%% *}
      if ! { [ "${what#/}" != "$what" ] && [ -e "$what" ]; } && ! command -v "$what" >/dev/null; then
        echo "SKIPPED: QEMU suite $name needs $what (Debian: ${rest#* })"
        exit 77
      fi
      ;;
    file)
      cp "$source_dir/$rest" "$work/files/"
      cp "$source_dir/$rest" "$work/sim/"
      rig_options+=(-f "$work/files/$(basename "$rest")")
      ;;
    tool)
      [ -x "$(dirname "$tolvanex")/$rest" ] || { echo "$suite: no $rest beside $tolvanex" >&2; exit 1; }
      rig_options+=(-f "$(dirname "$tolvanex")/$rest")
      ;;
    program)
      command -v "$rest" >/dev/null || { echo "$suite: $rest is missing (add \"needs $rest\")" >&2; exit 1; }
      "$here/rig/pack-program.sh" "$rest" "$work/files/$rest"
      rig_options+=(-f "$work/files/$rest")
      ;;
    run)
      printf 't %s\n' "$rest" >>"$guest"
      printf 't %s\n' "$rest" >>"$sim_script"
      ;;
    show)
      printf 'show %s\n' "$rest" >>"$guest"
      printf 'show %s\n' "$rest" >>"$sim_script"
      ;;
    check)
      printf 'echo "=== check %s"\n%s\n' "${rest%% *}" "${rest#* }" >>"$guest"
      ;;
    host) hosts+=("$rest") ;;
    *) echo "$suite: unknown directive \"$directive\"" >&2; exit 2 ;;
  esac
done <"$suite"
[ -n "$config" ] || { echo "$suite: no config line" >&2; exit 2; }
chmod +x "$guest"

# The guest runs the script with tolvanex beside it.
cp "$tolvanex" "$work/files/tolvanex"
rig_options+=(-f "$work/files/tolvanex")
status=0
started=$SECONDS
"$rig" -q -t "$limit" -o "$work/guest-out" "${rig_options[@]}" "$config" "$guest" >"$work/transcript" 2>"$work/rig.err" ||
  status=$?
if [ "$status" -ne 0 ]; then
  echo "the guest script ended with status $status (the rig's own failures are 124 to 126):" >&2
  cat "$work/rig.err" >&2
  exit 1
fi
guest_seconds=$((SECONDS - started))

# Checks on the host, once the guest is off and its BMC has written its flash back.
for check in "${hosts[@]+"${hosts[@]}"}"; do
  check_status=0
  (cd "$work" && BOARD=$work/bmc OUT=$work/guest-out SRC=$source_dir SIM_BMC=$sim_bmc FLASH_CHECK=$flash_check \
    sh -c "${check#* }") >"$work/host.out" 2>&1 || check_status=$?
  { echo "=== host ${check%% *}: exit $check_status"; cat "$work/host.out"; echo "--- end"; } >>"$work/transcript"
done

failed=0
if [ "${QEMU_UPDATE:-0}" = 1 ]; then
  cp "$work/transcript" "$expected"
  echo "rewrote $expected"
elif ! diff -u --label "$name.expected" --label "$name (QEMU guest)" "$expected" "$work/transcript"; then
  echo "FAIL: the guest's output differs from the pinned transcript $expected" >&2
  failed=1
fi

# Where the suite names the matching board, the virtual board must print the
# same for every run: both are the same program, one over QEMU's devices and
# one over ours.
sim_seconds=0
if [ -n "$board" ]; then
  started=$SECONDS
  (cd "$work/sim" && SIM=$sim BOARD=$board TMP=$work PROGRESS=$here/progress.awk sh "$sim_script") >"$work/sim-transcript"
  awk '/^=== (check|host) /{skip=1; next} /^=== run /{skip=0} !skip' "$work/transcript" >"$work/guest-runs"
  if ! diff -u --label "$name (QEMU guest)" --label "$name (tolvanex-sim on $(basename "$board"))" \
    "$work/guest-runs" "$work/sim-transcript"; then
    echo "FAIL: QEMU and the virtual board disagree" >&2
    failed=1
  fi
  sim_seconds=$((SECONDS - started))
fi
[ "$failed" -eq 0 ] && echo "PASS: QEMU suite $name ($(grep -c '^=== ' "$work/transcript") blocks;" \
  "guest ${guest_seconds} s, virtual board ${sim_seconds} s)"
exit "$failed"
