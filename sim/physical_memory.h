// A sparse image of physical memory: bytes written by the board file or a
// test, pages of zeros around them below 1 MiB, nothing mapped above it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>

namespace sim {

class PhysicalMemory {
 public:
  static constexpr uint64_t kLowMemoryEnd = 0x100000;
  static constexpr uint64_t kPageSize = 4096;

  void Write(uint64_t address, std::span<const uint8_t> bytes);
  // False when a byte at or above 1 MiB lies outside every written page.
  bool Read(uint64_t address, uint8_t* buffer, size_t length) const;

 private:
  std::map<uint64_t, std::array<uint8_t, kPageSize>> pages_;
};

}  // namespace sim
