/*
 * Finds the SMBus port window from the I/O base register of a PCI configuration header, rounding
 * it down to a 32-port boundary.
 */
#include "platform/linux/pci_function.h"

namespace {

constexpr size_t kIoBaseOffset = 0x20;
constexpr size_t kIoBaseBytes = 2;
constexpr uint8_t kBaseIsIoSpace = 0x01;
constexpr uint16_t kWindowBaseMask = static_cast<uint16_t>(~(kSmbusWindowPorts - 1));

}  // namespace

uint16_t SmbusWindowBase(const uint8_t* header, size_t size) {
  if (size < kIoBaseOffset + kIoBaseBytes || (header[kIoBaseOffset] & kBaseIsIoSpace) == 0) return 0;
  // The register is little-endian: bytes 0x41, 0xF0 make 0xF041, and the mask turns that into
  // 0xF040.
  const auto word = static_cast<uint16_t>(header[kIoBaseOffset] | header[kIoBaseOffset + 1] << 8);
  return static_cast<uint16_t>(word & kWindowBaseMask);
}
