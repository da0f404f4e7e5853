// Whole runs of tolvanex-sim against boards whose controllers hold flash: the
// controller inventory, the system dump and -setdef as a user runs them, and
// the faults of those controllers ending in their documented errors.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "hex_fixture.h"
#include "sim_run.h"

namespace {

const std::string kSuccess = "Successful termination.\n";

// The end of a run's standard error, where its error line stands; the progress
// lines before it can be many.
std::string Tail(const std::string& err) { return err.substr(err.size() > 400 ? err.size() - 400 : 0); }

// A controller's firmware: its blocks at the addresses its own Boot Block names.
std::string Firmware(const char* acronym, uint8_t address, uint16_t bootMajor, uint16_t opMajor,
                     bool withPia) {
  hexfix::BlockBytes boot = hexfix::BootBlock();
  boot.U32(34, 0).U8(38, 0).Text(34, acronym).U8(39, address).U16(60, bootMajor).U16(62, 0x07);
  hexfix::HexBuilder hex;
  hex.Data(0x0200, boot.Sealed()).Data(0x10400, hexfix::OpBlock().U16(40, opMajor).U16(42, 0x15).Sealed());
  if (withPia) hex.Data(0x20000, hexfix::PiaBlock(2).Sealed());
  return hex.End().Text();
}

class FirmwareE2e : public testing::Test {
 protected:
  void SetUp() override {
    workspace_.Write("bmc.hex", Firmware("BMC", 0x20, 1, 3, true));
    workspace_.Write("hsc.hex", Firmware("HSC", 0xC0, 2, 4, false));
  }

  // Runs tolvanex-sim and checks that the run ended within a bounded real time.
  SimResult Run(const std::string& board, std::vector<std::string> arguments) {
    SimRun run;
    run.board = board;
    run.arguments = std::move(arguments);
    const auto start = std::chrono::steady_clock::now();
    SimResult result = workspace_.Run(run);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    return result;
  }

  // A BMC with the firmware of bmc.hex and `faults`, and an HSC behind it.
  static std::string BmcBoard(const std::string& faults = "{}", const std::string& hscFaults = "{}",
                              const std::string& bridge = "{}") {
    return R"({"kcs": {}, "bmc": {"bridge": )" + bridge +
           R"(, "firmware": {"lastSegment": 3, "images": ["bmc.hex"], "faults": )" + faults +
           R"(}, "ipmb": [{"type": "controller", "address": "0xC0", "deviceId": {"auxRevision": []},
              "firmware": {"lastSegment": 1, "images": ["hsc.hex"], "faults": )" +
           hscFaults + "}}]}}";
  }
  static std::string DirectHscBoard(const std::string& faults = "{}") {
    return R"({"smbus": {"devices": [{"type": "hsc", "address": "0xC0", "deviceId": {"auxRevision": []},
              "firmware": {"lastSegment": 1, "images": ["hsc.hex"], "faults": )" +
           faults + "}}]}}";
  }

  SimWorkspace workspace_;
};

const std::string kFrame = std::string(79, '*') + "\n";

TEST_F(FirmwareE2e, BmcInventoryShowsWhatItsFlashHolds) {
  const SimResult result = Run(BmcBoard(), {"-ni", "-i", "-address=20"});
  EXPECT_EQ(result.out, kFrame +
                            "Inventory on address 0x20\nBoot Block 1.07\nOp Code    3.15\nPIA        5.06\n" +
                            kFrame + kSuccess);
  EXPECT_EQ(result.status, 0);
}

TEST_F(FirmwareE2e, HotSwapControllerInventoryBridgedAndDirect) {
  struct Case {
    const char* name;
    std::string board;
    std::vector<std::string> arguments;
  };
  const Case cases[] = {
      {"behind the BMC", BmcBoard(), {"-ni", "-i", "-address=C0"}},
      {"direct", DirectHscBoard(), {"-ni", "-dirhsc", "-i", "-address=C0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SimResult result = Run(c.board, c.arguments);
    EXPECT_EQ(result.out,
              kFrame + "Inventory on address 0xC0\nBoot Block 2.07\nOp Code    4.15\n" + kFrame + kSuccess);
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.err.find("Please wait while exiting firmware transfer mode of controller at c0."),
              std::string::npos);
    // Left running its operational code: the transfer-mode notice would show otherwise.
    EXPECT_EQ(result.out.find("fw transfer mode"), std::string::npos);
  }
}

TEST_F(FirmwareE2e, SystemDumpHasTheLayoutOfTheFileDump) {
  const SimResult system = Run(BmcBoard(), {"-ni", "-devinfo=system.txt"});
  EXPECT_EQ(system.out, kSuccess);
  EXPECT_EQ(system.status, 0);
  const SimResult file = Run(BmcBoard(), {"-ni", "-devinfo=file.txt", "bmc.hex"});
  EXPECT_EQ(file.status, 0);
  EXPECT_FALSE(workspace_.Read("file.txt").empty());
  EXPECT_EQ(workspace_.Read("system.txt"), workspace_.Read("file.txt"));
}

// At the console -setdef restores the settings on its own; without questions
// (-ni) an image file is needed as for any other update, and nothing happens.
TEST_F(FirmwareE2e, SetDefOnItsOwnRestoresTheSettingsOnlyAtTheConsole) {
  const SimResult result = Run(BmcBoard(), {"-setdef"});
  EXPECT_EQ(result.out, kSuccess);
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.err.find("Please wait while restoring non volatile configuration.\n"), std::string::npos);
  EXPECT_NE(result.err.find("\nNon-volatile settings are restored successfully \n"), std::string::npos);

  const SimResult refused = Run(BmcBoard(), {"-ni", "-setdef"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("ERROR 001: Invalid Parameters.\n"), std::string::npos);
  EXPECT_EQ(refused.err.find("restoring"), std::string::npos);
  EXPECT_EQ(refused.out, "");
}

// Each fault of a controller ends its run in the documented error, never in
// "Successful termination.".
TEST_F(FirmwareE2e, FaultsEndInTheirErrors) {
  struct Case {
    const char* name;
    std::string board;
    std::vector<std::string> arguments;
    int status;
    const char* line;
  };
  const Case cases[] = {
      {"never enters",
       BmcBoard(R"({"neverEnter": true})"),
       {"-ni", "-devinfo=out.txt"},
       8,
       "ERROR 008: Could not enter FW transfer mode.\n"},
      {"never leaves",
       BmcBoard("{}", R"({"neverLeave": true})"),
       {"-ni", "-i", "-address=C0"},
       9,
       "ERROR 009: Could not exit FW transfer mode.\n"},
      {"restoration never completes",
       BmcBoard(R"({"restoreNeverCompletes": true})"),
       {"-setdef"},
       73,
       "ERROR 073: Failed to restore non volatile configuration.\n"},
      {"short reads",
       BmcBoard(R"({"shortRead": {"bytes": 1}})"),
       {"-ni", "-devinfo=out.txt"},
       34,
       "ERROR 034: Read error.\n"},
      {"HSC hangs selecting every segment",
       DirectHscBoard(R"({"hangSetSegment": true})"),
       {"-ni", "-dirhsc", "-devinfo=out.txt"},
       34,
       "ERROR 034: Read error.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SimResult result = Run(c.board, c.arguments);
    EXPECT_EQ(result.status, c.status);
    EXPECT_NE(result.err.find(c.line), std::string::npos) << Tail(result.err);
    EXPECT_EQ(result.out.find("Successful termination."), std::string::npos);
  }
}

// Faults the flows ride out: the end of the flash, a stale answer in the BMC's
// queue, one HSC reset in the middle of a segment selection.
TEST_F(FirmwareE2e, FaultsTheFlowsRideOut) {
  struct Case {
    const char* name;
    std::string board;
    std::vector<std::string> arguments;
  };
  const Case cases[] = {
      {"reads refused past segment 1",
       BmcBoard(R"({"readOutOfRange": {"from": "0x20000"}})"),
       {"-ni", "-devinfo=out.txt"}},
      {"stale answers queued", BmcBoard("{}", "{}", R"({"staleAnswers": 3})"), {"-ni", "-i", "-address=C0"}},
      {"one HSC reset",
       DirectHscBoard(R"({"hangSetSegment": {"times": 1}})"),
       {"-ni", "-dirhsc", "-devinfo=out.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SimResult result = Run(c.board, c.arguments);
    EXPECT_EQ(result.status, 0) << Tail(result.err);
    EXPECT_TRUE(result.out.ends_with(kSuccess));
  }
}

}  // namespace
