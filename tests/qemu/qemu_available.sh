# Sourced by the QEMU harness: whether a guest can boot here.
# qemu_ready prints what is missing and fails when something is.
qemu_ready() {
  local kernel
  if ! command -v "${RIG_QEMU:-qemu-system-x86_64}" >/dev/null; then
    echo "${RIG_QEMU:-qemu-system-x86_64} is not installed (Debian: qemu-system-x86)"
    return 1
  fi
  kernel=${RIG_KERNEL:-$(ls -1 /boot/vmlinuz-* 2>/dev/null | sort -V | tail -n 1)}
  if [ -z "$kernel" ] || [ ! -r "$kernel" ]; then
    echo "no readable guest kernel /boot/vmlinuz-* (Debian: linux-image-amd64)"
    return 1
  fi
  if ! command -v busybox >/dev/null || ! command -v cpio >/dev/null; then
    echo "busybox or cpio is missing (Debian: busybox-static cpio)"
    return 1
  fi
  if ! command -v modinfo >/dev/null; then
    echo "modinfo is missing (Debian: kmod)"
    return 1
  fi
}
