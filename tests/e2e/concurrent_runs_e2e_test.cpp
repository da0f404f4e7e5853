// Two runs of tolvanex-sim on one board at the same time: the one that came
// second ends at once, names the first and touches nothing, so that the
// update the first is making is the one the board keeps.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "sim_run.h"
#include "terminal_run.h"

namespace {

namespace fs = std::filesystem;

const fs::path kExamples = TOLVANEX_EXAMPLES_DIR;

std::string ReadFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(ConcurrentRunsE2e, TheSecondRunOnABoardIsTurnedAwayWithTheFirstsId) {
  // The demonstration's board and update, in a folder of the test's own.
  SimWorkspace workspace;
  const std::string board = ReadFile(kExamples / "boards/bmc-with-firmware.json");
  const fs::path boardFile = workspace.Write("board.json", board);
  workspace.Write("bmc-firmware.hex", ReadFile(kExamples / "boards/bmc-firmware.hex"));
  workspace.Write("bmc-update.hex", ReadFile(kExamples / "bmc-update.hex"));
  const std::vector<std::string> update = {"-u", "-b", "-op", "-pia", "-primary", "bmc-update.hex"};

  // The first run waits at its question with the BMC in transfer mode.
  std::vector<std::string> words = {"--board", boardFile.string(), "--"};
  words.insert(words.end(), update.begin(), update.end());
  TerminalRun first(words, workspace.Dir().string());
  ASSERT_TRUE(first.Started());
  ASSERT_TRUE(first.Shows("Do you want to continue to upload? [Y,N]"));

  SimRun second;
  second.board = board;
  second.arguments = {"-ni"};
  second.arguments.insert(second.arguments.end(), update.begin(), update.end());
  const auto started = std::chrono::steady_clock::now();
  const SimResult refused = workspace.Run(second);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << "it waited for the first";
  EXPECT_EQ(refused.status, 100);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "tolvanex: another run of tolvanex (process " + std::to_string(first.Pid()) +
                             ") is using the controllers (lock file " +
                             (workspace.Dir() / "bmc-flash.hex.lock").string() +
                             "); ending without touching them\n");
  EXPECT_FALSE(fs::exists(workspace.Dir() / "bmc-flash.hex")) << "the second run wrote the flash file";

  first.Type("y");
  ASSERT_TRUE(first.Shows("Successful termination."));
  EXPECT_EQ(first.Wait(), 0);
  const std::string written = workspace.Read("bmc-flash.hex");
  EXPECT_FALSE(written.empty());

  // The board keeps the first run's update, and the lock went with it.
  SimRun inventory;
  inventory.board = board;
  inventory.arguments = {"-ni", "-i", "-address=20"};
  const SimResult after = workspace.Run(inventory);
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_NE(after.out.find("Boot Block 2.11\nOp Code    3.21\nPIA        5.06\n"), std::string::npos)
      << after.out;
  EXPECT_EQ(workspace.Read("bmc-flash.hex"), written);
}

}  // namespace
