#!/usr/bin/env bash
# Boots a throw-away QEMU q35 guest (the host's Debian kernel, a busybox
# initramfs, optionally some of the kernel's own modules), runs one x86_64
# program in it as root and hands back its standard output, standard error and
# exit status byte for byte, bounded in time.
#
# usage: run-in-guest.sh [options] CONFIG PROGRAM [ARGS...]
#   CONFIG   the guest's IPMI hardware: kcs (a BMC behind the KCS interface at
#            ports 0xCA2/0xCA3), ssif (a BMC behind SSIF, 7-bit address 0x42 on
#            the ICH9 SMBus controller at PCI 00:1f.3), both, or none. The BMCs
#            are QEMU's own simulators unless -x names another for the KCS one.
#   PROGRAM  a host path of an x86_64 executable: a static one, a dynamic one
#            (the loader and the libraries ldd lists are copied in at the same
#            paths) or a "#!/bin/sh" script (the guest's shell is busybox)
#   ARGS     passed on unchanged
# options:
#   -f PATH    copy a file or folder into the guest's /rig/work, where the
#              program starts (repeatable)
#   -o DIR     after the run, copy what the program left in the guest's
#              /rig/out into the host folder DIR (made if missing)
#   -m MODULE  load a kernel module of the guest kernel before the program:
#              "NAME [PARAM=VALUE...]" (repeatable, in order; its dependencies
#              first). Presets: @kcs (ipmi_si on the KCS ports, ipmi_devintf),
#              @i2c (i2c_i801, i2c_dev), @ssif (i2c_i801, ipmi_ssif, ipmi_devintf)
#   -l MODULE  as -m, but the program loads these modules itself, when it runs
#              /rig/load-later.sh
#   -x PROGRAM the KCS interface's BMC is an external one (QEMU's
#              ipmi-bmc-extern): PROGRAM is started on the host first, with the
#              environment variable RIG_BMC_PORT_FILE naming a file; it must
#              listen on 127.0.0.1 and then write its port number into that
#              file. It runs in a process group of its own, which gets SIGTERM
#              once the guest is off. Needs CONFIG kcs or both
#   -w         guest sleeps take no wall time: the guest clock counts executed
#              instructions and jumps over idle spells (QEMU's icount, sleep=off)
#   -t SECONDS wall-clock limit of the boot and the run (default 120)
#   -v         print the guest console (and the external BMC's output) after the run
#   -k         keep the temporary folder
#   -q         no "rig:" information lines (errors are still printed)
#   -h         this text
# environment: RIG_KERNEL (guest kernel, default the newest /boot/vmlinuz-*),
#   RIG_QEMU (default qemu-system-x86_64), RIG_MEM (default 256M), RIG_MODDIR
#   (module tree, default /lib/modules/<version of the kernel file>),
#   RIG_QEMU_EXTRA (more QEMU arguments), RIG_CMDLINE (more kernel arguments),
#   RIG_TMPDIR (where the temporary folder goes, default $TMPDIR or /tmp)
#
# Exit status: the program's (128+N when signal N ended it), or the rig's own:
#   124 the time limit passed; 125 the rig or the boot failed; 126 a kernel
#   driver held the IPMI or SMBus hardware before any -m module was loaded, so
#   the program did not run. Each comes with a "rig: error:" line.
#
# The program's stdout, stderr and /rig/out travel over serial ports of their
# own (ttyS1, ttyS2, ttyS3, raw), apart from the console (ttyS0), so kernel
# messages never mix in; they arrive when the guest has powered off.
set -euo pipefail

timeout_s=120
verbose=0 keep=0 quiet=0 warp=0
files=()
modules=()
later=()
out_dir="" bmc_program=""

die() {
  echo "rig: error: $*" >&2
  exit 125
}
info() { [ "$quiet" = 1 ] || echo "rig: $*" >&2; }
usage() { sed -n '2,/^set -euo/p' "${BASH_SOURCE[0]}" | sed '$d; s/^# \{0,1\}//'; }

while [ $# -gt 0 ]; do
  case "$1" in
    -f | -o | -m | -l | -x | -t) [ $# -ge 2 ] || die "$1 needs a value (see -h)" ;;&
    -f) files+=("$2"); shift 2 ;;
    -o) out_dir=$2; shift 2 ;;
    -x) bmc_program=$2; shift 2 ;;
    -t) timeout_s=$2; shift 2 ;;
    -m | -l)
      case "$2" in
        @kcs) names=("ipmi_msghandler" "ipmi_si type=kcs ports=0xca2" "ipmi_devintf") ;;
        @i2c) names=("i2c_smbus" "i2c_i801" "i2c_dev") ;;
        @ssif) names=("i2c_smbus" "i2c_i801" "ipmi_msghandler" "ipmi_ssif" "ipmi_devintf") ;;
        @*) die "unknown module preset $2" ;;
        *) names=("$2") ;;
      esac
      if [ "$1" = -m ]; then modules+=("${names[@]}"); else later+=("${names[@]}"); fi
      shift 2
      ;;
    -w) warp=1; shift ;;
    -v) verbose=1; shift ;;
    -k) keep=1; shift ;;
    -q) quiet=1; shift ;;
    -h | --help) usage; exit 0 ;;
    --) shift; break ;;
    -*) die "unknown option $1 (see -h)" ;;
    *) break ;;
  esac
done
[ $# -ge 2 ] || { usage >&2; exit 125; }
config=$1 program=$2
shift 2
case "$config" in kcs | ssif | both | none) ;; *) die "CONFIG must be kcs, ssif, both or none, not \"$config\"" ;; esac
[ -f "$program" ] && [ -x "$program" ] || die "\"$program\" is not an executable file"
case "$timeout_s" in '' | *[!0-9]*) die "-t needs whole seconds" ;; esac
if [ -n "$bmc_program" ]; then
  [ "$config" = kcs ] || [ "$config" = both ] || die "-x needs CONFIG kcs or both"
  [ -x "$bmc_program" ] || die "-x: \"$bmc_program\" is not an executable file"
fi

qemu=${RIG_QEMU:-qemu-system-x86_64}
command -v "$qemu" >/dev/null || die "$qemu is not installed (Debian: qemu-system-x86)"
busybox=$(command -v busybox || true)
[ -n "$busybox" ] || die "busybox is not installed (Debian: busybox-static)"
ldd "$busybox" >/dev/null 2>&1 && die "$busybox is linked dynamically (Debian: busybox-static)"
command -v cpio >/dev/null || die "cpio is not installed"
kernel=${RIG_KERNEL:-$(ls -1 /boot/vmlinuz-* 2>/dev/null | sort -V | tail -n 1)}
[ -n "$kernel" ] && [ -r "$kernel" ] || die "no readable guest kernel (Debian: linux-image-amd64, or set RIG_KERNEL)"

work=$(mktemp -d "${RIG_TMPDIR:-${TMPDIR:-/tmp}}/rig.XXXXXX")
bmc_pid=""
stop_bmc() {
  [ -n "$bmc_pid" ] || return 0
  kill -TERM -- "-$bmc_pid" 2>/dev/null || true
  local waited=0
  while kill -0 "$bmc_pid" 2>/dev/null && [ $waited -lt 100 ]; do
    sleep 0.1
    waited=$((waited + 1))
  done
  if kill -0 "$bmc_pid" 2>/dev/null; then
    echo "rig: error: the external BMC did not end within 10 s of SIGTERM; killed" >&2
    kill -KILL -- "-$bmc_pid" 2>/dev/null || true
  fi
  wait "$bmc_pid" 2>/dev/null || true
  bmc_pid=""
}
cleanup() {
  stop_bmc
  if [ "$keep" = 1 ]; then echo "rig: kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

# ------------------------------------------------------------------ initramfs
root=$work/root
mkdir -p "$root"/{bin,dev,proc,sys,tmp,rig/bin,rig/work,rig/out,rig/modules}
cp "$busybox" "$root/bin/busybox"
name=$(basename "$program")
cp -L "$program" "$root/rig/bin/$name"
chmod 755 "$root/rig/bin/$name"

# A dynamic program brings its loader and libraries, at the same paths.
lib_path=""
if ldd_out=$(ldd "$program" 2>/dev/null); then
  while read -r lib; do
    mkdir -p "$root$(dirname "$lib")"
    cp -L "$lib" "$root$lib"
    case ":$lib_path:" in *":$(dirname "$lib"):"*) ;; *) lib_path=${lib_path:+$lib_path:}$(dirname "$lib") ;; esac
  done < <(sed -n 's/.*=> \(\/[^ ]*\) (0x.*/\1/p; s/^[[:space:]]*\(\/[^ ]*\) (0x.*/\1/p' <<<"$ldd_out")
fi

for f in "${files[@]+"${files[@]}"}"; do
  [ -e "$f" ] || die "-f $f: no such file"
  cp -rL "$f" "$root/rig/work/"
done

# Modules: each one's dependencies first, without parameters, none twice,
# uncompressed into /rig/modules. /rig/load-modules.sh loads those of -m at
# boot, /rig/load-later.sh those of -l when the program runs it; each waits
# for the device nodes its modules make.
for loader in load-modules.sh load-later.sh; do
  printf '#!/bin/sh\n' >"$root/rig/$loader"
  chmod 755 "$root/rig/$loader"
done
if [ ${#modules[@]} -gt 0 ] || [ ${#later[@]} -gt 0 ]; then
  kver=$(basename "$kernel")
  kver=${kver#vmlinuz-}
  moddir=${RIG_MODDIR:-/lib/modules/$kver}
  [ -f "$moddir/modules.dep" ] || die "-m: no module tree at $moddir (set RIG_MODDIR)"
  command -v modinfo >/dev/null || die "-m: modinfo is not installed (Debian: kmod)"
  declare -A loaded=()
  count=0
  add_module() { # LOADER NAME [PARAM=VALUE...]
    local loader=$1 module=$2 file dep key dest
    shift 2
    file=$(modinfo -b "${moddir%/lib/modules/*}" -k "$kver" -F filename "$module" 2>/dev/null | head -n 1 || true)
    [ "$file" = "(builtin)" ] && return 0
    [ -n "$file" ] && [ -f "$file" ] || die "-m: no module $module in $moddir"
    key=$(basename "$file")
    key=${key%%.ko*}
    key=${key//-/_}
    [ -z "${loaded[$key]:-}" ] || return 0
    for dep in $(modinfo -F depends "$file" | tr ',' ' '); do add_module "$loader" "$dep"; done
    loaded[$key]=1
    count=$((count + 1))
    dest=$root/rig/modules/$(printf '%02d' $count)-$key.ko
    case "$file" in
      *.ko.xz) xz -dc "$file" >"$dest" ;;
      *.ko.zst) zstd -qdc "$file" >"$dest" ;;
      *.ko.gz) gzip -dc "$file" >"$dest" ;;
      *) cp "$file" "$dest" ;;
    esac
    printf 'insmod /rig/modules/%s %s 2>/tmp/insmod.err; echo "RIG-MODULE %s %s rc=$? $(tr "\\n" " " </tmp/insmod.err)"\n' \
      "$(basename "$dest")" "$*" "$key" "$*" >>"$root/rig/$loader"
  }
  # shellcheck disable=SC2086 # a name and its parameters
  for entry in "${modules[@]+"${modules[@]}"}"; do add_module load-modules.sh $entry; done
  # shellcheck disable=SC2086
  for entry in "${later[@]+"${later[@]}"}"; do add_module load-later.sh $entry; done
fi
# Device nodes can trail insmod a little.
for loader in load-modules.sh load-later.sh; do
  cat >>"$root/rig/$loader" <<'EOF'
n=0
while [ $n -lt 20 ]; do
  waiting=0
  grep -q '^ipmi_devintf ' /proc/modules && [ ! -e /dev/ipmi0 ] && waiting=1
  grep -q '^i2c_dev ' /proc/modules && [ -z "$(ls /dev/i2c-* 2>/dev/null)" ] && waiting=1
  [ $waiting = 0 ] && break
  sleep 0.1
  n=$((n + 1))
done
EOF
done

# What a kernel driver holds of the KCS ports or the SMBus (nothing: clean).
# Resource records such as "0ca2-0ca2 : IPMI Address 1" are placeholders that
# ACPI and DMI leave without a driver; they are not reported.
cat >"$root/rig/check-drivers.sh" <<'EOF'
#!/bin/sh
held=""
grep -q . /proc/modules && held="$held modules:$(cut -d' ' -f1 /proc/modules | tr '\n' ,)"
for d in /sys/bus/pci/devices/0000:00:1f.3/driver /sys/class/ipmi /dev/ipmi0 \
         /sys/bus/platform/devices/*ipmi*/driver /sys/bus/platform/devices/IPI0001*/driver \
         /sys/bus/pnp/devices/*/driver /sys/class/i2c-adapter/i2c-* /sys/bus/i2c/devices/*; do
  [ -e "$d" ] || continue
  case "$d" in /sys/bus/pnp/devices/*) grep -qi IPI0001 "${d%/driver}/id" 2>/dev/null || continue ;; esac
  held="$held $d"
done
echo "$held"
EOF
chmod 755 "$root/rig/check-drivers.sh"

# Each argument single-quoted for the guest's shell.
quote() { printf "'%s'" "${1//\'/\'\\\'\'}"; }
arguments=""
for a in "$@"; do arguments+=" $(quote "$a")"; done

cat >"$root/init" <<EOF
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t devtmpfs devtmpfs /dev
exec 0</dev/console 1>/dev/console 2>&1
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t tmpfs tmpfs /tmp
mkdir -p /dev/pts && mount -t devpts devpts /dev/pts
echo "RIG-BOOTED uptime=\$(cut -d' ' -f1 /proc/uptime) config=$config"
held="\$(/rig/check-drivers.sh)"
if [ -n "\$held" ]; then
  echo "RIG-CHECK held:\$held"
  echo "RIG-EXIT=held"
  poweroff -f
fi
echo "RIG-CHECK ok"
if [ ${#modules[@]} -gt 0 ]; then
  /rig/load-modules.sh
  echo "RIG-STATE modules: \$(cut -d' ' -f1 /proc/modules | tr '\n' ' ')"
  echo "RIG-STATE held: \$(/rig/check-drivers.sh)"
  echo "RIG-STATE dev: \$(ls /dev/ipmi* /dev/i2c-* 2>/dev/null | tr '\n' ' ')"
  dmesg | grep -i -e ipmi -e i801 -e i2c -e ssif -e smbus | sed 's/^/RIG-DMESG /'
fi
for port in /dev/ttyS1 /dev/ttyS2 /dev/ttyS3; do stty -F \$port raw -echo -onlcr; done
export HOME=/rig/work TMPDIR=/tmp${lib_path:+ LD_LIBRARY_PATH=$lib_path}
cd /rig/work
echo "RIG-START uptime=\$(cut -d' ' -f1 /proc/uptime)"
/rig/bin/$(quote "$name")$arguments </dev/null >/dev/ttyS1 2>/dev/ttyS2
status=\$?
echo "RIG-EXIT=\$status uptime=\$(cut -d' ' -f1 /proc/uptime)"
tar -cf /dev/ttyS3 -C /rig/out .
poweroff -f
EOF
chmod 755 "$root/init"
(cd "$root" && find . -print0 | LC_ALL=C sort -z | cpio --null -o -H newc --quiet -R 0:0) >"$work/initramfs.cpio" ||
  die "cpio failed"

# -------------------------------------------------------------------- devices
# QEMU 7.2 ignores device_id and ipmi_version of its simulator (always 0x20
# and 0x02), so the two BMCs differ by revision, firmware, product and GUID.
kcs_bmc=(-device "ipmi-bmc-sim,id=bmc0,device_rev=0x01,fwrev1=0x03,fwrev2=0x21,mfg_id=0x00a5a5,product_id=0x4b43,guid=4b435300-0000-4000-8000-000000000001")
if [ -n "$bmc_program" ]; then
  # QEMU connects as a client. Without reconnect= it connects while the
  # device is still being built, and 7.2 then crashes; with it the connection
  # is made once the machine stands.
  port_file=$work/bmc.port
  RIG_BMC_PORT_FILE=$port_file setsid "$bmc_program" >"$work/bmc.log" 2>&1 </dev/null &
  bmc_pid=$!
  waited=0
  until grep -qx '[0-9][0-9]*' "$port_file" 2>/dev/null; do
    if ! kill -0 "$bmc_pid" 2>/dev/null || [ $waited -ge 100 ]; then
      sed 's/^/rig:   bmc: /' "$work/bmc.log" >&2
      die "the external BMC $bmc_program wrote no port within 10 s"
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
  kcs_bmc=(-chardev "socket,id=bmcport,host=127.0.0.1,port=$(cat "$port_file"),reconnect=10"
    -device "ipmi-bmc-extern,chardev=bmcport,id=bmc0")
fi
devices=()
case "$config" in kcs | both) devices+=("${kcs_bmc[@]}" -device "isa-ipmi-kcs,bmc=bmc0,ioport=0xca2") ;; esac
case "$config" in
  ssif | both)
    devices+=(-device "ipmi-bmc-sim,id=bmc1,device_rev=0x02,fwrev1=0x01,fwrev2=0x07,mfg_id=0x00a5a5,product_id=0x5353,guid=53534946-0000-4000-8000-000000000002"
      -device "smbus-ipmi,bmc=bmc1,address=0x42")
    ;;
esac
clock=()
[ "$warp" = 1 ] && clock=(-icount shift=auto,sleep=off)
# shellcheck disable=SC2206 # extra arguments are words
extra=(${RIG_QEMU_EXTRA:-})
command=("$qemu" -machine q35 -accel tcg -smp 1 -m "${RIG_MEM:-256M}" "${clock[@]+"${clock[@]}"}"
  -nographic -nodefaults -no-reboot -monitor none
  -serial "file:$work/console.log" -serial "file:$work/stdout" -serial "file:$work/stderr"
  -serial "file:$work/out.tar"
  -kernel "$kernel" -initrd "$work/initramfs.cpio"
  -append "console=ttyS0 panic=1 quiet loglevel=3 ${RIG_CMDLINE:-}"
  "${devices[@]+"${devices[@]}"}" "${extra[@]+"${extra[@]}"}")

info "config=$config${bmc_program:+ (external KCS BMC)} kernel=$(basename "$kernel") timeout=${timeout_s}s"
start=$(date +%s.%N)
qemu_status=0
timeout -k 5 "$timeout_s" "${command[@]}" </dev/null >"$work/qemu.out" 2>&1 || qemu_status=$?
elapsed=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
stop_bmc

[ -f "$work/stdout" ] && cat "$work/stdout"
[ -f "$work/stderr" ] && cat "$work/stderr" >&2
console() { tr -d '\r' <"$work/console.log" 2>/dev/null | sed 's/\x1b\[[0-9;?]*[A-Za-z]//g; s/\x1bc//g'; }
if [ "$verbose" = 1 ]; then
  { echo "rig: ---- guest console ----"; console; echo "rig: ---- end console ----"; } >&2
  [ -z "$bmc_program" ] || sed 's/^/rig: bmc: /' "$work/bmc.log" >&2
fi
if [ "$qemu_status" = 124 ] || [ "$qemu_status" = 137 ]; then
  echo "rig: error: timed out after ${timeout_s}s (last console lines follow)" >&2
  console | tail -n 15 | sed 's/^/rig:   /' >&2
  exit 124
fi
exit_line=$(console | grep -ao 'RIG-EXIT=.*' | tail -n 1 || true)
if [ -z "$exit_line" ]; then
  echo "rig: error: the guest ended without RIG-EXIT (QEMU status $qemu_status, ${elapsed}s)" >&2
  sed 's/^/rig:   qemu: /' "$work/qemu.out" >&2
  console | tail -n 25 | sed 's/^/rig:   /' >&2
  exit 125
fi
status=${exit_line#RIG-EXIT=}
status=${status%% *}
if [ "$status" = held ]; then
  echo "rig: error: a kernel driver held the hardware: $(console | grep -a '^RIG-CHECK' | tail -n 1)" >&2
  exit 126
fi
if [ -n "$out_dir" ]; then
  mkdir -p "$out_dir"
  tar -xf "$work/out.tar" -C "$out_dir" || die "the guest's /rig/out could not be unpacked"
fi
info "$exit_line (wall ${elapsed}s)"
exit "$status"
