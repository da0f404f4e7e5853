/*
 * Tests that a mini-hex image, loaded from a temporary file, puts data records at their 16-bit
 * addresses and reports each malformed input as an error code. Load writes the text to a TempFile,
 * builds a CMiniHexImage on that path, runs Init then Load, and returns the state of the
 * process-wide CErrorList. Window copies bytes back out of the loaded memory image. CErrorList is
 * a singleton, so the error test clears it before each case to keep one case's error out of the
 * next.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/errors.h"
#include "hex_fixture.h"
#include "image/hexfile.h"

namespace {

using hexfix::Bytes;
using hexfix::HexBuilder;
using hexfix::TempFile;

class MiniHexTest : public testing::Test {
 protected:
  int Load(const std::string& text) {
    // The file is kept in a member so it lasts as long as the image opened from its path.
    file_ = std::make_unique<TempFile>(text);
    image_ = std::make_unique<CMiniHexImage>(file_->c_str());
    EXPECT_TRUE(image_->Init());
    EXPECT_TRUE(image_->Load());
    return CErrorList::Instance().HasError();
  }

  Bytes Window(uint32_t offset, uint32_t count) {
    const uint8_t* bytes = image_->memImage->Get(offset, count);
    // A null result from Get gives an empty vector, so the comparison fails instead of reading
    // through a null pointer.
    return bytes ? Bytes(bytes, bytes + count) : Bytes();
  }

  std::unique_ptr<TempFile> file_;
  std::unique_ptr<CMiniHexImage> image_;
};

TEST_F(MiniHexTest, DataLandAtTheirSixteenBitAddresses) {
  // No linear address record at all.
  ASSERT_EQ(Load(HexBuilder().Record(0, 0x2000, {1, 2, 3}).End().Text()), 0);
  // The window starts one byte before the record, so both neighbours show as 0xFF, the value of
  // bytes no record wrote.
  EXPECT_EQ(Window(0x1FFF, 5), (Bytes{0xFF, 1, 2, 3, 0xFF}));

  // Linear address records do not move the data: the later record wins.
  HexBuilder hex;
  // The records write 0xAA, 0xBB at 0x10 and 0xCC at 0x11, so 0xCC overwrites 0xBB whatever
  // segment each record follows.
  hex.Segment(0).Record(0, 0x10, {0xAA, 0xBB}).Segment(1).Record(0, 0x11, {0xCC}).End();
  ASSERT_EQ(Load(hex.Text()), 0);
  EXPECT_EQ(Window(0x10, 2), (Bytes{0xAA, 0xCC}));
  // segmentPos holds the text offset of each linear address record; segment 0's record is the
  // first line, at 0, and a segment never named stays -1.
  EXPECT_EQ(image_->segmentPos[0], 0);
  EXPECT_EQ(image_->segmentPos[1], static_cast<int64_t>(hex.Text().find(":020000040001")));
  EXPECT_EQ(image_->segmentPos[2], -1);

  // A record running past 64 KiB puts its tail from 0x10000 up.
  const Bytes data(16, 0x5A);
  // 0xFFF8 plus 16 bytes ends at 0x10008: eight bytes fall below 0x10000 and eight above, yet the
  // window reads them back in one piece.
  ASSERT_EQ(Load(HexBuilder().Record(0, 0xFFF8, data).End().Text()), 0);
  EXPECT_EQ(Window(0xFFF8, 16), data);
}

TEST_F(MiniHexTest, Errors) {
  struct Case {
    const char* name;
    std::string text;
    int error;
  };
  // Every case but "no end record" appends this end record, so only the fault under test raises an
  // error.
  const std::string end = HexBuilder().End().Text();
  const Case cases[] = {
      {"comments", "# note\r\n comment\r\n" + HexBuilder().Record(0, 0, {1}).Text() + end, 0},
      {"repeated linear address", HexBuilder().Segment(0).Segment(0).Text() + end, 31},
      {"linear address out of range", HexBuilder().Segment(0x400).Text() + end, 32},
      {"region map", "RegionMapBegin\r\nRegionMapEnd\r\n" + end, 3},
      {"extended segment address", HexBuilder().Record(0x02, 0, {0x10, 0}).Text() + end, 3},
      {"start segment address", HexBuilder().Record(0x03, 0, {0, 0, 0, 0}).Text() + end, 27},
      {"start linear address", HexBuilder().Record(0x05, 0, {0, 0, 0, 0}).Text() + end, 28},
      {"unknown type", HexBuilder().Record(0x07, 0).Text() + end, 29},
      {"bad checksum", HexBuilder().RecordWithChecksum(0, 0, {1}, 0).Text() + end, 3},
      {"no end record", HexBuilder().Record(0, 0, {1}).Text(), 3},
      {"blank line", "\r\n" + end, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CErrorList::Instance().Clear();
    EXPECT_EQ(Load(c.text), c.error);
  }

  CErrorList::Instance().Clear();
  CMiniHexImage missing("/nonexistent/mini.hex");
  ASSERT_TRUE(missing.Init());
  missing.Load();
  // Init succeeds on a missing file, so the failed open only shows at Load, as error 2.
  EXPECT_EQ(CErrorList::Instance().HasError(), 2);
}

}  // namespace
