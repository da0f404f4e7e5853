/*
 * Holds written bytes in zero-filled pages made on first write. Read falls back to zeros below
 * kLowMemoryEnd and fails above it.
 */
#include "physical_memory.h"

namespace sim {

void PhysicalMemory::Write(uint64_t address, std::span<const uint8_t> bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    const uint64_t at = address + i;
    auto [page, created] = pages_.try_emplace(at / kPageSize);
    if (created) page->second.fill(0);
    page->second[at % kPageSize] = bytes[i];
  }
}

bool PhysicalMemory::Read(uint64_t address, uint8_t* buffer, size_t length) const {
  // A range that wraps past 2^64 fails before anything is copied.
  if (length != 0 && address + length < address) return false;
  for (size_t i = 0; i < length; ++i) {
    const uint64_t at = address + i;
    const auto page = pages_.find(at / kPageSize);
    if (page != pages_.end()) {
      buffer[i] = page->second[at % kPageSize];
    } else if (at < kLowMemoryEnd) {
      buffer[i] = 0;
    } else {
      // Bytes already copied stay in buffer.
      return false;
    }
  }
  return true;
}

}  // namespace sim
