#include "image/memimage.h"

#include <cstring>
#include <new>

#include "image/infoblocks.h"

namespace {

constexpr uint8_t kErased = 0xFF;

// True when `length` bytes at `offset` lie wholly inside the window.
bool Fits(uint32_t offset, uint32_t length) {
  return length <= CMemImage::kWindowSize && offset <= CMemImage::kWindowSize - length;
}

}  // namespace

bool CMemImage::Allocate() {
  low = kLowEmpty;
  high = 0;
  data.reset(new (std::nothrow) uint8_t[kWindowSize]);
  return data != nullptr;
}

void CMemImage::Clear() {
  low = kLowEmpty;
  high = 0;
  std::memset(data.get(), kErased, kWindowSize);
}

int CMemImage::Write(uint32_t offset, uint32_t length, const uint8_t* bytes) {
  if (!Fits(offset, length)) return 1;
  if (length == 0) return 0;
  const uint32_t last = offset + length - 1;
  if (offset < low) low = offset;
  if (last > high) high = last;
  if (last > carryHigh) carryHigh = last;
  std::memcpy(data.get() + offset, bytes, length);
  return 0;
}

const uint8_t* CMemImage::Get(uint32_t offset, uint32_t length) const {
  return Fits(offset, length) ? data.get() + offset : nullptr;
}

int CMemImage::VerifySum(uint32_t offset, uint32_t length) const {
  if (!Fits(offset, length)) return 1;
  return WordSum(data.get() + offset, length) == 0 ? 0 : 2;
}

int32_t CMemImage::FindBlock(const char* cookie, uint32_t cookieLength, uint32_t size,
                             uint8_t& layout) const {
  // The two smaller PIA header layouts are tried whatever the caller's size,
  // so callers check the sum over their own size again.
  struct SumTest {
    uint32_t length;
    uint8_t layout;
  };
  const SumTest tests[] = {{size, kPiaLayout100},
                           {PiaLayoutSize(kPiaLayout84), kPiaLayout84},
                           {PiaLayoutSize(kPiaLayout72), kPiaLayout72}};

  if (cookieLength == 0 || static_cast<uint64_t>(low) + cookieLength - 1 > high) return -1;
  if (high < cookieLength) return -1;
  // The scan starts at 0 whatever `low` is, so the carry area is searched too;
  // it stops where a cookie would end just before `high`.
  const uint32_t lastStart = high - cookieLength;
  const uint8_t* const base = data.get();
  const uint8_t* const end = base + lastStart + 1;  // cookies start before this
  const uint8_t first = static_cast<uint8_t>(cookie[0]);
  const uint8_t* p = base;
  while (p < end) {
    // Runs of the first character (a window full of asterisks) are stepped
    // through here rather than with one library call per byte.
    if (*p != first) {
      p = static_cast<const uint8_t*>(std::memchr(p, first, static_cast<size_t>(end - p)));
      if (!p) break;
    }
    if ((cookieLength > 1 && p[1] != static_cast<uint8_t>(cookie[1])) ||
        std::memcmp(p, cookie, cookieLength) != 0) {
      ++p;
      continue;
    }
    const uint32_t offset = static_cast<uint32_t>(p - base);
    for (const SumTest& test : tests) {
      if (VerifySum(offset, test.length) == 0) {
        layout = test.layout;
        return static_cast<int32_t>(offset);
      }
    }
    // A rejected cookie's own bytes are not searched again.
    p += cookieLength;
  }
  return -1;
}

void CMemImage::CarryTail() {
  if (carryHigh == 0) return;
  // Streaming writes land at kCarrySize and above, so a full tail is always
  // there; a tail that stayed inside the carry area has nowhere to move.
  if (carryHigh >= kCarrySize - 1) {
    std::memmove(data.get(), data.get() + carryHigh - (kCarrySize - 1), kCarrySize);
  }
  carryHigh = 0;
}

void CMemImage::DropCarry() {
  std::memset(data.get(), kErased, kCarrySize);
  carryHigh = 0;
}

void CMemImage::EraseSegment() { std::memset(data.get() + kCarrySize, kErased, kSegmentSize); }
