/*
 * Tests `CMemImage`, a byte window with a carry area at its front, low and high watermarks and a
 * `carryHigh` mark. `Allocate` and then `Clear` (which fills with 0xFF) must come before any
 * write. `Write` and `Get` refuse ranges that pass the window end or wrap. `FindBlock` scans for a
 * cookie and accepts the first block size whose word sum is zero. `CarryTail`, `DropCarry` and
 * `EraseSegment` move, forget or keep the carry area between streamed segments.
 */
#include "image/memimage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "hex_fixture.h"

namespace {

using hexfix::Bytes;

constexpr uint32_t kWindow = CMemImage::kWindowSize;

class MemImageTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(image.Allocate());
    image.Clear();
  }

  void Put(uint32_t offset, const Bytes& bytes) {
    ASSERT_EQ(image.Write(offset, static_cast<uint32_t>(bytes.size()), bytes.data()), 0);
  }

  // The cookie length is passed without its terminating zero, so only the visible characters are
  // matched.
  int32_t Find(const char* cookie, uint32_t size, uint8_t& layout) {
    return image.FindBlock(cookie, static_cast<uint32_t>(std::strlen(cookie)), size, layout);
  }

  CMemImage image;
};

TEST(MemImage, StartsEmptyWithoutBuffer) {
  CMemImage image;
  EXPECT_EQ(image.low, 0xFFFFu);
  EXPECT_EQ(image.high, 0u);
  EXPECT_EQ(image.carryHigh, 0u);
  EXPECT_EQ(image.data, nullptr);
}

TEST_F(MemImageTest, WriteAndGetStopAtTheWindowEnd) {
  const Bytes sixteen(16, 0xAB);
  // Sixteen bytes starting 8 before the end do not fit, so the write returns 1 and changes
  // nothing.
  EXPECT_EQ(image.Write(kWindow - 8, 16, sixteen.data()), 1);
  EXPECT_EQ(image.low, 0xFFFFu);
  EXPECT_EQ(image.high, 0u);
  EXPECT_EQ(image.carryHigh, 0u);
  EXPECT_EQ(image.Get(kWindow - 8, 8)[0], 0xFF) << "a refused write changes no byte";

  EXPECT_EQ(image.Write(kWindow - 16, 16, sixteen.data()), 0);
  EXPECT_EQ(image.high, kWindow - 1);
  ASSERT_NE(image.Get(kWindow - 16, 16), nullptr);
  EXPECT_EQ(image.Get(kWindow - 16, 16)[15], 0xAB);
  EXPECT_EQ(image.Get(kWindow - 16, 17), nullptr);
  // 0xFFFFFFF0 + 0x20 wraps to 0x10 in 32 bits, and the bounds check must not be fooled by that.
  EXPECT_EQ(image.Get(0xFFFFFFF0u, 0x20), nullptr) << "offset + length must not wrap around";
  EXPECT_EQ(image.Write(0xFFFFFFF0u, 0x20, sixteen.data()), 1);
}

TEST_F(MemImageTest, WatermarksFollowWrites) {
  const uint8_t byte = 0x12;
  // `carryHigh` follows the highest byte written, like `high`, but `Clear` resets only the
  // watermarks.
  image.carryHigh = 0x1234;
  image.Clear();
  EXPECT_EQ(image.carryHigh, 0x1234u) << "Clear leaves carryHigh";
  image.carryHigh = 0;

  image.Write(0x2345, 1, &byte);
  EXPECT_EQ(image.low, 0x2345u);
  EXPECT_EQ(image.high, 0x2345u);
  image.Write(0x100, 1, &byte);
  image.Write(0x3000, 1, &byte);
  EXPECT_EQ(image.low, 0x100u);
  EXPECT_EQ(image.high, 0x3000u);
  EXPECT_EQ(image.carryHigh, 0x3000u);

  image.Clear();
  image.Write(0x10010, 1, &byte);
  EXPECT_EQ(image.low, 0xFFFFu) << "writes from 0xFFFF up leave low at its empty value";
  EXPECT_EQ(image.high, 0x10010u);
}

TEST_F(MemImageTest, VerifySumResults) {
  // The words are 0x0001 and 0xFFFF, which sum to 0x10000 and wrap to 0, giving result 0. Two
  // bytes leave 0x0001, so the result is 2. A range past the window end gives 1.
  Put(0x100, {0x01, 0x00, 0xFF, 0xFF, 0x55});
  EXPECT_EQ(image.VerifySum(0x100, 4), 0);
  EXPECT_EQ(image.VerifySum(0x100, 5), 0) << "an odd last byte is not a word";
  EXPECT_EQ(image.VerifySum(0x100, 2), 2);
  EXPECT_EQ(image.VerifySum(kWindow - 2, 4), 1);
}

TEST_F(MemImageTest, FindBlockOnEmptyOrShortWindow) {
  uint8_t layout = 9;
  EXPECT_EQ(Find("*BootInfo*", 92, layout), -1);
  Put(0x2000, {'*', 'B', 'o'});
  EXPECT_EQ(Find("*BootInfo*", 92, layout), -1);
  EXPECT_EQ(layout, 9) << "layout is written only when a block is returned";
}

// The caller's size is tried first, then 84 and 72 bytes.
TEST_F(MemImageTest, FindBlockReportsTheFirstSizeWhoseSumIsZero) {
  struct Case {
    const char* name;
    Bytes block;
    Bytes after;
    uint8_t layout;
  };
  // Layouts 1, 2 and 3 mean 84, 100 and 72 bytes. Zero bytes after an 84-byte header add nothing,
  // so the caller's 100-byte sum is already zero and layout 2 is reported. 0xFF bytes break the
  // 100-byte sum, so 84 is next. A 72-byte header followed by 0xFF fails both 100 and 84.
  const Case cases[] = {
      {"84-byte header then zero words", hexfix::PiaBlock(1).Sealed(), Bytes(16, 0x00), 2},
      {"84-byte header then 0xFF", hexfix::PiaBlock(1).Sealed(), Bytes(16, 0xFF), 1},
      {"100-byte header", hexfix::PiaBlock(2).Sealed(), Bytes(16, 0xFF), 2},
      {"72-byte header", hexfix::PiaBlock(3).Sealed(), Bytes(40, 0xFF), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    image.Clear();
    Put(0x3000, c.block);
    Put(0x3000 + static_cast<uint32_t>(c.block.size()), c.after);
    uint8_t layout = 0;
    EXPECT_EQ(Find("*PltfrmInfArea*", 100, layout), 0x3000);
    EXPECT_EQ(layout, c.layout);
  }
}

TEST_F(MemImageTest, FindBlockScanRules) {
  const Bytes boot = hexfix::BootBlock().Sealed();
  uint8_t layout = 0;

  // An extra asterisk in front of the cookie.
  Put(0x1800, {'*'});
  Put(0x1801, boot);
  EXPECT_EQ(Find("*BootInfo*", 92, layout), 0x1801);

  // A lower-case cookie is not the cookie.
  image.Clear();
  Bytes lower = boot;
  std::memcpy(lower.data(), "*bootinfo*", 10);
  Put(0x1800, lower);
  EXPECT_EQ(Find("*BootInfo*", 92, layout), -1);

  // A cookie whose sums all fail is passed over, and so are its own bytes: a
  // valid block starting at its last asterisk is not seen.
  image.Clear();
  Bytes twice(9 + boot.size(), 0);
  std::memcpy(twice.data(), "*BootInfo", 9);
  std::memcpy(twice.data() + 9, boot.data(), boot.size());
  Put(0x1800, twice);
  EXPECT_EQ(Find("*BootInfo*", 92, layout), -1);
  // A block whose sums fail at 0x4000 is skipped, and the scan goes on to the valid block at
  // 0x5000.
  Put(0x4000, hexfix::BootBlock().Broken());
  Put(0x5000, boot);
  EXPECT_EQ(Find("*BootInfo*", 92, layout), 0x5000);
}

TEST_F(MemImageTest, FindBlockNearTheWindowEnd) {
  uint8_t layout = 0;
  // The caller's 100 bytes do not fit, the 84-byte sum does.
  const Bytes pia = hexfix::PiaBlock(1).Sealed();
  // Ninety bytes remain, so the 100-byte try is out of range and the 84-byte sum decides.
  Put(kWindow - 90, pia);
  EXPECT_EQ(Find("*PltfrmInfArea*", 100, layout), static_cast<int32_t>(kWindow - 90));
  EXPECT_EQ(layout, 1);

  image.Clear();
  const Bytes boot = hexfix::BootBlock().Sealed();
  // Only 80 of the 92 bytes fit, so no size of a boot block can be checked.
  Put(kWindow - 80, Bytes(boot.begin(), boot.begin() + 80));
  EXPECT_EQ(Find("*BootInfo*", 92, layout), -1);
}

TEST_F(MemImageTest, FindBlockSearchesTheCarryArea) {
  // Streaming: the end of one segment carried in front of the next.
  const Bytes boot = hexfix::BootBlock().Sealed();
  Put(kWindow - 40, Bytes(boot.begin(), boot.begin() + 40));
  // The 40 bytes at the window end move to just below `kCarrySize`, and the rest of the block is
  // written right after them.
  image.CarryTail();
  Put(CMemImage::kCarrySize, Bytes(boot.begin() + 40, boot.end()));
  // Carrying leaves `low` above the carry area, yet the scan still finds the block that starts
  // inside it.
  ASSERT_GE(image.low, CMemImage::kCarrySize);
  uint8_t layout = 0;
  EXPECT_EQ(Find("*BootInfo*", 92, layout), static_cast<int32_t>(CMemImage::kCarrySize - 40));
}

TEST_F(MemImageTest, CarryTailMovesTheLastBytesWritten) {
  Bytes tail(CMemImage::kCarrySize);
  for (size_t i = 0; i < tail.size(); ++i) tail[i] = static_cast<uint8_t>(i * 7 + 3);
  // Overlapping source and destination: bytes 0x800..0x17FF move to 0..0xFFF.
  Put(0x800, tail);
  const uint32_t low = image.low, high = image.high;
  image.CarryTail();
  EXPECT_EQ(Bytes(image.Get(0, CMemImage::kCarrySize), image.Get(0, 1) + CMemImage::kCarrySize), tail);
  EXPECT_EQ(image.carryHigh, 0u);
  EXPECT_EQ(image.low, low);
  EXPECT_EQ(image.high, high);

  // Nothing written since: a second call changes nothing (copying the same
  // overlapping range again would).
  image.CarryTail();
  EXPECT_EQ(Bytes(image.Get(0, CMemImage::kCarrySize), image.Get(0, 1) + CMemImage::kCarrySize), tail);
}

// Dropping the carry refills the carry area with 0xFF and zeroes `carryHigh`.
TEST_F(MemImageTest, DropCarryForgetsTheCarryArea) {
  Put(0x1000, Bytes(0x2000, 0x42));
  image.CarryTail();
  image.DropCarry();
  EXPECT_EQ(image.carryHigh, 0u);
  EXPECT_EQ(Bytes(image.Get(0, CMemImage::kCarrySize), image.Get(0, 1) + CMemImage::kCarrySize),
            Bytes(CMemImage::kCarrySize, 0xFF));
}

TEST_F(MemImageTest, EraseSegmentKeepsTheCarryAreaAndTheWatermarks) {
  // Bytes 0x800 to 0x27FF are written, so the carried 0x1000 bytes are all 0x42. Erasing refills
  // only the segment that follows the carry area.
  Put(0x0800, Bytes(0x2000, 0x42));
  image.CarryTail();
  const uint32_t low = image.low, high = image.high;
  image.EraseSegment();
  EXPECT_EQ(Bytes(image.Get(0, CMemImage::kCarrySize), image.Get(0, 1) + CMemImage::kCarrySize),
            Bytes(CMemImage::kCarrySize, 0x42));
  EXPECT_EQ(Bytes(image.Get(CMemImage::kCarrySize, CMemImage::kSegmentSize),
                  image.Get(CMemImage::kCarrySize, 1) + CMemImage::kSegmentSize),
            Bytes(CMemImage::kSegmentSize, 0xFF));
  EXPECT_EQ(image.low, low);
  EXPECT_EQ(image.high, high);
}

}  // namespace
