// Whole runs of tolvanex-sim against a board whose only controller is a mini
// BMC on SMBus, and against a BMC with the thermal poller behind it: the
// inventories, the updates as the next run sees them, and every injected fault
// ending in its error instead of "Successful termination.".
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "flash.h"
#include "hex_fixture.h"
#include "moxi_fixture.h"
#include "sim_run.h"

namespace {

const std::string kFrame = std::string(79, '*') + "\n";
const std::string kSuccess = "Successful termination.\n";
constexpr size_t kBootSize = 0x3000;
constexpr size_t kFirmwareSize = 0x6000;
constexpr size_t kVersionOffset = 0x0100;  // where the mini BMC's firmware keeps its version

std::string ErrorLine(int code) {
  char text[16];
  std::snprintf(text, sizeof text, "ERROR %03i: ", code);
  return text;
}

hexfix::Bytes Pattern(size_t size, uint8_t seed) {
  hexfix::Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed ^ (i * 11) ^ (i >> 9));
  return bytes;
}

std::string MiniBoard(const std::string& extra = "") {
  return R"({"smbus": {"devices": [{"type": "miniBmc", "flashFile": "mini-flash.hex",
             "deviceId": {"firmwareMajor": 2, "firmwareMinor": "0x10"})" +
         extra + "}]}}";
}

std::string PollerBoard(const std::string& extra = "") {
  return R"({"kcs": {}, "bmc": {"poller": {"fwVersion": "0x10", "flashFile": "poller-flash.hex")" + extra +
         "}}}";
}

class MiniPollerE2e : public testing::Test {
 protected:
  void SetUp() override {
    boot = Pattern(kBootSize, 0x21);
    firmware = Pattern(kFirmwareSize, 0x7E);
    firmware[kVersionOffset] = 0x02;
    firmware[kVersionOffset + 1] = 0x31;
    workspace_.Write("mfwu_231.hex", hexfix::HexBuilder().Data(0, boot, 32).End().Text());
    workspace_.Write("m431_231.hex", hexfix::HexBuilder().Data(0, firmware, 32).End().Text());
    poller =
        moxifix::Image(0x2800, moxifix::InfoRecord({.fwVersion = 0x21, .bootLoaderVersion = 0x04}), 0x100);
    workspace_.Write("poller.hex", moxifix::FileText(poller));
  }

  SimResult Run(const std::string& board, std::vector<std::string> arguments, const std::string& keys = "") {
    SimRun run;
    run.board = board;
    run.keys = keys;
    run.arguments = std::move(arguments);
    return workspace_.Run(run);
  }

  // `count` bytes from `address` of the flash file a run left (empty without one).
  hexfix::Bytes FlashFile(const std::string& name, uint32_t address, uint32_t count) const {
    sim::FlashStore flash;
    std::string error;
    if (!flash.LoadHex((workspace_.Dir() / name).string(), error)) return {};
    return flash.Read(address, count);
  }

  // Whether the mini BMC's flash file holds both images, boot block first, and nothing else.
  bool MiniFlashHoldsTheFiles() const {
    hexfix::Bytes expected = boot;
    expected.insert(expected.end(), firmware.begin(), firmware.end());
    expected.resize(sim::FlashStore::kSegmentSize, sim::FlashStore::kErased);
    return FlashFile("mini-flash.hex", 0, sim::FlashStore::kSegmentSize) == expected;
  }

  // The headings and dots; every rewrite of the (even) first block adds a dot.
  std::string MiniProgress(size_t rewrites = 0) const {
    return "\nUpdating boot block from mfwu_231.hex using CRC checking\nUPDATE IN PROGRESS. PLEASE "
           "WAIT...\n" +
           std::string(48 + rewrites, '.') +
           "\nUpdating firmware from m431_231.hex using CRC checking\nUPDATE IN PROGRESS. PLEASE WAIT...\n" +
           std::string(64, '.') + "\n";
  }

  hexfix::Bytes boot;
  hexfix::Bytes firmware;
  hexfix::Bytes poller;
  SimWorkspace workspace_;
};

TEST_F(MiniPollerE2e, MiniBmcUpdateIsSeenByTheNextInventory) {
  const std::string inventory = "\n" + kFrame + "Inventory on address 0x84\nFirmware Version ";
  SimResult result = Run(MiniBoard(), {"-i"});
  EXPECT_EQ(result.out, inventory + "2.10\n" + kFrame + kSuccess);
  EXPECT_EQ(result.status, 0);

  result = Run(MiniBoard(), {"-ni", "-u", "mfwu_231.hex", "m431_231.hex"});
  EXPECT_EQ(result.out, MiniProgress() + kSuccess);
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(MiniFlashHoldsTheFiles());

  result = Run(MiniBoard(), {"-i"});
  EXPECT_EQ(result.out, inventory + "2.31\n" + kFrame + kSuccess);
}

TEST_F(MiniPollerE2e, MiniBmcUpdateAsksForTheFilesInteractively) {
  const SimResult result = Run(MiniBoard(), {}, "mfwu_231.hex\rm431_231.hex\r");
  EXPECT_EQ(result.out, "mfwu_231.hexm431_231.hex" + MiniProgress() + kSuccess);
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(MiniFlashHoldsTheFiles());
}

TEST_F(MiniPollerE2e, MiniBmcFaults) {
  const struct {
    const char* name;
    std::string extra;
    int status;
    size_t rewrites;  // of block 0, on success
  } cases[] = {
      {"CRC rejected three times", R"(, "updateFaults": {"crcRejects": 3})", 0, 3},
      {"CRC never accepted", R"(, "updateFaults": {"crcRejects": -1})", 60, 0},
      {"CRC check unanswered ten times", R"(, "updateFaults": {"crcNoAnswer": 10})", 0, 0},
      {"CRC check never answered", R"(, "updateFaults": {"crcNoAnswer": -1})", 61, 0},
      // Blocks the mini BMC kept whose status bytes nobody drove: asked again,
      // not written again (a block kept twice would lose the whole image).
      {"CRC status undriven now and then", R"(, "updateFaults": {"crcStatusUndriven": 5})", 0, 0},
      // Block 0's first writing loses a piece; the mismatch it gets reads 0xFF twice.
      {"CRC status of a mismatch undriven", R"(, "updateFaults": {"dropWrites": 1, "crcStatusUndriven": 2})",
       0, 1},
      {"CRC status never driven", R"(, "updateFaults": {"crcStatusUndriven": -1})", 61, 0},
      // Both dropped writes fall into block 0's first writing.
      {"writes dropped now and then", R"(, "updateFaults": {"dropWrites": 2})", 0, 1},
      {"every write dropped", R"(, "updateFaults": {"dropWrites": -1})", 60, 0},
      // Four writes spoil block 0's first writing, the fifth its second.
      {"writes corrupted now and then", R"(, "updateFaults": {"corruptWrites": 5})", 0, 2},
      {"every write corrupted", R"(, "updateFaults": {"corruptWrites": -1})", 60, 0},
      {"another update-mode code", R"(, "updateModeCode": "12 34")", 60, 0},
      {"no answer at all", R"(, "busFaults": {"noAck": -1})", 63, 0},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(workspace_.Dir() / "mini-flash.hex");
    const SimResult result = Run(MiniBoard(c.extra), {"-ni", "-u", "mfwu_231.hex", "m431_231.hex"});
    EXPECT_EQ(result.status, c.status) << c.name;
    if (c.status == 0) {
      EXPECT_EQ(result.out, MiniProgress(c.rewrites) + kSuccess) << c.name;
      EXPECT_TRUE(MiniFlashHoldsTheFiles()) << c.name;
    } else {
      EXPECT_EQ(result.out.find("Successful termination."), std::string::npos) << c.name;
      EXPECT_NE(result.err.find(ErrorLine(c.status)), std::string::npos) << c.name << "\n" << result.err;
      EXPECT_FALSE(MiniFlashHoldsTheFiles()) << c.name;
    }
  }
  // Too old a mini BMC is refused before anything is written, unless -nopc.
  const std::string old = R"(, "deviceId": {"firmwareMajor": 2, "firmwareMinor": 9})";
  std::filesystem::remove(workspace_.Dir() / "mini-flash.hex");
  std::string board =
      R"({"smbus": {"devices": [{"type": "miniBmc", "flashFile": "mini-flash.hex")" + old + "}]}}";
  SimResult result = Run(board, {"-ni", "-u", "mfwu_231.hex", "m431_231.hex"});
  EXPECT_EQ(result.status, 63);
  EXPECT_EQ(result.out, "");
  result = Run(board, {"-ni", "-u", "-nopc", "mfwu_231.hex", "m431_231.hex"});
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(MiniFlashHoldsTheFiles());
}

TEST_F(MiniPollerE2e, MiniBmcRunningAnotherVersionAfterTheUpdateFails) {
  // Its firmware keeps the version at 0x0200: after the update it reports the
  // bytes found there, not the 2.31 the image names at 0x0100.
  const SimResult result =
      Run(MiniBoard(R"(, "versionOffset": "0x0200")"), {"-ni", "-u", "mfwu_231.hex", "m431_231.hex"});
  EXPECT_EQ(result.status, 5);
  EXPECT_EQ(result.out, MiniProgress());
  EXPECT_NE(result.err.find("ERROR 005: Update failure."), std::string::npos) << result.err;
}

TEST_F(MiniPollerE2e, PollerInventoriesAndUpdate) {
  SimResult result = Run(PollerBoard(), {"-moxi", "-i"});
  EXPECT_EQ(result.out, kFrame +
                            "MOXI Poller Inventory:\n"
                            "Firmware Version         10\n"
                            "Boot loader              2\n" +
                            kFrame + kSuccess);
  EXPECT_EQ(result.status, 0);

  result = Run(PollerBoard(), {"-moxi", "-i", "poller.hex"});
  EXPECT_EQ(result.out, kFrame +
                            "MOXI Poller Inventory in poller.hex:\n"
                            "Firmware Version         21\n"
                            "Boot loader              4\n" +
                            kFrame + kSuccess);

  result = Run(PollerBoard(), {"-moxi", "-ni", "-u", "poller.hex"});
  EXPECT_EQ(result.out,
            "\nLoading MOXI hex file...\nLoading MOXI from system...\nChecking for file compatibility..."
            "\nUpdating MOXI Firmware...\nWaiting for the Image to be transferred...\n" +
                kSuccess);
  EXPECT_EQ(result.status, 0);
  // The poller holds the image outside the regions the stream leaves out.
  EXPECT_EQ(FlashFile("poller-flash.hex", 0x80, 0x1780 - 0x80),
            hexfix::Bytes(poller.begin() + 0x80, poller.begin() + 0x1780));
  EXPECT_EQ(FlashFile("poller-flash.hex", 0x1FC0, 0x2800 - 0x1FC0),
            hexfix::Bytes(poller.begin() + 0x1FC0, poller.end()));

  result = Run(PollerBoard(), {"-moxi", "-i"});
  EXPECT_EQ(result.out, kFrame +
                            "MOXI Poller Inventory:\n"
                            "Firmware Version         21\n"
                            "Boot loader              4\n" +
                            kFrame + kSuccess);

  // The interactive form of the update, with the file on the command line.
  result = Run(PollerBoard(), {"-moxi", "-u", "poller.hex"});
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.out.find("Waiting for the Image to be transferred...\n" + kSuccess), std::string::npos);
}

TEST_F(MiniPollerE2e, PollerFaults) {
  workspace_.Write("foreign.hex", moxifix::FileText(moxifix::Image(
                                      0x1000, moxifix::InfoRecord({.idByte = 0x40, .idWord = 0x1234}))));
  // Its information record lies where the stream leaves bytes out.
  workspace_.Write("unseen.hex",
                   moxifix::FileText(moxifix::Image(
                       0x2800, moxifix::InfoRecord({.fwVersion = 0x21, .bootLoaderVersion = 4}), 0x10)));
  const struct {
    const char* name;
    std::string extra;
    const char* file;
    int status;
  } cases[] = {
      {"stays busy", R"(, "busyMs": -1)", "poller.hex", 5},
      {"busy a moment", R"(, "busyMs": 2)", "poller.hex", 0},
      {"never finishes", R"(, "completionMs": -1)", "poller.hex", 5},
      {"answers its status short", R"(, "faults": {"statusLength": 8})", "poller.hex", 3},
      {"rejects the checksum", R"(, "faults": {"checksumRejects": 1})", "poller.hex", 5},
      {"changes state late", R"(, "faults": {"stateLagMs": 20000})", "poller.hex", 0},
      {"changes state after the last poll", R"(, "faults": {"stateLagMs": 700000})", "poller.hex", 5},
      // Its status shows an earlier transfer's "finished, good" for five seconds.
      {"an earlier end shown late", R"(, "startsFinished": true, "faults": {"stateLagMs": 5000})",
       "poller.hex", 0},
      {"an earlier end shown late, this checksum rejected",
       R"(, "startsFinished": true, "faults": {"stateLagMs": 5000, "checksumRejects": 1})", "poller.hex", 5},
      {"an earlier end shown for good", R"(, "startsFinished": true, "faults": {"stateLagMs": 700000})",
       "poller.hex", 5},
      {"never runs the file's versions", "", "unseen.hex", 5},
      {"takes no update", R"(, "idByte": "0x40", "idWord": "0xBEEF")", "poller.hex", 5},
      {"file for another poller", "", "foreign.hex", 3},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(workspace_.Dir() / "poller-flash.hex");
    const SimResult result = Run(PollerBoard(c.extra), {"-moxi", "-ni", "-u", c.file});
    EXPECT_EQ(result.status, c.status) << c.name;
    if (c.status == 0) {
      EXPECT_NE(result.out.find(kSuccess), std::string::npos) << c.name;
    } else {
      EXPECT_EQ(result.out.find("Successful termination."), std::string::npos) << c.name;
      EXPECT_NE(result.err.find(ErrorLine(c.status)), std::string::npos) << c.name << "\n" << result.err;
    }
  }
  const SimResult result = Run(PollerBoard(R"(, "faults": {"statusLength": 8})"), {"-moxi", "-i"});
  EXPECT_EQ(result.status, 25);
  EXPECT_EQ(result.out, "\n ERROR:Error reading MOXI Firmware from system\n");
  // Without a poller behind the BMC there is nothing to read either.
  EXPECT_EQ(Run(R"({"kcs": {}, "bmc": {}})", {"-moxi", "-i"}).status, 25);
}

}  // namespace
