// The inventory of an image file: the frame, the version lines of the blocks
// the file holds in their fixed order, and the errors of a file that fails.
#include "update/inventory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "captured_run.h"
#include "core/errors.h"
#include "front/process_state.h"
#include "hex_fixture.h"
#include "transport/shared_state.h"
#include "xfer_fakes.h"

namespace {

using hexfix::HexBuilder;
using hexfix::TempFile;

// The frame line, 79 asterisks and a newline, that opens every inventory printout and closes every
// one that completes.
constexpr const char* kFrame =
    "*******************************************************************************\n";

// Runs InventoryFile with its standard output, error output and recorded error codes captured, so
// each test can compare all three.
CapturedRun RunInventory(const std::string& fileName) {
  return RunCaptured([&] { InventoryFile(fileName); });
}

TEST(InventoryFile, PrintsEveryBlockInFixedOrder) {
  // Blocks stored in the file in another order than they are printed; versions
  // that show the hexadecimal conversions and the two-digit minor.
  const std::string text = HexBuilder()
                               .Data(0x0000, hexfix::EfsBlock().U16(80, 0x1F).U16(82, 0x2).Sealed())
                               .Data(0x0100, hexfix::PiaBlock(3).U8(18, 0x0C).U8(19, 0xAB).Sealed())
                               .Data(0x0200, hexfix::OpBlock().U16(40, 0x10).U16(42, 0x00).Sealed())
                               .Data(0x0300, hexfix::BootBlock().U16(60, 0x2).U16(62, 0x5).Sealed())
                               .End()
                               .Text();
  TempFile file(text);
  const CapturedRun shown = RunInventory(file.path());
  EXPECT_EQ(shown.err, "Loading " + file.path() + "\n");
  // The file stores EFS, PIA, Op Code and Boot Block in that order, but they print as Boot, Op
  // Code, PIA, EFS. Majors print without a leading zero and minors always with two hex digits: PIA
  // bytes 0x0C and 0xAB give C.AB, and EFS 0x1F and 0x2 give 1F.02.
  EXPECT_EQ(shown.out, std::string(kFrame) + "Inventory on " + file.path() +
                           "\n"
                           "Boot Block 2.05\n"
                           "Op Code    10.00\n"
                           "PIA        C.AB\n"
                           "EFS\t    1F.02\n" +
                           kFrame);
  EXPECT_TRUE(shown.errors.empty());
}

TEST(InventoryFile, ImageWithOnlyAnOpCodeBlock) {
  // The block is left at the fixture's default version, and the other blocks are absent, so their
  // lines are simply not printed.
  TempFile file(HexBuilder().Data(0x0000, hexfix::OpBlock().Sealed()).End().Text());
  EXPECT_EQ(RunInventory(file.path()).out,
            std::string(kFrame) + "Inventory on " + file.path() + "\nOp Code    3.04\n" + kFrame);
}

TEST(InventoryFile, LoaderErrorsEndAsInvalidHexFile) {
  const struct {
    const char* what;
    std::string text;
    std::vector<int> errors;
  } cases[] = {
      {"data before the extended linear address", HexBuilder().Record(0x00, 0, {1, 2}).End().Text(), {3, 30}},
      {"no end record", HexBuilder().Data(0, hexfix::OpBlock().Sealed()).Text(), {3, 3}},
  };
  // Every loader failure records the same first code, 3, followed by the loader's own code, and
  // prints nothing to standard output.
  for (const auto& c : cases) {
    TempFile file(c.text);
    const CapturedRun shown = RunInventory(file.path());
    EXPECT_EQ(shown.out, "") << c.what;
    EXPECT_EQ(shown.errors, c.errors) << c.what;
  }
  const CapturedRun missing = RunInventory("/nonexistent/dir/image.hex");
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.errors, (std::vector<int>{3, 2}));
}

TEST(InventoryFile, DoesNothingWhileAnErrorIsPending) {
  TempFile file(HexBuilder().Data(0x0000, hexfix::OpBlock().Sealed()).End().Text());
  // An error already recorded makes InventoryFile return at once: it prints nothing and adds no
  // code of its own.
  RECORD_ERROR(17);
  const CapturedRun shown = RunInventory(file.path());
  EXPECT_EQ(shown.out, "");
  EXPECT_EQ(shown.err, "");
  EXPECT_EQ(shown.errors, std::vector<int>{17});
}

// A controller asked for its versions: a hot-swap controller behind the BMC at
// 0xC0 (Op Code while it runs, Boot Block in transfer mode), or the BMC itself.
class InventoryControllerTest : public testing::Test {
 protected:
  static constexpr uint8_t kHsc = 0xC0;

  void SetUp() override {
    // The installation is built from *board, so it is dropped before the board it was built from
    // is replaced; this matters when a test calls SetUp again.
    installed.reset();
    board = fakes::MakeBoard(R"({"kcs": {}})");
    installed = std::make_unique<sim::BoardInstallation>(*board);
    // Shared transport state selects KCS to match the only interface in the board description.
    activeInterface = InterfaceKcs;
    // The returned reference is to the ScriptedController just added, so the downcast matches its
    // real type.
    hsc = static_cast<fakes::ScriptedController*>(&board->Bmc()->AddIpmbController(
        std::make_unique<fakes::ScriptedController>(board->Context(), kHsc)));
  }
  CapturedRun Inventory(uint8_t address, bool noExit = false) {
    return RunCaptured([&] { InventoryController(address, noExit); });
  }

  std::unique_ptr<sim::VirtualBoard> board;
  std::unique_ptr<sim::BoardInstallation> installed;
  fakes::ScriptedController* hsc = nullptr;
};

TEST_F(InventoryControllerTest, HotSwapControllerGivesBothVersionsAndRunsAgainAfterwards) {
  for (const bool startsInTransferMode : {false, true}) {
    SCOPED_TRACE(startsInTransferMode ? "found in transfer mode" : "running");
    // The fixture already ran SetUp once, so each pass clears process state and rebuilds the
    // board. Each mode then starts with no pending error and a fresh controller.
    ResetProcessState();
    SetUp();
    hsc->SetTransferMode(startsInTransferMode);
    const CapturedRun run = Inventory(kHsc);
    EXPECT_TRUE(run.errors.empty());
    EXPECT_EQ(run.out, std::string(kFrame) + "Inventory on address 0xC0\n" +
                           (startsInTransferMode ? "The device is in fw transfer mode.\n" : "") +
                           "Boot Block 1.07\n"
                           "Op Code    2.15\n" +
                           kFrame);
    // In both modes the controller is taken out of transfer mode once its Op Code version has been
    // read.
    EXPECT_FALSE(hsc->InTransferMode());
  }
}

TEST_F(InventoryControllerTest, NoExitLeavesTheControllerInTransferModeWithItsBootVersionOnly) {
  hsc->SetTransferMode(true);
  const CapturedRun run = Inventory(kHsc, true);
  EXPECT_TRUE(run.errors.empty());
  EXPECT_EQ(run.out, std::string(kFrame) +
                         "Inventory on address 0xC0\n"
                         "The device is in fw transfer mode.\n"
                         "Boot Block 1.07\n" +
                         kFrame);
  EXPECT_TRUE(hsc->InTransferMode());
  // With noExit set, no firmware exit command reaches the controller.
  EXPECT_TRUE(hsc->Calls(fakes::kNetFnFirmware, fakes::kExit).empty());
}

// Nothing is attached at 0xC4: the run stops after the failure line without a closing frame and
// records no error.
TEST_F(InventoryControllerTest, NobodyAtTheAddressIsNoError) {
  const CapturedRun run = Inventory(0xC4);
  EXPECT_TRUE(run.errors.empty());
  EXPECT_EQ(run.out, std::string(kFrame) +
                         "Waiting for response from device at c4...\n"
                         "Could not communicate with device at address 0xC4\n");
}

TEST_F(InventoryControllerTest, BmcPrintsOnlyTheVersionsItsAnswerCarries) {
  struct Case {
    const char* name;
    int answerLength;
    const char* lines;
  };
  const Case cases[] = {
      {"auxiliary revision bytes", -1, "Boot Block 1.05\nOp Code    3.21\nPIA        2.07\n"},
      {"eleven data bytes", 3 + 11, "Op Code    3.21\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetProcessState();
    SetUp();
    sim::BmcController& bmc = *board->Bmc();
    bmc.Identity().firmwareMajor = 0x03;
    bmc.Identity().firmwareMinor = 0x21;
    bmc.Identity().auxRevision = {0x01, 0x05, 0x02, 0x07};
    // With the answer's own length, the auxiliary bytes 01 05 02 07 add Boot Block 1.05 and PIA
    // 2.07. Cut to 3 + 11 bytes, the answer lacks them, and only Op Code 3.21, from the major and
    // minor, is printed.
    bmc.Faults().answerLength = c.answerLength;
    const CapturedRun run = Inventory(0x20);
    EXPECT_TRUE(run.errors.empty());
    EXPECT_EQ(run.out, std::string(kFrame) + "Inventory on address 0x20\n" + c.lines + kFrame);
    // Empty error output shows that no transfer-mode switch messages were printed for the BMC.
    EXPECT_EQ(run.err, "") << "the BMC is never switched";
  }
}

}  // namespace
