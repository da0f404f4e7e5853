// The byte window through which firmware is seen: one 64 KiB flash segment
// behind a 4 KiB carry area. Streaming placement puts segment offset o at
// kCarrySize + o (the carry area keeps the tail of the previous segment, so a
// block across a segment boundary lies in one piece); direct placement puts it
// at o.
#pragma once

#include <cstdint>
#include <memory>

class CMemImage {
 public:
  static constexpr uint32_t kCarrySize = 0x1000;
  static constexpr uint32_t kSegmentSize = 0x10000;
  static constexpr uint32_t kWindowSize = kCarrySize + kSegmentSize;
  // `low` when nothing has been written since the last Clear.
  static constexpr uint32_t kLowEmpty = 0xFFFF;

  // Obtains the window; false when memory is exhausted. Contents are undefined
  // until the first Clear.
  bool Allocate();
  // Fills the window with 0xFF and forgets what was written (not carryHigh).
  void Clear();
  // Copies `length` bytes to `offset`; 1 (nothing changed) when they would not
  // fit the window, otherwise 0.
  int Write(uint32_t offset, uint32_t length, const uint8_t* bytes);
  // The window byte at `offset`, or null when `length` bytes there do not fit.
  const uint8_t* Get(uint32_t offset, uint32_t length) const;
  // 0 when the 16-bit little-endian words of the range sum to zero, 2 when
  // not, 1 when the range does not fit the window.
  int VerifySum(uint32_t offset, uint32_t length) const;
  // Window offset of the first block that starts with `cookie` and passes a
  // checksum over `size`, 84 or 72 bytes (tried in that order; `layout` is set
  // to 2, 1 or 3 accordingly), or -1.
  int32_t FindBlock(const char* cookie, uint32_t cookieLength, uint32_t size, uint8_t& layout) const;
  // Moves the last kCarrySize bytes written since the previous call into the
  // carry area.
  void CarryTail();
  // Forgets the carry area (all 0xFF), for when the next segment does not
  // continue the one whose tail it holds.
  void DropCarry();
  // Fills the segment part of the window (everything after the carry area)
  // with 0xFF, so that the next segment streamed shows only its own bytes and
  // erased flash elsewhere. The watermarks are kept.
  void EraseSegment();

  uint32_t low = kLowEmpty;
  uint32_t high = 0;
  uint32_t carryHigh = 0;
  std::unique_ptr<uint8_t[]> data;
};
