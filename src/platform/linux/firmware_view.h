// Physical memory as the firmware's SMBIOS tables describe it, built from the
// copies the kernel keeps in /sys/firmware/dmi/tables/. Used where /dev/mem is
// closed (no root, kernel lockdown) or the BIOS area holds no entry point
// (UEFI boards): a reader that scans the BIOS area and then follows the entry
// point to the structure table finds both where it looks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The legacy BIOS area a reader scans for the entry point.
inline constexpr uint64_t kBiosAreaStart = 0xF0000;
inline constexpr uint64_t kBiosAreaEnd = 0x100000;

// True when [address, address + length) lies inside [start, start + size),
// without overflow.
bool RangeInside(uint64_t address, size_t length, uint64_t start, uint64_t size);

// True when an SMBIOS entry point anchor ("_SM_" or "_SM3_") lies on a 16-byte
// boundary of `area`.
bool HasSmbiosAnchor(const uint8_t* area, size_t size);

// The structure table's physical address named by an entry point; false when
// the bytes are not a complete 2.x or 3.x entry point.
bool SmbiosTableAddress(const std::vector<uint8_t>& entryPoint, uint64_t& address);

class CFirmwareView {
 public:
  // An empty view: every read fails.
  CFirmwareView() = default;
  CFirmwareView(std::vector<uint8_t> entryPoint, std::vector<uint8_t> table);

  bool HasEntryPoint() const { return !entryPoint_.empty(); }

  // The BIOS area reads as zeros with the entry point on its first free
  // 16-byte boundary; the table lies at the address the entry point names. A
  // read must lie wholly inside the area or wholly inside the table; a read
  // that fails leaves the buffer as it was.
  bool Read(uint64_t address, uint8_t* buffer, size_t length) const;

 private:
  std::vector<uint8_t> entryPoint_;
  uint64_t entryAddress_ = 0;
  std::vector<uint8_t> table_;
  uint64_t tableAddress_ = 0;
};
