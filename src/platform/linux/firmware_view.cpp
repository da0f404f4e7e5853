/*
 * Builds a readable image of low physical memory from byte copies of an SMBIOS entry point and its
 * structure table. SmbiosTableAddress pulls the table's address out of the entry point. The
 * constructor then places the entry point on the first 16-byte slot of the BIOS area that does not
 * collide with the table. Read serves each request as zeros overlaid with both copies. A view
 * whose construction failed keeps an empty entry point, and every Read on it fails.
 */
#include "platform/linux/firmware_view.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

namespace {

constexpr size_t kAnchorStep = 16;
constexpr char kAnchor2[] = "_SM_";
constexpr char kAnchor3[] = "_SM3_";
// sizeof counts the terminating NUL, so the anchors compare 4 and 5 bytes.
constexpr size_t kAnchor2Bytes = sizeof kAnchor2 - 1;
constexpr size_t kAnchor3Bytes = sizeof kAnchor3 - 1;

// Where each entry point layout keeps the structure table's address.
constexpr size_t kTableAddress2Offset = 0x18;
constexpr size_t kTableAddress2Bytes = 4;
constexpr size_t kTableAddress3Offset = 0x10;
constexpr size_t kTableAddress3Bytes = 8;

bool StartsWith(const uint8_t* bytes, size_t size, const char* anchor, size_t anchorBytes) {
  // The size test comes first, so memcmp never reads past the end of a short buffer.
  return size >= anchorBytes && std::memcmp(bytes, anchor, anchorBytes) == 0;
}

uint64_t LittleEndian(const uint8_t* bytes, size_t count) {
  uint64_t value = 0;
  // Builds the value from the last byte down: bytes 00 10 0F 00 give 0x000F1000.
  for (size_t i = count; i-- > 0;) value = value << 8 | bytes[i];
  return value;
}

bool Overlaps(uint64_t a, uint64_t aSize, uint64_t b, uint64_t bSize) {
  if (aSize == 0 || bSize == 0) return false;
  // Compares the distance between the starts with the lower range's size, so no end address is
  // computed and nothing can overflow. Ranges 0xF0000+0x1F and 0xF0010+0x20 overlap because 0x10 <
  // 0x1F; empty ranges never overlap.
  return a < b ? b - a < aSize : a - b < bSize;
}

// Copies the part of `piece` (placed at `pieceAddress`) that falls into the
// requested range.
void CopyOverlap(uint64_t pieceAddress, const std::vector<uint8_t>& piece, uint64_t address, uint8_t* buffer,
                 size_t length) {
  const uint64_t first = std::max(pieceAddress, address);
  const uint64_t end = std::min(pieceAddress + piece.size(), address + length);
  if (first >= end) return;
  std::memcpy(buffer + (first - address), piece.data() + (first - pieceAddress), end - first);
}

}  // namespace

bool RangeInside(uint64_t address, size_t length, uint64_t start, uint64_t size) {
  // Subtracting rather than adding keeps the test free of overflow. In the area 0xF0000+0x10000,
  // address 0xFFFF0 with length 0x10 fits, while length 0x11 does not.
  return address >= start && address - start <= size && length <= size - (address - start);
}

bool HasSmbiosAnchor(const uint8_t* area, size_t size) {
  for (size_t offset = 0; offset < size; offset += kAnchorStep) {
    const uint8_t* at = area + offset;
    // Passing only the bytes left lets StartsWith reject an anchor cut off by the end of the area.
    const size_t left = size - offset;
    if (StartsWith(at, left, kAnchor2, kAnchor2Bytes) || StartsWith(at, left, kAnchor3, kAnchor3Bytes)) {
      return true;
    }
  }
  return false;
}

bool SmbiosTableAddress(const std::vector<uint8_t>& entryPoint, uint64_t& address) {
  const uint8_t* bytes = entryPoint.data();
  const size_t size = entryPoint.size();
  // The 3.x entry point keeps a 64-bit address at 0x10, the 2.x one a 32-bit address at 0x18. An
  // anchor without enough bytes behind it to reach its field falls through and gives false.
  if (StartsWith(bytes, size, kAnchor3, kAnchor3Bytes) &&
      size >= kTableAddress3Offset + kTableAddress3Bytes) {
    address = LittleEndian(bytes + kTableAddress3Offset, kTableAddress3Bytes);
    return true;
  }
  if (StartsWith(bytes, size, kAnchor2, kAnchor2Bytes) &&
      size >= kTableAddress2Offset + kTableAddress2Bytes) {
    address = LittleEndian(bytes + kTableAddress2Offset, kTableAddress2Bytes);
    return true;
  }
  return false;
}

CFirmwareView::CFirmwareView(std::vector<uint8_t> entryPoint, std::vector<uint8_t> table) {
  uint64_t address = 0;
  // Returning here leaves the view empty. The second test rejects a table whose end would pass
  // 2^64.
  if (!SmbiosTableAddress(entryPoint, address) || address > UINT64_MAX - table.size()) return;
  // The first slot of the area a scan meets that leaves a table kept inside
  // the area (legacy boards) where it is.
  for (uint64_t slot = kBiosAreaStart;
       RangeInside(slot, entryPoint.size(), kBiosAreaStart, kBiosAreaEnd - kBiosAreaStart);
       slot += kAnchorStep) {
    // Example: with a 0x20-byte table at 0xF0000 and a 0x1F-byte entry point, slots 0xF0000 and
    // 0xF0010 overlap the table and 0xF0020 is taken. When no slot fits, the view stays empty.
    if (!Overlaps(slot, entryPoint.size(), address, table.size())) {
      entryAddress_ = slot;
      entryPoint_ = std::move(entryPoint);
      table_ = std::move(table);
      tableAddress_ = address;
      return;
    }
  }
}

bool CFirmwareView::Read(uint64_t address, uint8_t* buffer, size_t length) const {
  if (entryPoint_.empty()) return false;
  const bool inArea = RangeInside(address, length, kBiosAreaStart, kBiosAreaEnd - kBiosAreaStart);
  // A read inside the area passes even when it also covers the table, or when the table is empty.
  if (!inArea && (table_.empty() || !RangeInside(address, length, tableAddress_, table_.size())))
    return false;
  // Every check comes before the buffer is touched, so a failed read leaves it as it was. Area
  // bytes that no copy covers read as zero.
  std::fill(buffer, buffer + length, uint8_t{0});
  CopyOverlap(entryAddress_, entryPoint_, address, buffer, length);
  CopyOverlap(tableAddress_, table_, address, buffer, length);
  return true;
}
