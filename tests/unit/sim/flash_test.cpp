// The board's flash store: sparse segments, HEX programming, and the flash
// file that carries one run's writes into the next.
#include "flash.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "direct_hsc.h"
#include "fw_controller.h"
#include "hex_fixture.h"
#include "sim_test_support.h"

namespace {

using simtest::Bytes;

TEST(FlashStore, SegmentsExistOnlyOnceWrittenAndEndAtTheLastOne) {
  sim::FlashStore flash(3);
  EXPECT_EQ(flash.EndAddress(), 0x40000u);
  EXPECT_EQ(flash.Read(0x2FFFE, 4), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_TRUE(flash.UsedSegments().empty());
  EXPECT_TRUE(flash.Write(0x2FFFF, Bytes{1, 2}));  // across a segment boundary
  EXPECT_EQ(flash.UsedSegments(), (std::vector<uint16_t>{2, 3}));
  // Reads run across boundaries, from segments never written into written ones too.
  EXPECT_EQ(flash.Read(0x2FFFE, 3), (Bytes{0xFF, 1, 2}));
  EXPECT_EQ(flash.Read(0x1FFFF, 2), (Bytes{0xFF, 0xFF}));
  EXPECT_FALSE(flash.Write(0x3FFFF, Bytes{1, 2}));
  EXPECT_TRUE(flash.Read(0x3FFFF, 2).empty());
  flash.SetLastSegment(2);
  EXPECT_EQ(flash.UsedSegments(), (std::vector<uint16_t>{2}));
}

TEST(FlashStore, ProgramsHexWithLinearAndSegmentAddressesAndSkipsOtherLines) {
  const std::string text =
      "# comment\r\n"
      "RegionMapBegin\r\n" +
      hexfix::RecordLine(0x04, 0, {0x00, 0x02}) + "\r\n" + hexfix::RecordLine(0x00, 0xFFFE, {1, 2, 3}) +
      "\r\n" + hexfix::RecordLine(0x02, 0, {0x10, 0x00}) + "\n" +  // segment base 0x10000
      hexfix::RecordLine(0x00, 0x0010, {9}) + "\n" + hexfix::RecordLine(0x05, 0, {0, 0, 0, 0}) + "\n" +
      hexfix::RecordLine(0x01, 0, {}) + "\n" + hexfix::RecordLine(0x00, 0x0000, {7}) + "\n";
  sim::FlashStore flash;
  std::string error;
  ASSERT_TRUE(flash.LoadHexText(text, error)) << error;
  // Within a record the offset wraps inside its 64 KiB page, as the format says.
  EXPECT_EQ(flash.Read(0x2FFFE, 2), (Bytes{1, 2}));
  EXPECT_EQ(flash.At(0x20000), 3);
  EXPECT_EQ(flash.At(0x10010), 9);
  EXPECT_EQ(flash.At(0x10000), 0xFF);  // after the end record nothing counts
}

TEST(FlashStore, RefusesBrokenRecordsAndDataPastTheEndNamingTheLine) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {hexfix::RecordLine(0x00, 0, {1}, 0x00) + "\n", "line 1: not a valid HEX record"},
      {"\n" + hexfix::RecordLine(0x00, 0, {1}) + "x\n", "line 2: not a valid HEX record"},
      {hexfix::RecordLine(0x04, 0, {0x00, 0x04}) + "\n" + hexfix::RecordLine(0x00, 0, {1}) + "\n",
       "line 2: data past the end of the flash"},
      {hexfix::RecordLine(0x04, 0, {0x00}) + "\n", "line 1: an address record needs two bytes"},
      {hexfix::RecordLine(0x06, 0, {}) + "\n", "line 1: unknown record type"},
  };
  for (const auto& c : cases) {
    sim::FlashStore flash(3);
    std::string error;
    EXPECT_FALSE(flash.LoadHexText(c.text, error)) << c.text;
    EXPECT_EQ(error, c.error);
  }
}

TEST(FlashStore, HexTextRoundTripsAndLeavesErasedStretchesOut) {
  sim::FlashStore flash;
  flash.Write(0x3FF0020, Bytes{0xAA, 0xFF, 0xBB});
  flash.Write(0x0000000, Bytes{0x01});
  const std::string text = flash.ToHex();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2 + 2 + 1);  // two segments, one line each, end
  sim::FlashStore copy;
  std::string error;
  ASSERT_TRUE(copy.LoadHexText(text, error)) << error;
  EXPECT_EQ(copy.Read(0x3FF0020, 3), (Bytes{0xAA, 0xFF, 0xBB}));
  EXPECT_EQ(copy.At(0), 0x01);
  EXPECT_EQ(copy.UsedSegments(), flash.UsedSegments());
}

class FlashFileTest : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/fw.hex") << hexfix::HexBuilder().Data(0x10000, {0x11, 0x22}).End().Text();
    std::ofstream(dir + "/board.json") << R"({"kcs": {}, "bmc": {"firmware":
        {"images": ["fw.hex"], "flashFile": "bmc-flash.hex"}}})";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::unique_ptr<sim::VirtualBoard> Load() {
    std::string error;
    auto board = sim::LoadBoardFile(dir + "/board.json", error);
    EXPECT_NE(board, nullptr) << error;
    return board;
  }

  std::string dir =
      testing::TempDir() + "/tvx_flash_" + testing::UnitTest::GetInstance()->current_test_info()->name();
};

TEST_F(FlashFileTest, WhatOneRunWritesTheNextReads) {
  {
    auto board = Load();
    sim::FlashStore& flash = board->Bmc()->Firmware()->Flash();
    EXPECT_EQ(flash.Read(0x10000, 2), (Bytes{0x11, 0x22}));  // the image, no flash file yet
    simtest::KcsHost host(*board);
    board->Bmc()->Firmware()->SetTransferMode(true);
    host.Exchange({0x20, 0x05, 0x01, 0x00});
    EXPECT_EQ(host.Exchange({0x20, 0x01, 0x01, 0x00, 0x33}), (Bytes{0x24, 0x01, 0x00}));
  }
  ASSERT_TRUE(std::filesystem::exists(dir + "/bmc-flash.hex"));
  // The image changes between runs; the flash file, being newer, wins.
  std::ofstream(dir + "/fw.hex") << hexfix::HexBuilder().Data(0x10000, {0x99, 0x99}).End().Text();
  auto board = Load();
  EXPECT_EQ(board->Bmc()->Firmware()->Flash().Read(0x10000, 2), (Bytes{0x11, 0x33}));
  EXPECT_FALSE(board->Bmc()->Firmware()->Flash().Dirty());
}

TEST_F(FlashFileTest, ARunThatWritesNothingLeavesNoFlashFile) {
  {
    auto board = Load();
    simtest::KcsHost host(*board);
    EXPECT_EQ(host.Exchange({0x18, 0x01}).at(2), 0x00);
  }
  EXPECT_FALSE(std::filesystem::exists(dir + "/bmc-flash.hex"));
}

TEST_F(FlashFileTest, BoardFileErrorsNameTheKey) {
  const struct {
    std::string json;
    std::string error;
  } cases[] = {
      {R"({"bmc": {"firmware": {"images": ["missing.hex"]}}})", "\"bmc.firmware.images[0]\": cannot read \""},
      {R"({"bmc": {"firmware": {"transferKey": "ABC"}}})",
       "bad value for \"bmc.firmware.transferKey\": expected 5 characters"},
      {R"({"bmc": {"firmware": {"faults": {"refuseWrit": true}}}})",
       "unknown key \"bmc.firmware.faults.refuseWrit\""},
      {R"({"bmc": {"firmware": {"faults": {"writeLie": {"kind": "flip"}}}}})",
       "bad value for \"bmc.firmware.faults.writeLie.kind\": expected \"drop\" or \"corrupt\""},
      {R"({"bmc": {"firmware": {"faults": {"shortRead": {"kind": "drop"}}}}})",
       "unknown key \"bmc.firmware.faults.shortRead.kind\""},
      {R"({"bmc": {"firmware": {"faults": {"refuseWrite": {"requests": [0]}}}}})",
       "bad value for \"bmc.firmware.faults.refuseWrite.requests[0]\": expected a number from 1 to "
       "4294967295"},
      {R"({"bmc": {"firmware": {"faults": {"readOutOfRange": {"from": 5, "to": 4}}}}})",
       "bad value for \"bmc.firmware.faults.readOutOfRange.to\": before \"from\""},
      {R"({"bmc": {"firmware": {"lastSegment": 1024}}})",
       "bad value for \"bmc.firmware.lastSegment\": expected a number from 0 to 1023"},
      {R"({"smbus": {"devices": [{"type": "hsc", "busyMs": -1}]}})",
       "bad value for \"smbus.devices[0].busyMs\": expected a number from 0 to 3600000"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(sim::MakeBoard(c.json, error, dir), nullptr) << c.json;
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A controller keeps its mode across runs as it does across a loss of power:
// the flash file's mode line decides, over the board file's deviceId, and a
// file from before mode lines leaves the board file's.
TEST_F(FlashFileTest, TheControllerStartsInTheModeItsFlashFileKept) {
  const struct {
    const char* name;
    std::string fileStart;  // "" for no flash file
    bool deviceIdTransfer;
    bool startsInTransfer;
  } cases[] = {
      {"kept transfer", "# mode: transfer\n", false, true},
      {"kept operational", "# mode: operational\n", true, false},
      {"file without a mode line", "# written before modes were kept\n", true, true},
      {"no file", "", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir + "/bmc-flash.hex");
    if (!c.fileStart.empty()) {
      std::ofstream(dir + "/bmc-flash.hex")
          << c.fileStart + hexfix::HexBuilder().Data(0x10000, {0x44}).End().Text();
    }
    std::ofstream(dir + "/board.json")
        << std::string(R"({"kcs": {}, "bmc": {"deviceId": {"transferMode": )") +
               (c.deviceIdTransfer ? "true" : "false") +
               R"(}, "firmware": {"images": ["fw.hex"], "flashFile": "bmc-flash.hex"}}})";
    auto board = Load();
    ASSERT_NE(board, nullptr);
    EXPECT_EQ(board->Bmc()->Firmware()->InTransferMode(), c.startsInTransfer);
    EXPECT_EQ(board->Bmc()->Firmware()->Flash().At(0x10000), c.fileStart.empty() ? 0x11 : 0x44);
    EXPECT_FALSE(board->Bmc()->Firmware()->Flash().Dirty());
  }
}

TEST_F(FlashFileTest, AModeChangeAloneIsKeptAndAnUnknownModeIsRefused) {
  {
    auto board = Load();
    sim::FirmwareTransfer& fw = *board->Bmc()->Firmware();
    const Bytes key(fw.Settings().transferKey.begin(), fw.Settings().transferKey.end());
    ASSERT_EQ(fw.Enter(key).completionCode, 0x00);
    board->SyncDevices();  // not in transfer mode before its latency has passed
    EXPECT_FALSE(std::filesystem::exists(dir + "/bmc-flash.hex"));
    // Nobody asks for the mode once the latency has passed; the file keeps it all the same.
    board->DelayMs(static_cast<uint32_t>(fw.Settings().enterLatencyMs));
    board->SyncDevices();
    const std::string kept = ReadFile(dir + "/bmc-flash.hex");
    EXPECT_EQ(kept.substr(0, kept.find('\n') + 1), "# mode: transfer\n");
  }
  EXPECT_TRUE(Load()->Bmc()->Firmware()->InTransferMode());

  std::ofstream(dir + "/bmc-flash.hex") << "# mode: asleep\n" + hexfix::HexBuilder().End().Text();
  std::string error;
  EXPECT_EQ(sim::LoadBoardFile(dir + "/board.json", error), nullptr);
  EXPECT_EQ(error, "board file \"" + dir + "/board.json\": \"bmc.firmware.flashFile\": \"" + dir +
                       "/bmc-flash.hex\": unknown mode \"asleep\"");
}

// The power goes just after the second of three writes: the flash file holds
// the first two and the transfer mode the controller was in, and the run ends
// there with the power-cut status.
TEST_F(FlashFileTest, APowerCutKeepsTheWritesUpToItAndTheMode) {
  const auto cutRun = [this] {
    auto board = Load();
    board->Context().power.CutAfterWrites(2);
    sim::FirmwareTransfer& fw = *board->Bmc()->Firmware();
    fw.SetTransferMode(true);
    fw.SetSegment(Bytes{0x01, 0x00});
    for (uint8_t offset : {0x10, 0x20, 0x30}) fw.WriteData(Bytes{offset, 0x00, offset, offset});
    std::exit(0);  // not reached when the power goes
  };
  EXPECT_EXIT(cutRun(), testing::ExitedWithCode(sim::kPowerCutStatus), "");
  const std::string kept = ReadFile(dir + "/bmc-flash.hex");
  EXPECT_EQ(kept.substr(0, kept.find('\n') + 1), "# mode: transfer\n");
  EXPECT_FALSE(std::filesystem::exists(dir + "/bmc-flash.hex.tmp"));
  auto board = Load();
  const sim::FlashStore& flash = board->Bmc()->Firmware()->Flash();
  EXPECT_EQ(flash.Read(0x10000, 2), (Bytes{0x11, 0x22}));  // the image stays where nothing was written
  EXPECT_EQ(flash.Read(0x10010, 2), (Bytes{0x10, 0x10}));
  EXPECT_EQ(flash.Read(0x10020, 2), (Bytes{0x20, 0x20}));
  EXPECT_EQ(flash.Read(0x10030, 2), (Bytes{0xFF, 0xFF}));
  EXPECT_TRUE(board->Bmc()->Firmware()->InTransferMode());
}

// Every flash of the board counts towards the cut, whichever controller it
// belongs to, and every one with a file is saved at it.
TEST_F(FlashFileTest, ThePowerCountsTheWritesOfEveryFlashOnTheBoard) {
  std::ofstream(dir + "/board.json") << R"({"kcs": {}, "bmc": {"firmware": {"flashFile": "bmc-flash.hex"},
      "ipmb": [{"type": "controller", "address": "0xC0", "firmware": {"flashFile": "hsc-flash.hex"}}]}})";
  const auto cutRun = [this] {
    auto board = Load();
    board->Context().power.CutAfterWrites(3);
    sim::FirmwareTransfer& bmc = *board->Bmc()->Firmware();
    sim::FirmwareTransfer& hsc = *board->IpmbController(0xC0)->Firmware();
    bmc.SetTransferMode(true);
    hsc.SetTransferMode(true);
    bmc.WriteData(Bytes{0x00, 0x00, 0xB1});
    hsc.WriteData(Bytes{0x00, 0x00, 0xC1});
    if (board->Context().power.Writes() != 2) std::exit(1);
    bmc.WriteData(Bytes{0x01, 0x00, 0xB2});
    std::exit(0);
  };
  EXPECT_EXIT(cutRun(), testing::ExitedWithCode(sim::kPowerCutStatus), "");
  auto board = Load();
  EXPECT_EQ(board->Bmc()->Firmware()->Flash().Read(0, 2), (Bytes{0xB1, 0xB2}));
  EXPECT_EQ(board->IpmbController(0xC0)->Firmware()->Flash().At(0), 0xC1);
}

// Before the program reports, the board brings every changed flash file up
// to date; one it cannot write ends the run before a report could claim it.
TEST_F(FlashFileTest, SyncDevicesSavesTheFlashOrEndsTheRun) {
  auto board = Load();
  sim::FirmwareTransfer& fw = *board->Bmc()->Firmware();
  fw.SetTransferMode(true);
  fw.WriteData(Bytes{0x00, 0x00, 0x5A});
  board->SyncDevices();
  EXPECT_FALSE(fw.Flash().Dirty());
  EXPECT_EQ(ReadFile(dir + "/bmc-flash.hex"), fw.Flash().FileText());

  std::ofstream(dir + "/board.json")
      << R"({"kcs": {}, "bmc": {"firmware": {"flashFile": "gone/flash.hex"}}})";
  const auto unwritable = [this] {
    auto board = Load();
    board->Bmc()->Firmware()->SetTransferMode(true);
    board->Bmc()->Firmware()->WriteData(Bytes{0x00, 0x00, 0x5A});
    board->SyncDevices();
    std::exit(0);
  };
  EXPECT_EXIT(unwritable(), testing::ExitedWithCode(sim::kSetupFailureStatus),
              "tolvanex-sim: cannot write \"" + dir + "/gone/flash.hex.tmp\": No such file or directory");
}

TEST_F(FlashFileTest, ImagesAndFlashFilesAreFoundBesideTheBoardFile) {
  auto board = Load();
  EXPECT_EQ(board->Bmc()->Firmware()->Flash().FilePath(), dir + "/bmc-flash.hex");
  EXPECT_EQ(board->Bmc()->Firmware()->Flash().At(0x10001), 0x22);
}

}  // namespace

namespace {

// The example boards load, and their controllers report the versions of the
// firmware images they carry. They are copied without the flash files a
// person's runs may have left beside them.
TEST(ExampleBoards, ControllersReportTheirImagesVersions) {
  const std::filesystem::path source =
      std::filesystem::path(__FILE__).parent_path() / "../../../examples/boards";
  const std::filesystem::path examples = testing::TempDir() + "/tvx_example_boards";
  std::filesystem::remove_all(examples);
  std::filesystem::create_directories(examples);
  for (const auto& entry : std::filesystem::directory_iterator(source)) {
    const std::string name = entry.path().filename().string();
    if (name.find("-flash.hex") == std::string::npos) std::filesystem::copy(entry.path(), examples / name);
  }
  std::string error;
  auto bmcBoard = sim::LoadBoardFile((examples / "bmc-with-firmware.json").string(), error);
  ASSERT_NE(bmcBoard, nullptr) << error;
  simtest::KcsHost host(*bmcBoard);
  const Bytes id = host.Exchange({0x18, 0x01});
  ASSERT_EQ(id.size(), 3u + 15);
  EXPECT_EQ(Bytes(id.begin() + 5, id.begin() + 7), (Bytes{3, 0x20}));       // Op Code 3.20
  EXPECT_EQ(Bytes(id.begin() + 14, id.end()), (Bytes{2, 0x10, 5, 5}));      // Boot Block 2.10, PIA 5.05
  EXPECT_EQ(Bytes(id.begin() + 12, id.begin() + 14), (Bytes{0x34, 0x12}));  // product ID

  auto bridged = sim::LoadBoardFile((examples / "bmc-with-bridged-hscs.json").string(), error);
  ASSERT_NE(bridged, nullptr) << error;
  for (uint8_t address : {0xC0, 0xC2, 0x22, 0x24}) EXPECT_NE(bridged->IpmbController(address), nullptr);
  const sim::FlashVersions hsc = sim::FindFlashVersions(bridged->IpmbController(0xC2)->Firmware()->Flash());
  EXPECT_TRUE(hsc.boot && hsc.op);
  EXPECT_EQ(hsc.bootMinor, 0x04);
  EXPECT_EQ(hsc.opMinor, 0x12);

  auto direct = sim::LoadBoardFile((examples / "direct-hscs.json").string(), error);
  ASSERT_NE(direct, nullptr) << error;
  EXPECT_NE(direct->SmbusDeviceAs<sim::DirectHsc>(0xC0), nullptr);
  EXPECT_NE(direct->SmbusDeviceAs<sim::DirectHsc>(0xC2), nullptr);
  std::filesystem::remove_all(examples);
}

}  // namespace
