/*
 * Exercises CHexImage, the reader for Intel HEX image files. Load makes a first pass over the
 * whole file. It checks each line, treats type 04 records as 64 KiB segments and keeps each
 * segment's starting file position in segmentPos. It also reads an optional region map and
 * searches each segment's bytes for the Boot, Op Code, PIA and EFS blocks. LoadSegment later
 * rereads one segment from its kept position into memImage. Init and Load report failures only
 * through the CErrorList singleton, so cases clear it between loads.
 */
#include "image/hexfile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "core/errors.h"
#include "hex_fixture.h"

namespace {

using hexfix::Bytes;
using hexfix::HexBuilder;
using hexfix::LineEnd;
using hexfix::TempFile;

int LastError() { return CErrorList::Instance().HasError(); }

// Byte i is seed + 13 × i modulo 256. Because 13 is odd, any 256 bytes in a row are all different,
// so a misplaced copy shows. For example, Counting(3, 1) is 1, 14, 27.
Bytes Counting(size_t count, uint8_t seed = 0) {
  Bytes bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 13);
  return bytes;
}

// The bytes of the window from `offset`.
Bytes Window(const CHexImage& image, uint32_t offset, uint32_t count) {
  const uint8_t* bytes = image.memImage->Get(offset, count);
  // A null from Get becomes an empty vector, which never equals the non-empty bytes the checks
  // expect.
  return bytes ? Bytes(bytes, bytes + count) : Bytes();
}

class HexFileTest : public testing::Test {
 protected:
  // Loads `text` as an image file; returns the most recent error, 0 for none.
  int Load(const std::string& text) {
    // The TempFile outlives each load, so LoadSegment can reopen the same path later.
    file_ = std::make_unique<TempFile>(text);
    image_ = std::make_unique<CHexImage>(file_->c_str());
    // Init and Load return true even for bad input; only the error list tells the difference.
    EXPECT_TRUE(image_->Init());
    EXPECT_TRUE(image_->Load());
    return LastError();
  }

  // Overwrites the loaded file in place, so later LoadSegment calls read text the first pass never
  // saw.
  void Rewrite(const std::string& text) { std::ofstream(file_->path(), std::ios::binary) << text; }

  CHexImage& image() { return *image_; }

  std::unique_ptr<TempFile> file_;
  std::unique_ptr<CHexImage> image_;
};

// A valid file's records.
HexBuilder Minimal(LineEnd end = LineEnd::CrLf) {
  // Data writes the type 04 record itself, which the valid case needs, since data before any
  // linear address is rejected.
  HexBuilder hex(end);
  hex.Data(0x100, Counting(16));
  return hex;
}

// A comment line of `length` characters, its LF included.
std::string Comment(size_t length) {
  // Comment(5) is "#ccc\n".
  std::string line(length, 'c');
  line.front() = '#';
  line.back() = '\n';
  return line;
}

TEST_F(HexFileTest, LineClassesAndRecordChecks) {
  struct Case {
    const char* name;
    std::string text;
    int error;
  };
  // The end-of-file record line, appended to most cases.
  const std::string end = HexBuilder().End().Text();
  const std::string body = Minimal().Text();
  // A record line is 11 characters plus two per data byte, and a line may take 136 characters
  // counting its line end. With CR LF, 61 bytes make 133 + 2 = 135 and pass, while 62 bytes make
  // 137 and fail. With LF alone, 62 bytes make 136 and 63 make 138. The comment cases hit the same
  // limit. Lines starting with '#' or a space are comments, but a tab or an empty line is not.
  const Case cases[] = {
      {"valid", body + end, 0},
      {"hash and blank comments", "# first\r\n" + body + " indented comment\r\n" + end, 0},
      {"tab comment", body + "\tcomment\r\n" + end, 3},
      {"blank line before end", body + "\r\n" + end, 3},
      {"empty file", "", 3},
      {"no end record", body, 3},
      {"lower-case digits", ":020000040000fa\r\n:0100000055aa\r\n" + end, 0},
      {"text after the checksum", body + ":00000001FF trailing words\r\n", 0},
      {"data before linear address", ":0100000055AA\r\n" + end, 30},
      {"repeated linear address", body + HexBuilder().Segment(1).Segment(1).Text() + end, 31},
      {"linear address out of range", HexBuilder().Segment(0x400).End().Text(), 32},
      {"extended segment address", body + hexfix::RecordLine(0x02, 0, {0x10, 0x00}) + "\r\n" + end, 3},
      {"start segment address", body + hexfix::RecordLine(0x03, 0, {0, 0, 0, 0}) + "\r\n" + end, 27},
      {"start linear address", body + hexfix::RecordLine(0x05, 0, {0, 0, 0, 0}) + "\r\n" + end, 28},
      {"unknown type", body + hexfix::RecordLine(0x06, 0, {}) + "\r\n" + end, 29},
      {"bad checksum", HexBuilder().Segment(0).RecordWithChecksum(0, 0, {1, 2}, 0x00).End().Text(), 3},
      {"length above 64", HexBuilder().Segment(0).Record(0, 0, Bytes(65, 0)).End().Text(), 3},
      {"non-hex digit", ":020000040000FA\r\n:01000000G5AA\r\n" + end, 3},
      {"line shorter than its length", ":020000040000FA\r\n:10000000\r\n" + end, 3},
      {"linear address with one byte", hexfix::RecordLine(0x04, 0, {0}) + "\r\n" + end, 3},
      {"unknown line", body + "garbage\r\n" + end, 3},
      {"CR LF record of 61 bytes", HexBuilder().Segment(0).Record(0, 0, Bytes(61, 1)).End().Text(), 0},
      {"CR LF record of 62 bytes", HexBuilder().Segment(0).Record(0, 0, Bytes(62, 1)).End().Text(), 3},
      {"LF record of 62 bytes", HexBuilder(LineEnd::Lf).Segment(0).Record(0, 0, Bytes(62, 1)).End().Text(),
       0},
      {"LF record of 63 bytes", HexBuilder(LineEnd::Lf).Segment(0).Record(0, 0, Bytes(63, 1)).End().Text(),
       3},
      {"comment of 136 characters", Comment(136) + body + end, 0},
      {"comment of 137 characters", Comment(137) + body + end, 3},
      {"last line without line end", body + ":00000001FF", 0},
      {"zero byte in a line", body + std::string("\0x\r\n", 4) + end, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty list, because a pending error makes Load read nothing.
    CErrorList::Instance().Clear();
    EXPECT_EQ(Load(c.text), c.error);
  }
}

TEST_F(HexFileTest, MissingFileOrName) {
  // Init succeeds without a name. Load then records 2 alike for a null name, an empty name and a
  // missing file.
  CHexImage none(nullptr);
  ASSERT_TRUE(none.Init());
  none.Load();
  EXPECT_EQ(LastError(), 2);

  CErrorList::Instance().Clear();
  CHexImage empty("");
  EXPECT_TRUE(empty.fileName.empty());
  ASSERT_TRUE(empty.Init());
  empty.Load();
  EXPECT_EQ(LastError(), 2);

  CErrorList::Instance().Clear();
  CHexImage missing("/nonexistent/dir/image.hex");
  ASSERT_TRUE(missing.Init());
  missing.Load();
  EXPECT_EQ(LastError(), 2);
}

TEST_F(HexFileTest, StartsWithDefinedFields) {
  // loadedSegment 0xFFFF means no segment is loaded, and -1 in segmentPos marks a segment the file
  // lacks.
  CHexImage fresh("x.hex");
  EXPECT_EQ(fresh.fileName, "x.hex");
  EXPECT_FALSE(fresh.bootPresent || fresh.opPresent || fresh.piaPresent || fresh.efsPresent ||
               fresh.chipErase);
  EXPECT_EQ(fresh.piaLayout, 0);
  EXPECT_EQ(fresh.bootInfo.bootEnd, 0u);
  EXPECT_EQ(fresh.piaHeader.version, 0);
  EXPECT_EQ(fresh.loadedSegment, 0xFFFFu);
  for (int64_t position : fresh.segmentPos) ASSERT_EQ(position, -1);
}

TEST_F(HexFileTest, ErrorAlreadyPendingReadsNothing) {
  // With error 5 pending, Load neither finds the boot block nor records a segment position, and 5
  // stays the latest error.
  RECORD_ERROR(5);
  Load(HexBuilder().Data(0, hexfix::BootBlock().Sealed()).End().Text());
  EXPECT_EQ(LastError(), 5);
  EXPECT_FALSE(image().bootPresent);
  EXPECT_EQ(image().segmentPos[0], -1);
}

TEST_F(HexFileTest, SegmentPositionsAreLineStarts) {
  HexBuilder hex;
  // The 32 bytes from 0xFFF0 cross into segment 1, so the builder emits a second type 04 record.
  // Each position is that record's line start, which for segment 0 comes after the header line.
  hex.Line("# header").Data(0xFFF0, Counting(32));
  const std::string text = hex.End().Text();
  ASSERT_EQ(Load(text), 0);
  EXPECT_EQ(image().segmentPos[0], static_cast<int64_t>(text.find(":02000004")));
  EXPECT_EQ(image().segmentPos[1], static_cast<int64_t>(text.find(":020000040001")));
  EXPECT_EQ(image().segmentPos[2], -1);
}

TEST_F(HexFileTest, RegionMapForms) {
  HexBuilder hex;
  // Keywords match in any case and fields split on spaces or tabs. Numbers are hex with or without
  // 0x, and text after RegionMapBegin is ignored. A second RegionMapBegin inside an open map is
  // accepted.
  hex.Line("RegionMapBegin anything")
      .Line("REGION BOOTBLOCK 1000 2000")
      .Line("region opcode 0x10000 0x30000")
      .Line("# a comment inside")
      .Line("RegionMapBegin again")
      .Line("region pia 40000 100")
      .Line("region " + std::string(70, 'w') + " 0 1")
      .Line("Region\tBootBlock\t0x50000\t10")
      .Line("chiperase now")
      .Line("RegionMapEnd");
  hex.Data(0, Counting(16));
  ASSERT_EQ(Load(hex.End().Text()), 0);
  // Only bootblock and opcode regions are listed; the pia and long-named regions are accepted but
  // land in neither list.
  ASSERT_EQ(image().bootRegions.size(), 2u);
  EXPECT_EQ(image().bootRegions[0].start, 0x1000u);
  EXPECT_EQ(image().bootRegions[0].size, 0x2000u);
  EXPECT_EQ(image().bootRegions[1].start, 0x50000u);
  EXPECT_EQ(image().bootRegions[1].size, 0x10u);
  ASSERT_EQ(image().opRegions.size(), 1u);
  EXPECT_EQ(image().opRegions[0].start, 0x10000u);
  EXPECT_EQ(image().opRegions[0].size, 0x30000u);
  EXPECT_TRUE(image().chipErase);
}

TEST_F(HexFileTest, RegionMapErrors) {
  struct Case {
    const char* name;
    std::string map;
    int error;
  };
  // Start and count are 32-bit values, and the last address, start + count − 1, must fit. FFFFFF00
  // + 100 ends at FFFFFFFF and passes, while + 101 would end at 1 0000 0000 and fails.
  const Case cases[] = {
      {"one number", "RegionMapBegin\nregion bootblock 1000\nRegionMapEnd\n", 3},
      {"not a number", "RegionMapBegin\nregion bootblock 1000 zz\nRegionMapEnd\n", 3},
      {"start beyond 32 bits", "RegionMapBegin\nregion bootblock 100000000 10\nRegionMapEnd\n", 3},
      {"count beyond 32 bits", "RegionMapBegin\nregion opcode 0 100000000\nRegionMapEnd\n", 3},
      {"range past 4 GiB", "RegionMapBegin\nregion opcode FFFFFF00 101\nRegionMapEnd\n", 3},
      {"range to the last address", "RegionMapBegin\nregion opcode FFFFFF00 100\nRegionMapEnd\n", 0},
      {"negative count", "RegionMapBegin\nregion opcode 0 -1\nRegionMapEnd\n", 3},
      {"negative overflowing count",
       "RegionMapBegin\nregion opcode 0 -" + std::string(17, 'F') + "\nRegionMapEnd\n", 3},
      {"long word with three fields", "RegionMapBegin\nregion " + std::string(70, 'w') + " 5\nRegionMapEnd\n",
       3},
      // An area region of no bytes ends before it starts; other regions are not areas.
      {"Boot Block region of no bytes", "RegionMapBegin\nregion bootblock 107FF 0\nRegionMapEnd\n", 3},
      {"Op Code region of no bytes", "RegionMapBegin\nregion opcode 0 0\nRegionMapEnd\n", 3},
      {"other region of no bytes", "RegionMapBegin\nregion pia 40000 0\nRegionMapEnd\n", 0},
      {"ChipErase outside the map", "ChipErase\n", 3},
      {"region outside the map", "region bootblock 0 10\n", 3},
      {"RegionMapEnd outside the map", "RegionMapEnd\n", 3},
      {"second map", "RegionMapBegin\nRegionMapEnd\nRegionMapBegin\nRegionMapEnd\n", 3},
      {"other line inside", "RegionMapBegin\nsomething\nRegionMapEnd\n", 3},
      {"map not closed", "RegionMapBegin\n", 0},
  };
  // The map lines come before a valid record body, so each result reflects the map alone.
  const std::string records = HexBuilder(LineEnd::Lf).Data(0, Counting(16)).End().Text();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CErrorList::Instance().Clear();
    EXPECT_EQ(Load(c.map + records), c.error);
  }
}

// An image with every block, spread over three segments.
std::string FullImage() {
  // The blocks land in segments 0, 1 and 4, with Counting bytes ahead of the boot block in segment
  // 0.
  HexBuilder hex;
  hex.Data(0x0000, Counting(0x40))
      .Data(0x0200, hexfix::BootBlock().Sealed())
      .Data(0x10400, hexfix::OpBlock().Sealed())
      .Data(0x40000, hexfix::PiaBlock(2).Sealed())
      .Data(0x40100, hexfix::EfsBlock().Sealed());
  return hex.End().Text();
}

TEST_F(HexFileTest, FindsEveryBlock) {
  ASSERT_EQ(Load(FullImage()), 0);
  EXPECT_TRUE(image().bootPresent);
  EXPECT_TRUE(image().opPresent);
  EXPECT_TRUE(image().piaPresent);
  EXPECT_TRUE(image().efsPresent);
  EXPECT_EQ(image().bootInfo.platformName, "TESTPLAT");
  EXPECT_EQ(image().opInfo.majorVersion, 3);
  EXPECT_EQ(image().piaLayout, 2);
  EXPECT_EQ(image().piaHeader.biosIdString, "BIOSID01");
  EXPECT_EQ(image().efsInfo.contentVersion, "EFS-1.0");
  // Load leaves loadedSegment at 0xFFFF; the first pass does not count as loading a segment.
  EXPECT_EQ(image().loadedSegment, 0xFFFFu);
}

TEST_F(HexFileTest, BlockChecks) {
  struct Case {
    const char* name;
    Bytes block;
    int error;
    bool present;  // of the block's area
  };
  // A boot block whose first 84 bytes sum to zero while the whole 92 do not.
  hexfix::BlockBytes boot84 = hexfix::BootBlock();
  // The checksum word at 82 is zeroed first, so WordSumOf covers the rest of the 84 bytes. Setting
  // that word to 0x10000 minus the sum makes those 84 bytes sum to zero, and 0x1111 then goes into
  // the last word.
  boot84.U16(82, 0);
  const Bytes head84(boot84.Raw().begin(), boot84.Raw().begin() + 84);
  boot84.U16(82, static_cast<uint16_t>(0x10000 - hexfix::WordSumOf(head84))).U16(90, 0x1111);
  // A version 6 area end is inclusive, so a start equal to its end is one byte. Version 5 names
  // the first address after the area, so equal means no byte and an end of 0 lies below the start.
  // Broken blocks are simply not found and raise no error.
  const Case cases[] = {
      {"boot sum over 84 bytes only", boot84.Raw(), 3, false},
      {"boot version 7", hexfix::BootBlock(7).Sealed(), 11, false},
      {"boot version 5", hexfix::BootBlock(5).Sealed(), 0, true},
      {"op version 4", hexfix::OpBlock(4).Sealed(), 12, false},
      {"op version 5", hexfix::OpBlock(5).Sealed(), 0, true},
      {"PIA of 100 bytes with version 1", hexfix::PiaBlock(2, 1).Sealed(), 13, false},
      {"PIA of 84 bytes with version 2", hexfix::PiaBlock(1, 2).Sealed(), 13, false},
      {"EFS version 2", hexfix::EfsBlock(2).Sealed(), 0, true},
      {"broken boot", hexfix::BootBlock().Broken(), 0, false},
      {"broken op", hexfix::OpBlock().Broken(), 0, false},
      {"broken EFS", hexfix::EfsBlock().Broken(), 0, false},
      // An area whose start lies above its end has no byte to write or read
      // back: its block makes the image invalid with the block's own error.
      {"Boot Block 0001:07FF -> 0001:0000", hexfix::BootBlock().U32(44, 0x107FF).U32(48, 0x10000).Sealed(),
       11, false},
      {"Boot Block of one byte", hexfix::BootBlock().U32(44, 0x107FF).U32(48, 0x107FF).Sealed(), 0, true},
      // Version 5 names the first address after the area.
      {"Boot Block version 5 of no byte", hexfix::BootBlock(5).U32(44, 0x100).U32(48, 0x100).Sealed(), 11,
       false},
      {"Boot Block version 5 ending at 0", hexfix::BootBlock(5).U32(44, 0x100).U32(48, 0).Sealed(), 11,
       false},
      {"Boot Block version 5 of one byte", hexfix::BootBlock(5).U32(44, 0x100).U32(48, 0x101).Sealed(), 0,
       true},
      {"Op Code 0001:07FF -> 0001:0000", hexfix::OpBlock().U32(20, 0x107FF).U32(24, 0x10000).Sealed(), 12,
       false},
      {"Op Code version 5 of no byte", hexfix::OpBlock(5).U32(20, 0x10000).U32(24, 0x10000).Sealed(), 12,
       false},
      {"PIA layout 1 ending before it starts", hexfix::PiaBlock(1).U32(40, 0x40100).U32(44, 0x400FF).Sealed(),
       13, false},
      {"PIA layout 2 ending before it starts", hexfix::PiaBlock(2).U32(56, 0x40100).U32(60, 0x400FF).Sealed(),
       13, false},
      {"PIA layout 3 ending before it starts", hexfix::PiaBlock(3).U32(56, 0x40100).U32(60, 0x400FF).Sealed(),
       13, false},
      {"PIA of one byte", hexfix::PiaBlock(1).U32(40, 0x40100).U32(44, 0x40100).Sealed(), 0, true},
      {"EFS ending before it starts", hexfix::EfsBlock().U32(72, 0x50001).U32(76, 0x50000).Sealed(), 71,
       false},
      {"EFS of one byte", hexfix::EfsBlock().U32(72, 0x50000).U32(76, 0x50000).Sealed(), 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CErrorList::Instance().Clear();
    HexBuilder hex;
    // With 0xFF after an 84-byte PIA, the 100 bytes from its start include eight extra words of
    // 0xFFFF and sum to −8 rather than zero. Zeros there would leave that sum at zero, as
    // PiaLayoutChoice shows.
    hex.Data(0x100, c.block).Fill(0x100 + static_cast<uint32_t>(c.block.size()), 32, 0xFF);
    EXPECT_EQ(Load(hex.End().Text()), c.error);
    EXPECT_EQ(image().bootPresent || image().opPresent || image().piaPresent || image().efsPresent,
              c.present);
  }
}

TEST_F(HexFileTest, PiaLayoutChoice) {
  struct Case {
    const char* name;
    Bytes block;
    uint8_t after;
    int error;
    uint8_t layout;
    uint8_t version;
  };
  const Case cases[] = {
      {"84 bytes then 0xFF", hexfix::PiaBlock(1).Sealed(), 0xFF, 0, 1, 1},
      // The 100-byte sum comes first: taken as layout 2, whose version must be 2.
      {"84 bytes then zero words", hexfix::PiaBlock(1).Sealed(), 0x00, 13, 2, 1},
      {"72 bytes with version 0", hexfix::PiaBlock(3, 0).Sealed(), 0xFF, 0, 3, 3},
      {"72 bytes with version 3", hexfix::PiaBlock(3).Sealed(), 0xFF, 0, 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CErrorList::Instance().Clear();
    HexBuilder hex;
    hex.Data(0x800, c.block).Fill(0x800 + static_cast<uint32_t>(c.block.size()), 64, c.after);
    EXPECT_EQ(Load(hex.End().Text()), c.error);
    EXPECT_EQ(image().piaPresent, c.error == 0);
    EXPECT_EQ(image().piaLayout, c.layout);
    // A 72-byte header reports version 3 even when its stored version is 0.
    EXPECT_EQ(image().piaHeader.version, c.version);
  }
}

TEST_F(HexFileTest, BlockAcrossAdjacentSegmentsIsFound) {
  // 0xFFFF puts one byte in segment 0 and 91 in segment 1; 0xFFA5 leaves 91 in segment 0 and one
  // in segment 1.
  for (uint32_t start : {0xFFA5u, 0xFFF0u, 0xFFFFu}) {
    SCOPED_TRACE(testing::Message() << "boot block at " << std::hex << start);
    CErrorList::Instance().Clear();
    HexBuilder hex;
    // Segment 0 is filled from 0 up to the block, so its bytes run to its last address.
    hex.Fill(0, start, 0x00).Data(start, hexfix::BootBlock().Sealed()).Fill(start + 92, 0x100, 0xEE);
    ASSERT_EQ(Load(hex.End().Text()), 0);
    EXPECT_TRUE(image().bootPresent);
  }
}

TEST_F(HexFileTest, BlockAcrossSegmentsThatDoNotJoinIsNotFound) {
  const Bytes boot = hexfix::BootBlock().Sealed();
  const Bytes head(boot.begin(), boot.begin() + 40), rest(boot.begin() + 40, boot.end());
  struct Case {
    const char* name;
    std::string text;
  };
  // Each text splits the block at byte 40 so that the halves cannot join. The three splits are a
  // skipped segment, segment 0 stopping at 0x7FFF, and segment 1 streamed first.
  const Case cases[] = {
      {"segments 0 and 2",
       HexBuilder().Fill(0, 0x10000 - 40, 0).Data(0x10000 - 40, head).Data(0x20000, rest).End().Text()},
      {"segment 0 ends early",
       HexBuilder().Fill(0, 0x8000 - 40, 0).Data(0x8000 - 40, head).Data(0x10000, rest).End().Text()},
      {"segment 1 streamed before segment 0",
       HexBuilder().Data(0x10000, rest).Fill(0, 0x10000 - 40, 0).Data(0x10000 - 40, head).End().Text()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CErrorList::Instance().Clear();
    ASSERT_EQ(Load(c.text), 0);
    EXPECT_FALSE(image().bootPresent);
  }
}

TEST_F(HexFileTest, BlockIsSearchedInItsOwnSegmentsBytesOnly) {
  // Both blocks would pass their checksum over the window if segment 1's
  // search saw what segment 0 left behind at the same offsets.
  const Bytes boot = hexfix::BootBlock().Sealed();
  const Bytes head(boot.begin(), boot.begin() + 40), tail(boot.begin() + 40, boot.end());
  const Bytes checksum(boot.end() - 2, boot.end());
  struct Case {
    const char* name;
    std::string text;
  };
  // The first case would pass if segment 0's tail bytes at 0x228 stayed under segment 1's head at
  // 0x200. The second would pass if segment 1's two checksum bytes joined segment 0's broken
  // block.
  const Case cases[] = {
      {"head in segment 1, tail at the same offsets of segment 0",
       HexBuilder().Data(0x0200 + 40, tail).Data(0x10200, head).End().Text()},
      {"segment 1 writes only the checksum a broken block of segment 0 lacks",
       HexBuilder().Data(0x0200, hexfix::BootBlock().Broken()).Data(0x10200 + 90, checksum).End().Text()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CErrorList::Instance().Clear();
    ASSERT_EQ(Load(c.text), 0);
    EXPECT_FALSE(image().bootPresent);
  }
}

TEST_F(HexFileTest, LoadSegmentPlacesOneSegmentDirectly) {
  HexBuilder hex;
  // The second record sits at 0x1FFF8, near the end of segment 1, under its own type 04 record;
  // the last data goes to segment 3.
  hex.Data(0x0000, Counting(64, 1))
      .Line("# between")
      .Segment(1)
      .Record(0x00, 0xFFF8, Counting(16, 2))  // runs past its segment's end
      .Data(0x30010, Counting(32, 3));
  ASSERT_EQ(Load(hex.End().Text()), 0);
  // After the first pass the window holds the last segment, streamed.
  EXPECT_EQ(Window(image(), 0x1000 + 0x10, 32), Counting(32, 3));

  // LoadSegment places a segment from window offset 0 and keeps bytes past 0xFFFF, unlike the
  // first pass. The 16 bytes from 0xFFF8 fill 0xFFF8 to 0x10007, which low and high report.
  image().LoadSegment(1);
  EXPECT_EQ(LastError(), 0);
  EXPECT_EQ(image().loadedSegment, 1u);
  EXPECT_EQ(Window(image(), 0xFFF8, 16), Counting(16, 2)) << "the record's tail lands from 0x10000 up";
  EXPECT_EQ(image().memImage->low, 0xFFF8u);
  EXPECT_EQ(image().memImage->high, 0x10007u);
  // Bytes that no record wrote read 0xFF.
  EXPECT_EQ(Window(image(), 0, 16), Bytes(16, 0xFF));

  // Switching back rereads segment 0 from its kept position, and high drops to 63 for its 64
  // bytes, so the earlier segment's range is gone.
  image().LoadSegment(0);
  EXPECT_EQ(Window(image(), 0, 64), Counting(64, 1));
  EXPECT_EQ(image().memImage->high, 63u);

  // A segment with no position still counts as loaded: the window is all 0xFF and no error is
  // raised.
  image().LoadSegment(2);  // not in the file
  EXPECT_EQ(LastError(), 0);
  EXPECT_EQ(image().loadedSegment, 2u);
  EXPECT_EQ(Window(image(), 0, CMemImage::kWindowSize), Bytes(CMemImage::kWindowSize, 0xFF));
}

TEST_F(HexFileTest, LoadSegmentKeepsTheSegmentUntilAnotherIsAsked) {
  const std::string text = HexBuilder().Data(0x10, Counting(16)).End().Text();
  ASSERT_EQ(Load(text), 0);
  image().LoadSegment(0);
  std::string changed = text;
  // Nine characters (colon, length, address, type) come before the first data byte, so this
  // replaces that byte with EE.
  changed.replace(changed.find(":10001000") + 9, 2, "EE");
  Rewrite(changed);
  // Asking for the loaded segment again returns without reading, so the rewritten byte never
  // arrives.
  image().LoadSegment(0);
  EXPECT_EQ(LastError(), 0) << "the same segment again reads nothing";
  EXPECT_EQ(Window(image(), 0x10, 16), Counting(16));
}

TEST_F(HexFileTest, LoadSegmentErrors) {
  const std::string text =
      HexBuilder().Data(0x0000, Counting(16)).Data(0x10000, Counting(16, 5)).Line("# pad").End().Text();
  ASSERT_EQ(Load(text), 0);

  // A segment beyond the flash.
  image().LoadSegment(0);
  // 0x400, which a type 04 record may not name either, gives 48; the window is cleared and no
  // segment counts as loaded.
  image().LoadSegment(0x400);
  EXPECT_EQ(LastError(), 48);
  EXPECT_EQ(Window(image(), 0, 16), Bytes(16, 0xFF));
  EXPECT_EQ(image().loadedSegment, 0xFFFFu);
  CErrorList::Instance().Clear();
  image().LoadSegment(0xFFFF);
  EXPECT_EQ(LastError(), 48) << "the 'none' value is not a segment either";

  // An error already pending: the window is cleared and nothing is kept.
  image().LoadSegment(0);
  EXPECT_EQ(Window(image(), 0, 16), Bytes(16, 0xFF));
  CErrorList::Instance().Clear();
  // After Clear the same segment is read for real, since the skipped call left nothing counted as
  // loaded.
  image().LoadSegment(0);
  EXPECT_EQ(LastError(), 0);
  EXPECT_EQ(Window(image(), 0, 16), Counting(16)) << "a skipped read is not taken for the segment";

  // The file changed after the first pass.
  std::string corrupt = text;
  // second is where segment 1's type 04 record starts; data is the start of the next line, its
  // first data record.
  const size_t second = corrupt.find(":020000040001");
  const size_t data = corrupt.find("\r\n", second) + 2;
  // "GG" in place of the first data byte makes that line fail on reread with 24, and no segment
  // stays loaded.
  corrupt.replace(data + 9, 2, "GG");
  Rewrite(corrupt);
  image().LoadSegment(1);
  EXPECT_EQ(LastError(), 24);
  EXPECT_EQ(image().loadedSegment, 0xFFFFu);

  CErrorList::Instance().Clear();
  // Segment 1's data is replaced by a type 02 record, which the reread refuses with 26 where the
  // first pass gave 3.
  std::string segmentRecord = text.substr(0, data) + hexfix::RecordLine(0x02, 0, {0x10, 0}) + "\r\n";
  Rewrite(segmentRecord);
  image().LoadSegment(1);
  EXPECT_EQ(LastError(), 26);

  CErrorList::Instance().Clear();
  // The file now stops right after segment 1's type 04 line.
  Rewrite(text.substr(0, data));
  image().LoadSegment(1);
  EXPECT_EQ(LastError(), 24) << "the file now ends inside the segment";

  CErrorList::Instance().Clear();
  // Deleting the file makes the reopen fail with 2, and loadedSegment stays at 0xFFFF.
  std::remove(file_->c_str());
  image().LoadSegment(0);
  EXPECT_EQ(LastError(), 2);
  EXPECT_EQ(image().loadedSegment, 0xFFFFu);
}

TEST_F(HexFileTest, LoadSegmentSkipsWhatTheFirstPassAccepted) {
  const std::string head = HexBuilder()
                               .Data(0x0000, Counting(16))
                               .Line("RegionMapBegin")
                               .Line("region bootblock 0 10")
                               .Line("RegionMapEnd")
                               .Text();
  // This data record follows the map without a new type 04 record, so it still belongs to segment
  // 0.
  const std::string tail = HexBuilder().Record(0x00, 0x20, Counting(16, 9)).End().Text();
  ASSERT_EQ(Load(head + tail), 0);
  // Records the first pass refuses are skipped when a segment is read again.
  Rewrite(head +
          HexBuilder().Record(0x03, 0, {0, 0, 0, 0}).Record(0x05, 0, {0, 0, 0, 0}).Record(0x06, 0).Text() +
          tail);
  image().LoadSegment(0);
  EXPECT_EQ(LastError(), 0);
  EXPECT_EQ(Window(image(), 0x00, 16), Counting(16));
  EXPECT_EQ(Window(image(), 0x20, 16), Counting(16, 9));
}

// The first pass gathers records that follow each other before writing them;
// the window must still end up as if each had been written in file order:
// runs longer than one gathering, a record rewriting bytes, one going back,
// an empty one.
TEST_F(HexFileTest, FirstPassWritesRecordsInFileOrder) {
  HexBuilder hex;
  hex.Segment(0);
  Bytes expected(0x1400, 0xFF);
  // Each record is also copied into expected at its address, so expected is the window as strict
  // file order leaves it.
  const auto record = [&](uint16_t address, const Bytes& data) {
    hex.Record(0x00, address, data);
    std::copy(data.begin(), data.end(), expected.begin() + address);
  };
  // 16-byte records cover 0x0100 to 0x13FF as one long run, each seeded from its low address byte.
  for (uint16_t address = 0x0100; address < 0x1400; address += 16)
    record(address, Counting(16, address & 0xFF));
  // The next records overwrite across 0x1000, rewrite 4 bytes at 0x1000, then go back below the
  // run to 0x0080. The final empty record at 0x0100 must change nothing.
  record(0x0FF8, Bytes(16, 0xA5));
  record(0x1000, Bytes(4, 0x5A));
  record(0x0080, Counting(32, 7));
  record(0x0100, {});
  ASSERT_EQ(Load(hex.End().Text()), 0);
  EXPECT_EQ(Window(image(), CMemImage::kCarrySize, 0x1400), expected);
  // In the first pass, offset 0 of a segment sits at kCarrySize. low comes from the 0x0080 record
  // and high from the last run byte at 0x13FF.
  EXPECT_EQ(image().memImage->low, CMemImage::kCarrySize + 0x0080);
  EXPECT_EQ(image().memImage->high, CMemImage::kCarrySize + 0x13FF);
}

TEST_F(HexFileTest, FirstPassDropsBytesPastTheWindow) {
  const Bytes data = Counting(16);
  ASSERT_EQ(Load(HexBuilder().Segment(0).Record(0x00, 0xFFF8, data).End().Text()), 0);
  // From kCarrySize the first pass has room for just 0x10000 bytes. The record at 0xFFF8 fills the
  // window's last 8 bytes and its other 8 are dropped, whereas LoadSegment keeps them.
  EXPECT_EQ(Window(image(), CMemImage::kWindowSize - 8, 8), Bytes(data.begin(), data.begin() + 8));
  EXPECT_EQ(image().memImage->high, CMemImage::kWindowSize - 1);
}

}  // namespace
