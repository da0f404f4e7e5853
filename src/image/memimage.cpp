#include "image/memimage.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "image/infoblocks.h"

namespace {

constexpr uint8_t kErased = 0xFF;

// True when both cookies have the same first character, so one pass looking
// for that character finds the candidates of both.
bool SameStart(const BlockSearch& a, const BlockSearch& b) {
  return a.cookieLength > 0 && b.cookieLength > 0 && a.cookie[0] == b.cookie[0];
}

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
  BlockSearch search{cookie, cookieLength, size};
  BlockSearch* const searches[] = {&search};
  FindBlocks(searches);
  if (search.offset >= 0) layout = search.layout;
  return search.offset;
}

void CMemImage::FindBlocks(std::span<BlockSearch* const> searches) const {
  // Cookies that start alike share a pass, up to kMaxSearches of them.
  while (!searches.empty()) {
    size_t count = 1;
    while (count < searches.size() && count < kMaxSearches && SameStart(*searches[0], *searches[count])) {
      ++count;
    }
    ScanWindow(searches.first(count));
    searches = searches.subspan(count);
  }
}

void CMemImage::ScanWindow(std::span<BlockSearch* const> searches) const {
  // Where each cookie's own scan stands: candidates before `next` lie inside
  // a cookie of its kind already rejected, those after `lastStart` leave no
  // room for the cookie before `high`.
  struct Scan {
    BlockSearch* search;
    uint32_t next;
    uint32_t lastStart;
  };
  std::array<Scan, kMaxSearches> scans;
  size_t pending = 0;
  uint32_t scanEnd = 0;  // one past the last start any cookie can have
  for (BlockSearch* search : searches) {
    search->offset = -1;
    const uint32_t length = search->cookieLength;
    if (length == 0 || static_cast<uint64_t>(low) + length - 1 > high || high < length) continue;
    scans[pending++] = {search, 0, high - length};
    scanEnd = std::max(scanEnd, high - length + 1);
  }
  if (pending == 0) return;

  // The scan starts at 0 whatever `low` is, so the carry area is searched too.
  const uint8_t* const base = data.get();
  const uint8_t* const end = base + scanEnd;
  const uint8_t first = static_cast<uint8_t>(scans[0].search->cookie[0]);
  for (const uint8_t* p = base; pending > 0 && p < end; ++p) {
    // Runs of the first character (a window full of asterisks) are stepped
    // through here rather than with one library call per byte.
    if (*p != first) {
      p = static_cast<const uint8_t*>(std::memchr(p, first, static_cast<size_t>(end - p)));
      if (!p) break;
    }
    const uint32_t offset = static_cast<uint32_t>(p - base);
    for (size_t i = 0; i < pending;) {
      Scan& scan = scans[i];
      const BlockSearch& search = *scan.search;
      if (offset < scan.next || offset > scan.lastStart ||
          (search.cookieLength > 1 && p[1] != static_cast<uint8_t>(search.cookie[1])) ||
          std::memcmp(p, search.cookie, search.cookieLength) != 0) {
        ++i;
        continue;
      }
      if (TestSums(offset, *scan.search)) {
        // Found: this cookie's scan is over.
        scans[i] = scans[--pending];
        continue;
      }
      // A rejected cookie's own bytes are not searched again for that cookie.
      scan.next = offset + search.cookieLength;
      ++i;
    }
  }
}

bool CMemImage::TestSums(uint32_t offset, BlockSearch& search) const {
  // The two smaller PIA header layouts are tried whatever the caller's size,
  // so callers check the sum over their own size again.
  struct SumTest {
    uint32_t length;
    uint8_t layout;
  };
  const SumTest tests[] = {{search.size, kPiaLayout100},
                           {PiaLayoutSize(kPiaLayout84), kPiaLayout84},
                           {PiaLayoutSize(kPiaLayout72), kPiaLayout72}};
  for (const SumTest& test : tests) {
    if (VerifySum(offset, test.length) == 0) {
      search.offset = static_cast<int32_t>(offset);
      search.layout = test.layout;
      return true;
    }
  }
  return false;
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
