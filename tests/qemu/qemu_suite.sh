#!/usr/bin/env bash
# Runs one suite of tolvanex invocations in a QEMU guest whose KCS interface,
# SMBus host controller and BMCs are QEMU's own, and compares what they print
# with the pinned transcript and, where the suite names a board file, with what
# tolvanex-sim prints for the same invocations on the matching virtual board.
#
# usage: qemu_suite.sh SUITE_FILE RIG_DIR TOLVANEX_STATIC TOLVANEX_SIM
#
# A suite file holds one directive a line ("#" starts a comment):
#   config kcs|ssif|both|none     the guest's hardware (one per suite)
#   module MODULE                 a kernel module loaded before the runs (-m of the rig)
#   board FILE                    the board file that matches the config (one of the rig's,
#                                 or a path in the source tree when it has a "/"); the
#                                 "run" blocks must then agree with tolvanex-sim on it
#   file PATH                     a file (relative to the source tree) copied next to tolvanex
#   tool NAME                     a program of the static build (beside tolvanex) copied next to it
#   run NAME ARG...               one tolvanex invocation (words without blanks), stdin
#                                 /dev/null, stdout and stderr into files
#   show FILE                     after the preceding run, the contents of a file it wrote
#   check NAME SHELL...           a guest-only check: a shell command whose output is pinned
#
# The transcript has one block per run and check. The expected transcript is
# the suite's name with .expected next to it; QEMU_UPDATE=1 rewrites it.
# Exit status: 0 pass, 1 fail, 77 skipped (QEMU or the guest's parts missing).
set -euo pipefail

[ $# -eq 4 ] || { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2; }
suite=$(realpath "$1") rig=$(realpath "$2") tolvanex=$(realpath "$3") sim=$(realpath "$4")
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
name=$(basename "$suite" .suite)
expected="${suite%.suite}.expected"

# shellcheck source=tests/qemu/qemu_available.sh
. "$here/qemu_available.sh"
if ! reason=$(qemu_ready "$rig"); then
  echo "SKIPPED: QEMU suite $name cannot run here: $reason"
  exit 77
fi
[ -x "$tolvanex" ] || { echo "no static tolvanex at $tolvanex" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tvx-qemu-$name.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/files" "$work/sim"

config="" board=""
rig_options=()
guest="$work/guest.sh"
sim_script="$work/sim.sh"
# Both scripts run the same blocks; only how they start the program differs.
printf '#!/bin/sh\n# generated from %s\ncd /rig/work\nTMP=/tmp\nprogram() { ./tolvanex "$@"; }\n' \
  "$name.suite" >"$guest"
printf '%s\n' 'program() { "$SIM" --board "$BOARD" -- "$@"; }' >"$sim_script"
cat <<'EOF' | tee -a "$guest" >>"$sim_script"
# One invocation: its exit status, then stdout and stderr, each closed by an
# end line after a line feed of its own, so that a missing final line feed shows.
t() {
  name=$1
  shift
  program "$@" </dev/null >"$TMP/out" 2>"$TMP/err"
  echo "=== run $name: exit $?"
  echo "--- stdout"; cat "$TMP/out"; printf '\n--- stderr\n'; cat "$TMP/err"; printf '\n--- end\n'
}
show() { echo "--- file $1"; cat "$1"; printf '\n--- end\n'; }
EOF

while read -r directive rest || [ -n "$directive" ]; do
  case "$directive" in
    "" | "#"*) ;;
    config) config=$rest ;;
    module) rig_options+=(-m "$rest") ;;
    board)
      case "$rest" in
        */*) board="$source_dir/$rest" ;;
        *) board="$rig/boards/$rest" ;;
      esac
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
    run)
      printf 't %s\n' "$rest" >>"$guest"
      printf 't %s\n' "$rest" >>"$sim_script"
      ;;
    show)
      printf 'show %s\n' "$rest" >>"$guest"
      printf 'show %s\n' "$rest" >>"$sim_script"
      ;;
    check)
      check_name=${rest%% *}
      printf 'echo "=== check %s"\n%s\n' "$check_name" "${rest#* }" >>"$guest"
      ;;
    *) echo "$suite: unknown directive \"$directive\"" >&2; exit 2 ;;
  esac
done <"$suite"
[ -n "$config" ] || { echo "$suite: no config line" >&2; exit 2; }
chmod +x "$guest"

# The guest runs the script with tolvanex beside it.
cp "$tolvanex" "$work/files/tolvanex"
rig_options+=(-f "$work/files/tolvanex")
status=0
"$rig/run-in-guest.sh" -q -t 240 "${rig_options[@]}" "$config" "$guest" >"$work/transcript" 2>"$work/rig.err" || status=$?
if [ "$status" -ne 0 ]; then
  echo "the guest script ended with status $status (the rig's own failures are 124 to 126):" >&2
  cat "$work/rig.err" >&2
  exit 1
fi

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
if [ -n "$board" ]; then
  (cd "$work/sim" && SIM=$sim BOARD=$board TMP=$work sh "$sim_script") >"$work/sim-transcript"
  awk '/^=== check /{skip=1; next} /^=== run /{skip=0} !skip' "$work/transcript" >"$work/guest-runs"
  if ! diff -u --label "$name (QEMU guest)" --label "$name (tolvanex-sim on $(basename "$board"))" \
    "$work/guest-runs" "$work/sim-transcript"; then
    echo "FAIL: QEMU and the virtual board disagree" >&2
    failed=1
  fi
fi
[ "$failed" -eq 0 ] && echo "PASS: QEMU suite $name ($(grep -c '^=== ' "$work/transcript") blocks)"
exit "$failed"
