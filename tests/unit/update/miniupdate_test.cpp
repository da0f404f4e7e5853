// The mini BMC update and inventory against the virtual board's mini BMC (what
// ends up in its flash, the progress it prints, the version floor) and against
// a scripted device (the CRC retry and give-up counts).
#include "update/miniupdate.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "board_file.h"
#include "captured_run.h"
#include "front/args.h"
#include "hex_fixture.h"
#include "image/hexfile.h"
#include "mini_bmc.h"
#include "scripted_mini.h"
#include "transport/hwaccess.h"
#include "transport/ipmi.h"
#include "transport/shared_state.h"
#include "update/inventory.h"
#include "virtual_board.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kMini = 0x84;
constexpr int kMismatch = 0x3C;  // the CRC status of a block that did not arrive whole
constexpr size_t kBootBlocks = kMiniBootBlockSize / kMiniBlockSize;
constexpr size_t kFirmwareBlocks = kMiniFirmwareSize / kMiniBlockSize;

Bytes Pattern(size_t size, uint8_t seed) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return bytes;
}

std::string HexOf(const Bytes& bytes) { return hexfix::HexBuilder().Data(0, bytes, 32).End().Text(); }

std::string Progress(const std::string& boot, const std::string& fw) {
  return "\nUpdating boot block from " + boot + " using CRC checking\nUPDATE IN PROGRESS. PLEASE WAIT...\n" +
         std::string(48, '.') + "\nUpdating firmware from " + fw +
         " using CRC checking\nUPDATE IN PROGRESS. PLEASE WAIT...\n" + std::string(64, '.') + "\n";
}

class MiniUpdate : public testing::Test, protected MiniBoard {
 protected:
  void SetUp() override {
    boot = Pattern(kMiniBootBlockSize, 0x11);
    firmware = Pattern(kMiniFirmwareSize, 0x5C);
    firmware[sim::MiniBmc::kDefaultVersionOffset] = 0x03;
    firmware[sim::MiniBmc::kDefaultVersionOffset + 1] = 0x07;
    bootFile = std::make_unique<hexfix::TempFile>(HexOf(boot));
    firmwareFile = std::make_unique<hexfix::TempFile>(HexOf(firmware));
    args.address = kMini;
    args.hexFile = bootFile->path();
    args.fwHexFile = firmwareFile->path();
  }

  // A board with the mini BMC model; `miniSettings` continues its entry.
  void UseBoard(const std::string& miniSettings) {
    Install(R"({"smbus": {"devices": [{"type": "miniBmc")" + miniSettings + "}]}}");
  }

  // A board whose device at 0x84 answers from a script.
  ScriptedMini& UseScriptedBoard() {
    Install(R"({"smbus": {}})");
    return static_cast<ScriptedMini&>(board->Smbus()->AddSlave(std::make_unique<ScriptedMini>()));
  }

  sim::MiniBmc& Mini() { return *board->SmbusDeviceAs<sim::MiniBmc>(kMini); }

  // The boot block image loaded as the update loads it.
  std::unique_ptr<CMiniHexImage> BootImage() {
    auto image = std::make_unique<CMiniHexImage>(bootFile->c_str());
    image->Init();
    image->Load();
    return image;
  }

  Bytes boot;
  Bytes firmware;
  std::unique_ptr<hexfix::TempFile> bootFile;
  std::unique_ptr<hexfix::TempFile> firmwareFile;
  CArgs args;
};

TEST_F(MiniUpdate, WritesBothImagesWithTheirHeadingsAndDots) {
  UseBoard(R"(, "deviceId": {"firmwareMajor": 2, "firmwareMinor": "0x10"})");
  int rc = -1;
  const CapturedRun run =
      RunCaptured([&] { rc = UpdateMiniBmc(args.address, args.hexFile, args.fwHexFile, args.noPc); });
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(run.errors.empty());
  EXPECT_EQ(run.out, Progress(args.hexFile, args.fwHexFile));
  const Bytes& flash = Mini().Flash();
  EXPECT_TRUE(std::equal(boot.begin(), boot.end(), flash.begin()));
  EXPECT_TRUE(std::equal(firmware.begin(), firmware.end(), flash.begin() + kMiniBootBlockSize));
  EXPECT_FALSE(Mini().InUpdateMode());
  // The new firmware runs and reports its own version.
  EXPECT_EQ(Mini().Controller().Identity().firmwareMajor, 3);
  EXPECT_EQ(Mini().Controller().Identity().firmwareMinor, 7);
}

TEST_F(MiniUpdate, VersionFloorIs2Point10UnlessNoPc) {
  const struct {
    uint8_t major;
    uint8_t minor;
    bool noPc;
    int result;
  } cases[] = {
      {2, 0x09, false, kErrMiniBmcTooOld},
      {1, 0x99, false, kErrMiniBmcTooOld},
      {2, 0x10, false, 0},
      {3, 0x00, false, 0},
      {1, 0x00, true, 0},
  };
  for (const auto& c : cases) {
    UseBoard(R"(, "deviceId": {"firmwareMajor": )" + std::to_string(c.major) + R"(, "firmwareMinor": )" +
             std::to_string(c.minor) + "}");
    args.noPc = c.noPc;
    int rc = -1;
    const CapturedRun run =
        RunCaptured([&] { rc = UpdateMiniBmc(args.address, args.hexFile, args.fwHexFile, args.noPc); });
    EXPECT_EQ(rc, c.result) << int(c.major) << "." << int(c.minor);
    EXPECT_EQ(run.errors, c.result == 0 ? std::vector<int>{} : std::vector<int>{c.result});
    // Refused: nothing but the version request reached the mini BMC. Updated:
    // the version is read back once more at the end.
    EXPECT_EQ(Mini().WritesReceived(), c.result == 0 ? (kBootBlocks + kFirmwareBlocks) * 4 : 0u);
    EXPECT_EQ(Mini().Controller().RequestCount(), (c.noPc ? 0u : 1u) + (c.result == 0 ? 1u : 0u));
  }
}

TEST_F(MiniUpdate, UnansweredVersionRequestIsRefusedToo) {
  UseBoard(R"(, "faults": {"silentRequests": -1})");
  const CapturedRun run =
      RunCaptured([&] { UpdateMiniBmc(args.address, args.hexFile, args.fwHexFile, args.noPc); });
  EXPECT_EQ(run.errors, (std::vector<int>{kErrMiniBmcTooOld, kErrGetVersion}));
}

TEST_F(MiniUpdate, MismatchesRewriteTheBlockAndResetOnceItPasses) {
  ScriptedMini& mini = UseScriptedBoard();
  // Block 0 and block 1 each pass on their 502nd write: 501 mismatches in a
  // row are still taken, as the count starts again after every pass.
  mini.script.assign(501, kMismatch);
  mini.script.push_back(0);
  mini.script.insert(mini.script.end(), 501, kMismatch);
  const auto image = BootImage();
  int rc = -1;
  const CapturedRun run = RunCaptured([&] { rc = WriteMiniImage(*image, kMiniBootBlock, kMini); });
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(run.errors.empty());
  EXPECT_EQ(mini.Count(0x31), kBootBlocks + 2 * 501);
  EXPECT_EQ(mini.Count(0x32), 4 * (kBootBlocks + 2 * 501));
  // Block 0 prints its dot at every write; block 1 prints none.
  EXPECT_EQ(run.out, std::string(48 + 501, '.'));
}

TEST_F(MiniUpdate, TheFiveHundredSecondMismatchGivesUp) {
  ScriptedMini& mini = UseScriptedBoard();
  mini.script.assign(502, kMismatch);
  const auto image = BootImage();
  int rc = -1;
  const CapturedRun run = RunCaptured([&] { rc = WriteMiniImage(*image, kMiniBootBlock, kMini); });
  EXPECT_NE(rc, 0);
  EXPECT_EQ(run.errors, std::vector<int>{kErrCrcRetries});
  EXPECT_EQ(mini.Count(0x32), 4u * 502);
  EXPECT_EQ(mini.Count(0x31), 502u);
}

TEST_F(MiniUpdate, ChecksWithoutAVerdictAreAskedAgainUpToFiveHundredTimes) {
  // No status at all, a status byte nobody drives (it reads 0xFF) and a byte
  // that is neither verdict: none of them says the block must be written again.
  const struct {
    int status;
    int unanswered;
    std::vector<int> errors;
  } cases[] = {
      {ScriptedMini::kNoAnswer, 499, {}},
      {ScriptedMini::kNoAnswer, 500, {kErrCrcFailure, kErrGetMode}},
      {0xFF, 499, {}},
      {0xFF, 500, {kErrCrcFailure, kErrGetMode}},
      {0x01, 7, {}},
  };
  for (const auto& c : cases) {
    ScriptedMini& mini = UseScriptedBoard();
    mini.script.assign(static_cast<size_t>(c.unanswered), c.status);
    const auto image = BootImage();
    const uint64_t start = board->NowUs();
    const CapturedRun run = RunCaptured([&] { WriteMiniImage(*image, kMiniFirmware, kMini); });
    EXPECT_EQ(run.errors, c.errors) << c.status << " x" << c.unanswered;
    // The block is written once and asked again without being written again.
    const size_t blocks = c.errors.empty() ? kFirmwareBlocks : 1;
    EXPECT_EQ(mini.Count(0x32), 4 * blocks) << c.status << " x" << c.unanswered;
    EXPECT_EQ(mini.Count(0x31), blocks - 1 + std::min(c.unanswered + 1, 500));
    EXPECT_GE(board->NowUs() - start, uint64_t{kMiniCheckRetryPauseMs} * 1000 * std::min(c.unanswered, 500));
  }
}

TEST_F(MiniUpdate, FailureInsideTheBlockLoopLeavesUpdateMode) {
  UseBoard(
      R"(, "deviceId": {"firmwareMajor": 2, "firmwareMinor": "0x10"}, "updateFaults": {"crcRejects": -1})");
  const CapturedRun run =
      RunCaptured([&] { UpdateMiniBmc(args.address, args.hexFile, args.fwHexFile, args.noPc); });
  EXPECT_EQ(run.errors, std::vector<int>{kErrCrcRetries});
  EXPECT_TRUE(Mini().InUpdateMode());  // no exit is sent after a failed write
  EXPECT_EQ(Mini().CrcChecks(), 502u);
  EXPECT_TRUE(std::all_of(Mini().Flash().begin(), Mini().Flash().end(), [](uint8_t b) { return b == 0xFF; }));
}

TEST_F(MiniUpdate, DroppedOrCorruptedWritesFailTheCheckAndAreWrittenAgain) {
  for (const char* fault : {"dropWrites", "corruptWrites"}) {
    UseBoard(
        std::string(R"(, "deviceId": {"firmwareMajor": 2, "firmwareMinor": "0x10"}, "updateFaults": {")") +
        fault + R"(": 3})");
    int rc = -1;
    RunCaptured([&] { rc = UpdateMiniBmc(args.address, args.hexFile, args.fwHexFile, args.noPc); });
    EXPECT_EQ(rc, 0) << fault;
    // The three spoilt writes all fall into block 0, which is written once more.
    EXPECT_EQ(Mini().CrcChecks(), kBootBlocks + kFirmwareBlocks + 1) << fault;
    const Bytes& flash = Mini().Flash();
    EXPECT_TRUE(std::equal(boot.begin(), boot.end(), flash.begin())) << fault;
    EXPECT_TRUE(std::equal(firmware.begin(), firmware.end(), flash.begin() + kMiniBootBlockSize)) << fault;
  }
}

TEST_F(MiniUpdate, UndrivenStatusesLeaveEveryBlockWrittenOnce) {
  // The mini BMC kept each of these blocks; their status bytes read 0xFF.
  for (const int undriven : {1, 7, 300}) {
    UseBoard(
        R"(, "deviceId": {"firmwareMajor": 2, "firmwareMinor": "0x10"}, "updateFaults": {"crcStatusUndriven": )" +
        std::to_string(undriven) + "}");
    int rc = -1;
    const CapturedRun run =
        RunCaptured([&] { rc = UpdateMiniBmc(args.address, args.hexFile, args.fwHexFile, args.noPc); });
    EXPECT_EQ(rc, 0) << undriven;
    EXPECT_TRUE(run.errors.empty()) << undriven;
    EXPECT_EQ(Mini().WritesReceived(), (kBootBlocks + kFirmwareBlocks) * 4) << undriven;
    EXPECT_EQ(Mini().CrcChecks(), kBootBlocks + kFirmwareBlocks + static_cast<size_t>(undriven)) << undriven;
    const Bytes& flash = Mini().Flash();
    EXPECT_TRUE(std::equal(boot.begin(), boot.end(), flash.begin())) << undriven;
    EXPECT_TRUE(std::equal(firmware.begin(), firmware.end(), flash.begin() + kMiniBootBlockSize)) << undriven;
  }
}

TEST_F(MiniUpdate, SuccessOnlyWhenTheMiniBmcRunsTheImagesVersion) {
  const struct {
    const char* name;
    std::string settings;
    bool noPc;
    std::vector<int> errors;
  } cases[] = {
      {"runs 3.07", "", false, {}},
      // Its firmware keeps the version elsewhere: it reports the bytes it finds there.
      {"reports another version", R"(, "versionOffset": "0x0200")", false, {kErrUpdateFailure}},
      // With -nopc the read-back is the only version request.
      {"does not answer the read-back",
       R"(, "faults": {"silentRequests": -1})",
       true,
       {kErrUpdateFailure, kErrGetVersion}},
  };
  for (const auto& c : cases) {
    UseBoard(R"(, "deviceId": {"firmwareMajor": 2, "firmwareMinor": "0x10"})" + c.settings);
    args.noPc = c.noPc;
    int rc = -1;
    const CapturedRun run =
        RunCaptured([&] { rc = UpdateMiniBmc(args.address, args.hexFile, args.fwHexFile, args.noPc); });
    EXPECT_EQ(rc, c.errors.empty() ? 0 : kErrUpdateFailure) << c.name;
    EXPECT_EQ(run.errors, c.errors) << c.name;
    // Both images went out whole either way.
    EXPECT_EQ(run.out, Progress(args.hexFile, args.fwHexFile)) << c.name;
  }
}

TEST_F(MiniUpdate, MissingFirmwareFileAfterTheBootBlock) {
  UseBoard(R"(, "deviceId": {"firmwareMajor": 2, "firmwareMinor": "0x10"})");
  args.fwHexFile = args.hexFile + ".missing";
  const CapturedRun run = RunCaptured(
      [&] { EXPECT_NE(UpdateMiniBmc(args.address, args.hexFile, args.fwHexFile, args.noPc), 0); });
  EXPECT_EQ(run.errors, (std::vector<int>{kErrInvalidHexFile, kErrHexFileNotFound}));
  const Bytes& flash = Mini().Flash();
  EXPECT_TRUE(std::equal(boot.begin(), boot.end(), flash.begin()));
  EXPECT_TRUE(
      std::all_of(flash.begin() + kMiniBootBlockSize, flash.end(), [](uint8_t b) { return b == 0xFF; }));
  EXPECT_FALSE(Mini().InUpdateMode());
}

TEST_F(MiniUpdate, InventoryPrintsTheMinorWithoutALeadingZero) {
  const struct {
    uint8_t minor;
    const char* line;
  } cases[] = {
      {0x05, "Firmware Version 2.5\n"}, {0x10, "Firmware Version 2.10\n"}, {0xAB, "Firmware Version 2.AB\n"}};
  const std::string frame(79, '*');
  for (const auto& c : cases) {
    UseBoard(R"(, "deviceId": {"firmwareMajor": 2, "firmwareMinor": )" + std::to_string(c.minor) + "}");
    const CapturedRun run = RunCaptured([&] { InventoryMiniBmc(args.address); });
    EXPECT_EQ(run.out, "\n" + frame + "\nInventory on address 0x84\n" + c.line + frame + "\n");
    EXPECT_TRUE(run.errors.empty());
  }
  UseBoard(R"(, "faults": {"silentRequests": -1})");
  const CapturedRun run = RunCaptured([&] { InventoryMiniBmc(args.address); });
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.errors, std::vector<int>{kErrGetVersion});
}

}  // namespace
