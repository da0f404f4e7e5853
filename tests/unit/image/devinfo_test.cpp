// The information dump of an image file: every field of every block in its
// fixed line layout, the PIA header's three layouts, text fields bounded by
// their width, and the errors of a dump that cannot be made or written.
#include "image/devinfo.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/errors.h"
#include "hex_fixture.h"
#include "xfer_fakes.h"

namespace {

using hexfix::Bytes;
using hexfix::HexBuilder;
using hexfix::TempFile;

// Result of one dump: the dump file's text, stderr captured during the call, and every error code
// drained from CErrorList.
struct Dumped {
  std::string dump;
  std::string err;
  std::vector<int> errors;  // most recent first
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The dump is read only when it is a regular file, so a dump that was never created, or a device
// such as /dev/full, reads as an empty string.
Dumped RunDump(const std::string& hexFile, const std::string& dumpFile) {
  testing::internal::CaptureStderr();
  DumpFileImage(dumpFile, hexFile);
  Dumped dumped{"", testing::internal::GetCapturedStderr(), {}};
  if (std::filesystem::is_regular_file(dumpFile)) dumped.dump = ReadFile(dumpFile);
  CErrorEntry entry;
  while (CErrorList::Instance().GetNext(entry) != 0) dumped.errors.push_back(entry.code);
  return dumped;
}

// A dump of `hexText` into a fresh temporary file.
Dumped DumpOf(const std::string& hexText) {
  // Both files are TempFile objects living only for this call, and the dump starts out empty.
  TempFile hex(hexText);
  TempFile dump("", ".txt");
  return RunDump(hex.path(), dump.path());
}

// The sealed checksum word of a block, as the dump prints it.
std::string ChecksumOf(const Bytes& block) {
  char text[8];
  // Takes the last two bytes with the low byte first, so a block ending in 0x34 0x12 prints
  // 0x1234. The buffer holds the six characters plus the terminator.
  std::snprintf(text, sizeof text, "0x%04X", block[block.size() - 2] | block[block.size() - 1] << 8);
  return text;
}

// Text fields filled to their full width, each followed by a non-zero byte, so
// that a field printed beyond its width shows.
Bytes Boot() {
  // A version 6 block. The date field is 12 bytes wide (64 to 75). Its 13-character text spills
  // one byte into the time field, and the time's own text then overwrites that byte with '1'. So
  // the Date line stops at "01/02/2024-A".
  return hexfix::BootBlock(6)
      .Text(18, "PLATFORM-NAME-16")
      .U8(40, 0x22)
      .U8(42, 0xAB)
      .U8(43, 0x0C)
      .U32(52, 0x12345678)
      .U32(56, 0x0000000F)
      .Text(64, "01/02/2024-AB")
      .Text(76, "12:34:56.789")
      .U8(88, 0x01)
      .U8(89, 0xFE)
      .Sealed();
}

// A version 5 block. Byte 19 is the second Reserved (1) byte, and the word at 24 becomes Op End
// 0x00040000.
Bytes Op() {
  return hexfix::OpBlock(5)
      .U8(19, 0x7F)
      .U32(24, 0x00040000)
      .U32(32, 0xFFFF0001)
      .U16(40, 0x0A)
      .U16(42, 0x10)
      .Sealed();
}

// A version 2 PIA header of 100 bytes.
Bytes Pia100() {
  hexfix::BlockBytes block = hexfix::PiaBlock(2);
  // Sixteen consecutive words from offset 64 take 0x0101 to 0x0110 in order, so each dump line
  // shows which offset it came from. The words at 72 and 74 (0x0105, 0x0106) print as the sensor
  // lines, after the fault lines that come from 76 and 78.
  for (uint16_t i = 0; i < 16; ++i) block.U16(64 + 2 * i, static_cast<uint16_t>(0x0101 + i));
  // The word at 96 is the PIA checksum; sealing then sets the header checksum in the last two
  // bytes.
  return block.U16(96, 0xCAFE).Text(40, "BIOS-ID-STRING16").Sealed();
}

// The content version fills all 32 bytes from 40. The EFS start word after it begins with the
// non-zero byte 0x41, so a field read past its width would gain a character.
Bytes Efs() {
  return hexfix::EfsBlock(1)
      .Text(40, "0123456789ABCDEF0123456789ABCDEF")
      .U32(72, 0x00050041)
      .U8(109, 0x10)
      .Sealed();
}

// Each of these texts stops just before the checksum value, which ChecksumOf supplies because it
// depends on the sealing.
const char* const kBootLines =
    "Printing BootDeviceInfoBlock\n"
    "                 Cookie: *BootInfo*\n"
    "                Version: 6\n"
    "                   Size: 92\n"
    "          Platform Name: PLATFORM-NAME-16\n"
    "                Acronym: BMC\n"
    "        Primary Address: 0x20\n"
    "      Secondary Address: 0x22\n"
    "             Flash Type: 0x01\n"
    "           Reserved (1): 0xAB 0x0C\n"
    "             Boot Start: 0x00000000\n"
    "               Boot End: 0x0000FFFF\n"
    "           Reserved (2): 0x00005678 0x0000000F\n"
    "          Major Version: 0x0001\n"
    "          Minor Version: 0x0002\n"
    "                   Date: 01/02/2024-A\n"
    "                   Time: 12:34:56.789\n"
    "           Reserved (3): 0x01 0xFE\n"
    "               Checksum: ";

const char* const kOpLines =
    "Printing OpDeviceInfoBlock\n"
    "                 Cookie: *OpCodeInfo*\n"
    "                Version: 5\n"
    "                   Size: 72\n"
    "           Reserved (1): 0x00 0x7F\n"
    "               Op Start: 0x00010000\n"
    "                 Op End: 0x00040000\n"
    "                 Op Run: 0x00010100\n"
    "           Reserved (2): 0x00000001 0x00000000\n"
    "          Major Version: 0x000A\n"
    "          Minor Version: 0x0010\n"
    "                   Date: 02/03/2024\n"
    "                   Time: 01:02:03\n"
    "           Reserved (3): 0x00 0x00\n"
    "               Checksum: ";

// The fault indication lines come before the sensor lines.
const char* const kPia100Lines =
    "Printing PIAHeader\n"
    "                 Cookie: *PltfrmInfArea*\n"
    "                Version: 2\n"
    "                   Size: 100\n"
    "        Format Revision: 5\n"
    "       Instance Version: 6\n"
    "                   Date: 03/04/2024\n"
    "           Reserved (1): 0x11\n"
    "             Creator ID: 0xA1 0xA2 0xA3\n"
    "            Platform ID: 0x1234\n"
    "         Platform Group: 0x0001\n"
    "         BIOS ID String: BIOS-ID-STRING16\n"
    "          Start Address: 0x00040000\n"
    "            End Address: 0x0004FFFF\n"
    " Device Cfg Area Offset: 0x0101\n"
    "   Device Cfg Area Size: 0x0102\n"
    " Signal Cfg Area Offset: 0x0103\n"
    "   Signal Cfg Area Size: 0x0104\n"
    "Fault Indication Offset: 0x0107\n"
    "  Fault Indication Size: 0x0108\n"
    " Sensor Cfg Area Offset: 0x0105\n"
    "   Sensor Cfg Area Size: 0x0106\n"
    " Attn Mgr Tables Offset: 0x0109\n"
    "   Attn Mgr Tables Size: 0x010A\n"
    "Feature Cfg Area Offset: 0x010B\n"
    "  Feature Cfg Area Size: 0x010C\n"
    "    BMC Msg Area Offset: 0x010D\n"
    "      BMC Msg Area Size: 0x010E\n"
    "   BIOS Msg Area Offset: 0x010F\n"
    "     BIOS Msg Area Size: 0x0110\n"
    "           PIA Checksum: 0xCAFE\n"
    "        Header Checksum: ";

const char* const kEfsLines =
    "Printing EFSDeviceInfoBlock\n"
    "                 Cookie: *EFS_Image*\n"
    "                Version: 1\n"
    "                   Size: 112\n"
    "                Acronym: BMC\n"
    "        Primary Address: 0x20\n"
    "          Platform Name: TESTPLAT\n"
    "        Content Version: 0123456789ABCDEF0123456789ABCDEF\n"
    "              EFS Start: 0x00050041\n"
    "                EFS End: 0x0005FFFF\n"
    "          Major Version: 0x0007\n"
    "          Minor Version: 0x0008\n"
    "                   Date: 04/05/2024\n"
    "                   Time: 05:06:07\n"
    "           Reserved (1): 0x00 0x10\n"
    "               Checksum: ";

TEST(DumpFileImage, WritesEveryFieldOfEveryBlockInAreaOrder) {
  // Stored in the file in the reverse of the dump's order.
  const std::string text = HexBuilder()
                               .Data(0x0000, Efs())
                               .Data(0x0100, Pia100())
                               .Data(0x0200, Op())
                               .Data(0x0300, Boot())
                               .End()
                               .Text();
  TempFile hex(text);
  TempFile dump("", ".txt");
  const Dumped dumped = RunDump(hex.path(), dump.path());
  // For a good dump, the only stderr output is the loading line naming the image.
  EXPECT_EQ(dumped.err, "Loading " + hex.path() + "\n");
  // Boot, Op, PIA, EFS order, although the file holds the blocks the other way round; each block
  // ends with its checksum line.
  EXPECT_EQ(dumped.dump, kBootLines + ChecksumOf(Boot()) + "\n" + kOpLines + ChecksumOf(Op()) + "\n" +
                             kPia100Lines + ChecksumOf(Pia100()) + "\n" + kEfsLines + ChecksumOf(Efs()) +
                             "\n");
  EXPECT_TRUE(dumped.errors.empty());
}

// PiaBlock(3, 0) stores version 0 in a 72-byte header. The dump still prints Version: 3 and uses
// the layout with pad and No Of Areas lines in place of area offsets.
TEST(DumpFileImage, SeventyTwoByteHeaderShowsLayoutThreeWhateverItsVersion) {
  // In this layout the word at 68 is the PIA checksum, and the word at 56 is the start address,
  // right after the 16-byte BIOS ID at 40.
  const Bytes pia =
      hexfix::PiaBlock(3, 0).U16(68, 0xBEEF).Text(40, "BIOS-ID-STRING16").U32(56, 0x00010203).Sealed();
  const Dumped dumped = DumpOf(HexBuilder().Data(0x0000, pia).End().Text());
  EXPECT_EQ(dumped.dump,
            "Printing PIAHeader\n"
            "                 Cookie: *PltfrmInfArea*\n"
            "                Version: 3\n"
            "                   Size: 72\n"
            "        Format Revision: 5\n"
            "       Instance Version: 6\n"
            "                   Date: 03/04/2024\n"
            "             Creator ID: 0xA1 0xA2 0xA3\n"
            "           pad (1): 0x5A\n"
            "            Platform ID: 0x1234\n"
            "         Platform Group: 0x0001\n"
            "         BIOS ID String: BIOS-ID-STRING16\n"
            "          Start Address: 0x00010203\n"
            "            End Address: 0x0004FFFF\n"
            "           No Of Areas: 0x0007\n"
            "           pad (2) : 0x0102\n"
            "           PIA Checksum: 0xBEEF\n"
            "        Header Checksum: " +
                ChecksumOf(pia) + "\n");
  EXPECT_TRUE(dumped.errors.empty());
}

// The 84-byte layout has its 16 area words from offset 48, its PIA checksum word at 80 and no BIOS
// ID field.
TEST(DumpFileImage, EightyFourByteHeaderHasNoBiosIdLine) {
  hexfix::BlockBytes block = hexfix::PiaBlock(1);
  // Numbered as in Pia100 but from 0x0201, so the fault lines (0x0207, 0x0208) again print before
  // the sensor lines.
  for (uint16_t i = 0; i < 16; ++i) block.U16(48 + 2 * i, static_cast<uint16_t>(0x0201 + i));
  const Bytes pia = block.U16(80, 0x0F0F).Sealed();
  const Dumped dumped = DumpOf(HexBuilder().Data(0x0000, pia).End().Text());
  EXPECT_EQ(dumped.dump,
            "Printing PIAHeader\n"
            "                 Cookie: *PltfrmInfArea*\n"
            "                Version: 1\n"
            "                   Size: 84\n"
            "        Format Revision: 5\n"
            "       Instance Version: 6\n"
            "                   Date: 03/04/2024\n"
            "           Reserved (1): 0x11\n"
            "             Creator ID: 0xA1 0xA2 0xA3\n"
            "            Platform ID: 0x1234\n"
            "         Platform Group: 0x0001\n"
            "          Start Address: 0x00040000\n"
            "            End Address: 0x0004FFFF\n"
            " Device Cfg Area Offset: 0x0201\n"
            "   Device Cfg Area Size: 0x0202\n"
            " Signal Cfg Area Offset: 0x0203\n"
            "   Signal Cfg Area Size: 0x0204\n"
            "Fault Indication Offset: 0x0207\n"
            "  Fault Indication Size: 0x0208\n"
            " Sensor Cfg Area Offset: 0x0205\n"
            "   Sensor Cfg Area Size: 0x0206\n"
            " Attn Mgr Tables Offset: 0x0209\n"
            "   Attn Mgr Tables Size: 0x020A\n"
            "Feature Cfg Area Offset: 0x020B\n"
            "  Feature Cfg Area Size: 0x020C\n"
            "    BMC Msg Area Offset: 0x020D\n"
            "      BMC Msg Area Size: 0x020E\n"
            "   BIOS Msg Area Offset: 0x020F\n"
            "     BIOS Msg Area Size: 0x0210\n"
            "           PIA Checksum: 0x0F0F\n"
            "        Header Checksum: " +
                ChecksumOf(pia) + "\n");
}

// Without an Op Code block its lines are simply absent, and the other blocks keep their order.
TEST(DumpFileImage, BlocksTheImageLacksAreLeftOut) {
  const Dumped dumped =
      DumpOf(HexBuilder().Data(0x0000, Boot()).Data(0x0100, Pia100()).Data(0x0200, Efs()).End().Text());
  EXPECT_EQ(dumped.dump, kBootLines + ChecksumOf(Boot()) + "\n" + kPia100Lines + ChecksumOf(Pia100()) + "\n" +
                             kEfsLines + ChecksumOf(Efs()) + "\n");
}

TEST(DumpFileImage, FailuresAfterTheDumpIsCreatedAddInvalidHexFile) {
  // A bad block stops the load: nothing is written, not even the good block
  // found before it.
  const Dumped bad =
      DumpOf(HexBuilder().Data(0x0000, Boot()).Data(0x0100, hexfix::OpBlock(7).Sealed()).End().Text());
  EXPECT_EQ(bad.dump, "");
  // Most recent first: the version 7 Op block was rejected with 12, the code a refused Op Code
  // version gives, and the dump then pushed 3 on top.
  EXPECT_EQ(bad.errors, (std::vector<int>{3, 12}));

  TempFile dump("", ".txt");
  // An image path that cannot be opened gives 2 from the load, with 3 again recorded after it.
  const Dumped missing = RunDump("/nonexistent/image.hex", dump.path());
  EXPECT_EQ(missing.dump, "");
  EXPECT_EQ(missing.errors, (std::vector<int>{3, 2}));
}

TEST(DumpFileImage, DumpThatCannotBeCreatedIsHexFileNotFound) {
  TempFile hex(HexBuilder().Data(0x0000, Boot()).End().Text());
  // The dump path cannot be opened, so only 2 is recorded. Stderr stays empty, which shows the
  // loading line never printed and the image was not loaded.
  const Dumped dumped = RunDump(hex.path(), "/nonexistent/dir/dump.txt");
  EXPECT_EQ(dumped.err, "");
  EXPECT_EQ(dumped.errors, std::vector<int>{2});
}

TEST(DumpFileImage, RefusesToDumpOntoTheImageItself) {
  const std::string text = HexBuilder().Data(0x0000, Boot()).End().Text();
  TempFile hex(text);
  // With the same path for both, 17 is the only error and the image's text is left as it was.
  const Dumped dumped = RunDump(hex.path(), hex.path());
  EXPECT_EQ(dumped.errors, std::vector<int>{17});
  EXPECT_EQ(ReadFile(hex.path()), text);
}

TEST(DumpFileImage, DumpThatCannotBeWrittenIsAnError) {
  // /dev/full opens but fails every write, so the failed write shows as 36. Since it is not a
  // regular file, RunDump reads no dump from it.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  TempFile hex(HexBuilder().Data(0x0000, Boot()).End().Text());
  const Dumped dumped = RunDump(hex.path(), "/dev/full");
  EXPECT_EQ(dumped.errors, std::vector<int>{36});
}

// The dump of a controller's flash, read through a scripted controller behind
// the virtual BMC whose flash ends after segment 1.
class DumpSystemImageTest : public testing::Test {
 protected:
  // IPMB address of the scripted controller; the progress text prints it as c0.
  static constexpr uint8_t kTarget = 0xC0;

  void SetUp() override {
    installed.reset();
    board = fakes::MakeBoard(R"({"kcs": {}})");
    installed = std::make_unique<sim::BoardInstallation>(*board);
    target = static_cast<fakes::ScriptedController*>(&board->Bmc()->AddIpmbController(
        std::make_unique<fakes::ScriptedController>(board->Context(), kTarget)));
    // The segment comes little-endian from the first two data bytes and is kept on target.
    // Segments 0 and 1 answer 0x00 and any higher segment answers 0xD5, so the flash ends after
    // segment 1.
    target->On(fakes::kNetFnFirmware, fakes::kSetSegment, [this](const sim::IpmiCall& call) {
      target->segment = static_cast<uint16_t>(call.data[0] | call.data[1] << 8);
      return sim::IpmiAnswer{static_cast<uint8_t>(target->segment < 2 ? 0x00 : 0xD5), {}};
    });
  }

  // Grows the flash with 0xFF up to the last byte written. For example, Put(0x10300, Boot()) makes
  // it 0x1035C bytes, since the boot block is 92 (0x5C) bytes.
  void Put(uint32_t at, const Bytes& bytes) {
    if (target->flash.size() < at + bytes.size()) target->flash.resize(at + bytes.size(), 0xFF);
    std::copy(bytes.begin(), bytes.end(), target->flash.begin() + at);
  }

  // Stdout is captured only to keep it out of the test output, and is then dropped. The dump file
  // is read whatever happened; because it starts as "old contents", an empty dump means the file
  // was emptied.
  Dumped Dump(uint8_t address, bool noExit = false) {
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    DumpSystemImage(dumpFile.path(), address, noExit);
    testing::internal::GetCapturedStdout();
    Dumped dumped{ReadFile(dumpFile.path()), testing::internal::GetCapturedStderr(), {}};
    CErrorEntry entry;
    while (CErrorList::Instance().GetNext(entry) != 0) dumped.errors.push_back(entry.code);
    return dumped;
  }

  // installed is declared after board, so it is destroyed first and never outlives the board it
  // was built on.
  std::unique_ptr<sim::VirtualBoard> board;
  std::unique_ptr<sim::BoardInstallation> installed;
  // Not owning: the controller was handed to the BMC as a unique_ptr in SetUp.
  fakes::ScriptedController* target = nullptr;
  // Each test gets a fresh file with text in it, so any effect of the dump on the file shows.
  TempFile dumpFile{"old contents", ".txt"};
};

TEST_F(DumpSystemImageTest, WritesTheBlocksFoundInTheSameLayoutAsTheFileDump) {
  Put(0x0000, Efs());
  Put(0x0100, Pia100());
  // The 72 bytes from 0xFFD0 run to 0x10017, so 0x30 of them lie in segment 0 and 0x18 in segment
  // 1.
  Put(0xFFD0, Op());  // across the end of segment 0
  Put(0x10300, Boot());
  const Dumped dumped = Dump(kTarget);
  // Segment 2 is refused (44): the end of the flash, not an error.
  EXPECT_TRUE(dumped.errors.empty());
  EXPECT_EQ(dumped.dump, kBootLines + ChecksumOf(Boot()) + "\n" + kOpLines + ChecksumOf(Op()) + "\n" +
                             kPia100Lines + ChecksumOf(Pia100()) + "\n" + kEfsLines + ChecksumOf(Efs()) +
                             "\n");
  // Entered once, read segments 0 to 2, and left again.
  EXPECT_FALSE(target->InTransferMode());
  EXPECT_NE(dumped.err.find("Please wait while entering firmware transfer mode of controller at c0.\n"),
            std::string::npos);
  // Each segment read logs its range; this line is segment 1's full 64 KiB.
  EXPECT_NE(dumped.err.find("Read 0001:0000 -> 0001:FFFF"), std::string::npos);
}

TEST_F(DumpSystemImageTest, ReadFailureKeepsTheBlocksOfEarlierSegments) {
  Put(0x0100, Boot());
  Put(0x10100, Op());
  // A refusal in the middle of segment 1 that is not the end of the flash.
  target->On(fakes::kNetFnFirmware, fakes::kRead, [this](const sim::IpmiCall& call) {
    // The flash address is built from the kept segment and the little-endian offset in the
    // request. The answer echoes that offset and then data[2] bytes, using 0xFF past the end of
    // the flash.
    const uint32_t at = static_cast<uint32_t>(target->segment) << 16 | call.data[0] | call.data[1] << 8;
    Bytes data{call.data[0], call.data[1]};
    for (uint32_t i = 0; i < call.data[2]; ++i)
      data.push_back(at + i < target->flash.size() ? target->flash[at + i] : 0xFF);
    // Completion 0xD0 from 0x1F000 up, inside segment 1. The Op block at 0x10100 lies below that
    // address yet is missing from the dump, so here the failing segment contributes no block.
    return sim::IpmiAnswer{static_cast<uint8_t>(at >= 0x1F000 ? 0xD0 : 0x00), data};
  });
  // noExit keeps the controller in transfer mode after the failure.
  const Dumped dumped = Dump(kTarget, true);
  EXPECT_EQ(dumped.errors, (std::vector<int>{kErrReadError}));
  EXPECT_EQ(dumped.dump, kBootLines + ChecksumOf(Boot()) + "\n");
  EXPECT_TRUE(target->InTransferMode()) << "-noexit leaves the controller in transfer mode";
}

TEST_F(DumpSystemImageTest, NoAddressIsMicrocontrollerNotFoundWithoutTraffic) {
  // Address 0 is refused before any port access, as PortAccesses shows.
  const Dumped dumped = Dump(0);
  EXPECT_EQ(dumped.errors, (std::vector<int>{kErrControllerNotFound}));
  EXPECT_EQ(dumped.dump, "");
  EXPECT_EQ(board->PortAccesses(), 0u);
}

TEST_F(DumpSystemImageTest, ControllerThatCannotEnterTransferModeIs8) {
  // The enter request gets a default-constructed answer, and kErrEnterTransferMode then appears
  // twice in the list.
  target->On(fakes::kNetFnFirmware, fakes::kEnter, [](const sim::IpmiCall&) { return sim::IpmiAnswer{}; });
  const Dumped dumped = Dump(kTarget);
  EXPECT_EQ(dumped.errors, (std::vector<int>{kErrEnterTransferMode, kErrEnterTransferMode}));
  EXPECT_EQ(dumped.dump, "");
}

}  // namespace
