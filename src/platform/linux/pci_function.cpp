#include "platform/linux/pci_function.h"

namespace {

constexpr size_t kSubclassOffset = 0x0A;
constexpr size_t kClassOffset = 0x0B;
constexpr size_t kIoBaseOffset = 0x20;
constexpr size_t kIoBaseBytes = 2;
constexpr uint8_t kClassSerialBus = 0x0C;
constexpr uint8_t kSubclassSmbus = 0x05;
constexpr uint8_t kBaseIsIoSpace = 0x01;
constexpr uint16_t kWindowBaseMask = static_cast<uint16_t>(~(kSmbusWindowPorts - 1));

}  // namespace

bool IsSmbusHostFunction(const uint8_t* header, size_t size) {
  if (size < kIoBaseOffset + kIoBaseBytes) return false;
  return header[kClassOffset] == kClassSerialBus && header[kSubclassOffset] == kSubclassSmbus &&
         (header[kIoBaseOffset] & kBaseIsIoSpace) != 0;
}

uint16_t SmbusWindowBase(const uint8_t* header, size_t size) {
  if (!IsSmbusHostFunction(header, size)) return 0;
  const auto word = static_cast<uint16_t>(header[kIoBaseOffset] | header[kIoBaseOffset + 1] << 8);
  return static_cast<uint16_t>(word & kWindowBaseMask);
}
