// The mini BMC model driven over the SMBus host controller as the SMBus block
// protocol has it: its update commands, the CRC-8 check against the bytes it
// received, what its flash keeps and the version it then reports.
#include "mini_bmc.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "hex_fixture.h"
#include "sim_test_support.h"

namespace {

using simtest::Bytes;
using simtest::SmbusDriver;

constexpr uint8_t kMini = 0x84;
constexpr uint8_t kDone = sim::SmbusHost::kStatusInterrupt;
const Bytes kEnter{0x93, 0x06, 0x5A, 0xA5};
const Bytes kExit{0x31, 0x07, 0x00};
const Bytes kAccepted{0x00};
const Bytes kMismatch{0x3C};

class MiniBmcModel : public testing::Test {
 protected:
  void SetUp() override {
    // A folder of its own: tests of this fixture run side by side in other processes.
    std::string pattern = (std::filesystem::temp_directory_path() / "tvx_mini_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  void Build(const std::string& settings = "") {
    // The board that goes away first writes its flash file.
    driver.reset();
    board.reset();
    std::string error;
    board = sim::MakeBoard(
        R"({"smbus": {"devices": [{"type": "miniBmc", "flashFile": "mini-flash.hex")" + settings + "}]}}",
        error, dir.string());
    ASSERT_NE(board, nullptr) << error;
    driver = std::make_unique<SmbusDriver>(*board);
  }

  sim::MiniBmc& Mini() { return *board->SmbusDeviceAs<sim::MiniBmc>(kMini); }

  // Writes one block as four pieces and asks for its check; the status read back.
  Bytes WriteBlock(const Bytes& block, uint8_t crc) {
    for (size_t at = 0; at < block.size(); at += 32) {
      EXPECT_EQ(driver->BlockWrite(kMini, 0x32, Bytes(block.begin() + at, block.begin() + at + 32)) & kDone,
                kDone);
    }
    return Check(crc);
  }

  Bytes Check(uint8_t crc) {
    EXPECT_EQ(driver->BlockWrite(kMini, 0x31, {crc}) & kDone, kDone);
    uint8_t status = 0;
    return driver->BlockRead(kMini, 0xB1, status);
  }

  static Bytes BlockOf(size_t index) {
    Bytes block(128);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(index * 3 + i);
    return block;
  }

  // Enter, `blocks` good blocks, exit.
  void Session(size_t blocks, const std::function<Bytes(size_t)>& blockOf = BlockOf) {
    driver->BlockWrite(kMini, 0x30, kEnter);
    for (size_t b = 0; b < blocks; ++b) {
      const Bytes block = blockOf(b);
      EXPECT_EQ(WriteBlock(block, sim::SmbusPec(block)), Bytes{0x00}) << b;
    }
    driver->BlockWrite(kMini, 0x33, kExit);
  }

  Bytes DeviceId() {
    driver->BlockWrite(kMini, 0x02, {0x18, 0x01});
    uint8_t status = 0;
    return driver->BlockRead(kMini, 0x03, status);
  }

  std::filesystem::path dir;
  std::unique_ptr<sim::VirtualBoard> board;
  std::unique_ptr<SmbusDriver> driver;
};

TEST_F(MiniBmcModel, CrcIsCheckedAgainstWhatArrived) {
  Build();
  driver->BlockWrite(kMini, 0x30, kEnter);
  ASSERT_TRUE(Mini().InUpdateMode());
  const Bytes block = BlockOf(0);
  EXPECT_EQ(WriteBlock(block, static_cast<uint8_t>(sim::SmbusPec(block) ^ 1)), kMismatch);
  EXPECT_EQ(Mini().BlocksReceived(), 0u);
  EXPECT_EQ(WriteBlock(block, sim::SmbusPec(block)), Bytes{0x00});
  // Asked again without new writes: the same block, kept once.
  EXPECT_EQ(Check(sim::SmbusPec(block)), Bytes{0x00});
  EXPECT_EQ(Mini().BlocksReceived(), 1u);
  // Three pieces only: the check fails whatever CRC comes.
  for (size_t at = 0; at < 96; at += 32)
    driver->BlockWrite(kMini, 0x32, Bytes(block.begin() + at, block.begin() + at + 32));
  EXPECT_EQ(Check(sim::SmbusPec(Bytes(block.begin(), block.begin() + 96))), kMismatch);
}

TEST_F(MiniBmcModel, TheLastAnswerAboutABlockSaysWhetherItIsKept) {
  // Block 0 passes, but its status is lost; asked again, the check is
  // rejected. The block is written again and must then be in the image once.
  Build(R"(, "updateFaults": {"crcNoAnswer": 1})");
  driver->BlockWrite(kMini, 0x30, kEnter);
  const Bytes first = BlockOf(0);
  EXPECT_EQ(WriteBlock(first, sim::SmbusPec(first)), Bytes{});
  EXPECT_EQ(Mini().BlocksReceived(), 1u);
  Mini().UpdateFaults().crcRejects = 1;
  EXPECT_EQ(Check(sim::SmbusPec(first)), kMismatch);
  EXPECT_EQ(Mini().BlocksReceived(), 0u);
  EXPECT_EQ(WriteBlock(first, sim::SmbusPec(first)), kAccepted);
  for (size_t b = 1; b < 96; ++b)
    EXPECT_EQ(WriteBlock(BlockOf(b), sim::SmbusPec(BlockOf(b))), kAccepted) << b;
  driver->BlockWrite(kMini, 0x33, kExit);
  EXPECT_EQ(Mini().BlocksReceived(), 96u);
  Bytes image;
  for (size_t b = 0; b < 96; ++b) {
    const Bytes block = BlockOf(b);
    image.insert(image.end(), block.begin(), block.end());
  }
  EXPECT_TRUE(Mini().Store().Read(0, image.size()) == image);
}

TEST_F(MiniBmcModel, UpdateModeNeedsItsCode) {
  Build(R"(, "updateModeCode": "A1 B2")");
  driver->BlockWrite(kMini, 0x30, kEnter);
  EXPECT_FALSE(Mini().InUpdateMode());
  // Not in update mode: no block is kept, so none matches.
  EXPECT_EQ(WriteBlock(BlockOf(0), sim::SmbusPec(BlockOf(0))), kMismatch);
  driver->BlockWrite(kMini, 0x30, {0x93, 0x06, 0xA1, 0xB2});
  EXPECT_TRUE(Mini().InUpdateMode());
  // The code stays out of the trace.
  EXPECT_EQ(Mini().RevealedBlock(0x30, kEnter), 2u);
}

TEST_F(MiniBmcModel, FlashKeepsCompleteImagesOnly) {
  // Neither image, also one block more than a firmware image holds: nothing changes.
  for (const size_t blocks : {10u, 97u, 193u}) {
    Build();
    Session(blocks);
    EXPECT_FALSE(Mini().Store().Dirty()) << blocks;
  }
  Build();
  EXPECT_FALSE(std::filesystem::exists(dir / "mini-flash.hex"));
  Session(96);
  for (size_t b = 0; b < 96; ++b) EXPECT_EQ(Mini().Store().Read(b * 128, 128), BlockOf(b)) << b;
  // A firmware image names its version at 0x0100: the mini BMC now reports it.
  Session(192, [](size_t b) {
    Bytes block = BlockOf(b + 1000);
    if (b == 2) {  // offset 0x0100
      block[0] = 0x04;
      block[1] = 0x15;
    }
    return block;
  });
  const Bytes id = DeviceId();
  ASSERT_GE(id.size(), 7u);
  EXPECT_EQ(id[5], 0x04);
  EXPECT_EQ(id[6], 0x15);
  EXPECT_EQ(Mini().Store().At(0x3000 + 0x100), 0x04);

  // The next board starts from the flash file: both images, and the version in them.
  Build(R"(, "deviceId": {"firmwareMajor": 1, "firmwareMinor": 1})");
  EXPECT_TRUE(std::filesystem::exists(dir / "mini-flash.hex"));
  EXPECT_EQ(Mini().Store().Read(95 * 128, 128), BlockOf(95));
  const Bytes again = DeviceId();
  ASSERT_GE(again.size(), 7u);
  EXPECT_EQ(again[5], 0x04);
  EXPECT_EQ(again[6], 0x15);
}

TEST_F(MiniBmcModel, ImagesAreItsFactoryFlash) {
  // The firmware image alone, version 3.07 at its 0x0100.
  std::ofstream(dir / "firmware.hex") << hexfix::HexBuilder().Data(0x3100, {0x03, 0x07}).End().Text();
  Build(R"(, "images": ["firmware.hex"], "deviceId": {"firmwareMajor": 1, "firmwareMinor": 1})");
  const Bytes id = DeviceId();
  ASSERT_GE(id.size(), 7u);
  EXPECT_EQ(id[5], 0x03);
  EXPECT_EQ(id[6], 0x07);
  // Nothing changed: no flash file.
  Build();
  EXPECT_FALSE(std::filesystem::exists(dir / "mini-flash.hex"));
}

TEST_F(MiniBmcModel, InjectedFaults) {
  const struct {
    const char* fault;
    Bytes status;  // of the first check of a good block
    bool rewrite;  // what the program does next: write the block again, or ask again
  } cases[] = {{"crcRejects", kMismatch, true},
               {"crcNoAnswer", {}, false},
               {"crcStatusUndriven", {0xFF}, false},
               {"dropWrites", kMismatch, true},
               {"corruptWrites", kMismatch, true}};
  for (const auto& c : cases) {
    Build(std::string(R"(, "updateFaults": {")") + c.fault + R"(": 1})");
    driver->BlockWrite(kMini, 0x30, kEnter);
    const Bytes block = BlockOf(0);
    EXPECT_EQ(WriteBlock(block, sim::SmbusPec(block)), c.status) << c.fault;
    EXPECT_EQ(c.rewrite ? WriteBlock(block, sim::SmbusPec(block)) : Check(sim::SmbusPec(block)), Bytes{0x00})
        << c.fault;
    EXPECT_EQ(Mini().BlocksReceived(), 1u) << c.fault;
  }
}

TEST(MiniBmcBoardFile, BadUpdateSettingsNameTheirKey) {
  const struct {
    const char* entry;
    const char* message;
  } cases[] = {
      {R"("updateModeCode": "12")", "bad value for \"smbus.devices[0].updateModeCode\": expected 2 bytes"},
      {R"("updateFaults": {"crcReject": 1})", "unknown key \"smbus.devices[0].updateFaults.crcReject\""},
      {R"("versionOffset": 100000)", "bad value for \"smbus.devices[0].versionOffset\""},
      {R"("images": ["missing.hex"])", "\"smbus.devices[0].images[0]\": cannot read \""},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto board = sim::MakeBoard(
        std::string(R"({"smbus": {"devices": [{"type": "miniBmc", )") + c.entry + "}]}}", error);
    EXPECT_EQ(board, nullptr);
    EXPECT_EQ(error.rfind(c.message, 0), 0u) << error;
  }
}

}  // namespace
