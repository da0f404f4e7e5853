/*
 * Checks the decoders for the boot, operational-code, EFS and platform-info-area blocks, and the
 * checks on their versions, against byte images from the fixture builders. Each builder starts
 * from default field values, writes values at byte offsets, and `Sealed()` gives the bytes with a
 * closing checksum. The tests then compare each decoded field with what was written. The
 * platform-info-area tests decode one `PIAHeader` three times, with three layouts, and check that
 * the table of area words moves with the layout.
 */
#include "image/infoblocks.h"

#include <gtest/gtest.h>

#include "hex_fixture.h"

namespace {

using hexfix::Bytes;

TEST(InfoBlocks, LittleEndianAccessorsAndWordSum) {
  const uint8_t bytes[] = {0x34, 0x12, 0x78, 0x56, 0xCC, 0xED};
  EXPECT_EQ(GetLe16(bytes), 0x1234);
  EXPECT_EQ(GetLe32(bytes), 0x56781234u);
  // The first two words are 0x1234 + 0x5678 = 0x68AC. Adding 0xEDCC gives 0x15678, and the sum
  // keeps only 16 bits, 0x5678, so the carry is dropped rather than added back.
  EXPECT_EQ(WordSum(bytes, 4), 0x68AC);
  EXPECT_EQ(WordSum(bytes, 6), 0x5678 + 0x1234 + 0xEDCC - 0x10000);
  // A sealed block's words sum to zero over its whole size.
  EXPECT_EQ(WordSum(hexfix::EfsBlock().Sealed().data(), EFSDeviceInfoBlock::kSize), 0);
}

TEST(InfoBlocks, TextFieldsStopAtZeroOrWidth) {
  const uint8_t text[] = {'A', 'B', 0, 'C', 'D', 'E'};
  // A field ends at its first zero byte or at its width, whichever comes first; "CDE" has no zero
  // and stops at width 3.
  EXPECT_EQ(TextField(text, 6), "AB");
  EXPECT_EQ(TextField(text, 2), "AB");
  EXPECT_EQ(TextField(text + 3, 3), "CDE");

  // A platform name filling its 16 bytes does not run into the acronym.
  BootDeviceInfoBlock boot;
  // The 16-character name fills its field at offset 18 with no terminating zero, so only the field
  // width bounds it.
  DecodeBootInfo(hexfix::BootBlock().Text(18, "PLATFORMNAME16CH").Sealed().data(), boot);
  EXPECT_EQ(boot.platformName, "PLATFORMNAME16CH");
  EXPECT_EQ(boot.acronym, "BMC");
}

TEST(InfoBlocks, BootBlockFields) {
  // Version 5; a byte at 40, little-endian words at 42 and 88 and doublewords at 52 and 56. The
  // checksum sits in the last two bytes of the 92-byte block.
  const Bytes bytes = hexfix::BootBlock(5)
                          .U8(40, 0x22)
                          .U16(42, 0xA1B2)
                          .U32(52, 0x01020304)
                          .U32(56, 0x05060708)
                          .U16(88, 0xC3D4)
                          .Sealed();
  BootDeviceInfoBlock boot;
  DecodeBootInfo(bytes.data(), boot);
  EXPECT_EQ(boot.cookie, "*BootInfo*");
  EXPECT_EQ(boot.version, 5);
  EXPECT_EQ(boot.size, 92);
  EXPECT_EQ(boot.platformName, "TESTPLAT");
  EXPECT_EQ(boot.acronym, "BMC");
  EXPECT_EQ(boot.primaryAddress, 0x20);
  EXPECT_EQ(boot.secondaryAddress, 0x22);
  EXPECT_EQ(boot.flashType, 0x01);
  // Reserved words are kept as raw bytes, so 0xA1B2 stored little-endian reads back as B2 then A1.
  EXPECT_EQ(boot.reserved1, (std::array<uint8_t, 2>{0xB2, 0xA1}));
  EXPECT_EQ(boot.bootStart, 0u);
  EXPECT_EQ(boot.bootEnd, 0xFFFFu);
  EXPECT_EQ(boot.reserved2, (std::array<uint32_t, 2>{0x01020304, 0x05060708}));
  EXPECT_EQ(boot.majorVersion, 1);
  EXPECT_EQ(boot.minorVersion, 2);
  EXPECT_EQ(boot.date, "01/02/2024");
  EXPECT_EQ(boot.time, "12:34:56");
  EXPECT_EQ(boot.reserved3, (std::array<uint8_t, 2>{0xD4, 0xC3}));
  EXPECT_EQ(boot.checksum, GetLe16(bytes.data() + 90));
}

TEST(InfoBlocks, OpBlockFields) {
  // The word at 18 becomes reserved bytes {01, 02}, the doublewords at 32 and 36 become the
  // reserved pair, and the word at 68 becomes bytes {03, 04}. The checksum is at 70 of 72.
  const Bytes bytes = hexfix::OpBlock().U16(18, 0x0201).U32(32, 9).U32(36, 10).U16(68, 0x0403).Sealed();
  OpDeviceInfoBlock op;
  DecodeOpInfo(bytes.data(), op);
  EXPECT_EQ(op.cookie, "*OpCodeInfo*");
  EXPECT_EQ(op.version, 6);
  EXPECT_EQ(op.size, 72);
  EXPECT_EQ(op.reserved1, (std::array<uint8_t, 2>{0x01, 0x02}));
  EXPECT_EQ(op.opStart, 0x10000u);
  EXPECT_EQ(op.opEnd, 0x3FFFFu);
  EXPECT_EQ(op.opRun, 0x10100u);
  EXPECT_EQ(op.reserved2, (std::array<uint32_t, 2>{9, 10}));
  EXPECT_EQ(op.majorVersion, 3);
  EXPECT_EQ(op.minorVersion, 4);
  EXPECT_EQ(op.date, "02/03/2024");
  EXPECT_EQ(op.time, "01:02:03");
  EXPECT_EQ(op.reserved3, (std::array<uint8_t, 2>{0x03, 0x04}));
  EXPECT_EQ(op.checksum, GetLe16(bytes.data() + 70));
}

TEST(InfoBlocks, EfsBlockFields) {
  // Version 2 with the reserved word at 108; the checksum is the word at 110 of the 112-byte
  // block.
  const Bytes bytes = hexfix::EfsBlock(2).U16(108, 0x0B0A).Sealed();
  EFSDeviceInfoBlock efs;
  DecodeEfsInfo(bytes.data(), efs);
  EXPECT_EQ(efs.cookie, "*EFS_Image*");
  EXPECT_EQ(efs.version, 2);
  EXPECT_EQ(efs.size, 112);
  EXPECT_EQ(efs.acronym, "BMC");
  EXPECT_EQ(efs.primaryAddress, 0x20);
  EXPECT_EQ(efs.platformName, "TESTPLAT");
  EXPECT_EQ(efs.contentVersion, "EFS-1.0");
  EXPECT_EQ(efs.efsStart, 0x50000u);
  EXPECT_EQ(efs.efsEnd, 0x5FFFFu);
  EXPECT_EQ(efs.majorVersion, 7);
  EXPECT_EQ(efs.minorVersion, 8);
  EXPECT_EQ(efs.date, "04/05/2024");
  EXPECT_EQ(efs.time, "05:06:07");
  EXPECT_EQ(efs.reserved1, (std::array<uint8_t, 2>{0x0A, 0x0B}));
  EXPECT_EQ(efs.checksum, GetLe16(bytes.data() + 110));
}

// The area table of layouts 1 and 2: 18 words, the layout 2 table 16 bytes on.
void ExpectAreaTable(const PIAHeader& pia) {
  const uint16_t fields[] = {pia.deviceCfgAreaOffset,   pia.deviceCfgAreaSize,    pia.signalCfgAreaOffset,
                             pia.signalCfgAreaSize,     pia.sensorCfgAreaOffset,  pia.sensorCfgAreaSize,
                             pia.faultIndicationOffset, pia.faultIndicationSize,  pia.attnMgrTablesOffset,
                             pia.attnMgrTablesSize,     pia.featureCfgAreaOffset, pia.featureCfgAreaSize,
                             pia.bmcMsgAreaOffset,      pia.bmcMsgAreaSize,       pia.biosMsgAreaOffset,
                             pia.biosMsgAreaSize,       pia.piaChecksum};
  // Word i must read 0x100 + i, the value the layout test wrote at that place in the table.
  for (uint16_t i = 0; i < 17; ++i) EXPECT_EQ(fields[i], 0x100 + i) << "area word " << i;
}

TEST(InfoBlocks, PiaHeaderLayouts) {
  hexfix::BlockBytes layout1 = hexfix::PiaBlock(1);
  hexfix::BlockBytes layout2 = hexfix::PiaBlock(2);
  // Layout 1 holds the 17 words from 48 to 81, just before its header checksum at 82. Layout 2
  // holds them from 64 to 97, before its checksum at 98.
  for (uint16_t i = 0; i < 17; ++i) {
    layout1.U16(48 + 2 * i, static_cast<uint16_t>(0x100 + i));
    layout2.U16(64 + 2 * i, static_cast<uint16_t>(0x100 + i));
  }

  PIAHeader pia;
  const Bytes bytes1 = layout1.Sealed();
  DecodePiaHeader(bytes1.data(), kPiaLayout84, pia);
  EXPECT_EQ(pia.cookie, "*PltfrmInfArea*");
  EXPECT_EQ(pia.version, 1);
  EXPECT_EQ(pia.size, 84);
  EXPECT_EQ(pia.formatRevision, 5);
  EXPECT_EQ(pia.instanceVersion, 6);
  EXPECT_EQ(pia.date, "03/04/2024");
  EXPECT_EQ(pia.reserved1, 0x11);
  EXPECT_EQ(pia.creatorId, (std::array<uint8_t, 3>{0xA1, 0xA2, 0xA3}));
  EXPECT_EQ(pia.platformId, 0x1234);
  EXPECT_EQ(pia.platformGroup, 0x0001);
  // The same fixture reads as an empty BIOS id with the 84-byte layout and as "BIOSID01" with the
  // 100- and 72-byte layouts.
  EXPECT_EQ(pia.biosIdString, "");
  EXPECT_EQ(pia.startAddress, 0x40000u);
  EXPECT_EQ(pia.endAddress, 0x4FFFFu);
  ExpectAreaTable(pia);
  EXPECT_EQ(pia.headerChecksum, GetLe16(bytes1.data() + 82));

  const Bytes bytes2 = layout2.Sealed();
  DecodePiaHeader(bytes2.data(), kPiaLayout100, pia);
  EXPECT_EQ(pia.version, 2);
  EXPECT_EQ(pia.reserved1, 0x11);
  EXPECT_EQ(pia.creatorId, (std::array<uint8_t, 3>{0xA1, 0xA2, 0xA3}));
  EXPECT_EQ(pia.biosIdString, "BIOSID01");
  EXPECT_EQ(pia.startAddress, 0x40000u);
  EXPECT_EQ(pia.endAddress, 0x4FFFFu);
  ExpectAreaTable(pia);
  EXPECT_EQ(pia.headerChecksum, GetLe16(bytes2.data() + 98));

  // Decoding into the `PIAHeader` that already holds layout 2 values shows that fields not in the
  // 72-byte layout are reset to zero rather than left as they were. The word at 68 is the area
  // checksum; the header checksum follows at 70.
  const Bytes bytes3 = hexfix::PiaBlock(3).U16(68, 0x7788).Sealed();
  DecodePiaHeader(bytes3.data(), kPiaLayout72, pia);
  EXPECT_EQ(pia.version, 3);
  EXPECT_EQ(pia.reserved1, 0) << "fields of other layouts stay zero";
  EXPECT_EQ(pia.deviceCfgAreaOffset, 0);
  EXPECT_EQ(pia.creatorId, (std::array<uint8_t, 3>{0xA1, 0xA2, 0xA3}));
  EXPECT_EQ(pia.pad1, 0x5A);
  EXPECT_EQ(pia.platformId, 0x1234);
  EXPECT_EQ(pia.biosIdString, "BIOSID01");
  EXPECT_EQ(pia.startAddress, 0x40000u);
  EXPECT_EQ(pia.endAddress, 0x4FFFFu);
  EXPECT_EQ(pia.noOfAreas, 7);
  EXPECT_EQ(pia.pad2, 0x0102);
  EXPECT_EQ(pia.piaChecksum, 0x7788);
  EXPECT_EQ(pia.headerChecksum, GetLe16(bytes3.data() + 70));

  // Each layout constant gives its header size in bytes, and `kPiaLayoutNone` gives 0.
  EXPECT_EQ(PiaLayoutSize(kPiaLayout84), 84u);
  EXPECT_EQ(PiaLayoutSize(kPiaLayout100), 100u);
  EXPECT_EQ(PiaLayoutSize(kPiaLayout72), 72u);
  EXPECT_EQ(PiaLayoutSize(kPiaLayoutNone), 0u);
}

TEST(InfoBlocks, VersionsEachReaderAccepts) {
  // Boot and op readers take versions 5 and 6 here and refuse 0, 4 and 7.
  for (uint8_t v : {5, 6}) {
    EXPECT_TRUE(BootVersionValid(v));
    EXPECT_TRUE(OpVersionValid(v));
  }
  for (uint8_t v : {0, 4, 7}) {
    EXPECT_FALSE(BootVersionValid(v));
    EXPECT_FALSE(OpVersionValid(v));
  }

  struct PiaCase {
    uint8_t layout, version;
    bool file, controller;
  };
  // The version must equal the layout number. Layout 3 with version 0 is taken from a hex file but
  // refused from the controller.
  const PiaCase pia[] = {
      {1, 1, true, true},   {1, 2, false, false}, {2, 2, true, true},
      {2, 1, false, false}, {3, 3, true, true},   {3, 0, true, false},
  };
  for (const PiaCase& c : pia) {
    SCOPED_TRACE(testing::Message() << "layout " << int(c.layout) << " version " << int(c.version));
    EXPECT_EQ(PiaVersionValid(BlockSource::HexFile, c.layout, c.version), c.file);
    EXPECT_EQ(PiaVersionValid(BlockSource::Controller, c.layout, c.version), c.controller);
  }

  // The source decides the EFS version: 2 is accepted from a file, but from the controller 1 is
  // accepted and 2 is not.
  EXPECT_TRUE(EfsVersionValid(BlockSource::HexFile, 2));
  EXPECT_TRUE(EfsVersionValid(BlockSource::Controller, 1));
  EXPECT_FALSE(EfsVersionValid(BlockSource::Controller, 2));
}

// Version 5 treats the end field as one past the area, so 0x20000 gives 0x1FFFF. Version 6 treats
// it as the last address itself.
TEST(InfoBlocks, AreaEndDependsOnVersion) {
  BootDeviceInfoBlock boot;
  boot.bootEnd = 0x20000;
  boot.version = 5;
  EXPECT_EQ(boot.LastAddress(), 0x1FFFFu);
  boot.version = 6;
  EXPECT_EQ(boot.LastAddress(), 0x20000u);
  OpDeviceInfoBlock op;
  op.opEnd = 0x40000;
  op.version = 5;
  EXPECT_EQ(op.LastAddress(), 0x3FFFFu);
}

}  // namespace
