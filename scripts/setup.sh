#!/usr/bin/env bash
# Installs what the build, the tests and the fuzz targets need (Debian).
set -euo pipefail
packages=(cmake ninja-build g++ clang libclang-rt-dev googletest libgtest-dev libgmock-dev nlohmann-json3-dev)
# The QEMU suites boot a guest with Debian's kernel and a busybox initramfs;
# the emulator's recommendations (a display, audio) are not needed for that.
# Some of them run OpenIPMI's ipmi_sim as the guest's BMC (with a plugin built
# against its headers) and ipmitool in the guest.
qemu_packages=(qemu-system-x86 linux-image-amd64 busybox-static cpio kmod openipmi libopenipmi-dev ipmitool)
# The Ansible collection and its tests: ansible-core alone (its recommendations
# bring a bundle of other collections), ansible-test's unit test plugins and the
# linters its sanity tests run.
ansible_packages=(ansible-core python3-pytest python3-pytest-xdist python3-pytest-forked python3-pytest-mock
                  python3-mock pycodestyle pylint yamllint python3-voluptuous)

missing() {
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
  done
}
mapfile -t missing_packages < <(missing "${packages[@]}")
mapfile -t missing_lean < <(missing "${qemu_packages[@]}" "${ansible_packages[@]}")
if [ ${#missing_packages[@]} -gt 0 ] || [ ${#missing_lean[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  if [ ${#missing_packages[@]} -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing_packages[@]}"
  fi
  if [ ${#missing_lean[@]} -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing_lean[@]}"
  fi
fi
