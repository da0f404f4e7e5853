// The final report comes after the platform has made the run's device state
// durable: a run that says "Successful termination." (or reports an error)
// has its controllers' flash on disk by then, whichever way the run ends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board_file.h"
#include "captured_run.h"
#include "front/tolvanex.h"
#include "virtual_board.h"

namespace {

constexpr const char* kSynced = "[devices synced]\n";

// A virtual board that says in both output streams when it is told to sync.
class MarkingBoard : public sim::VirtualBoard {
 public:
  void SyncDevices() override {
    std::fputs(kSynced, stdout);
    std::fputs(kSynced, stderr);
    VirtualBoard::SyncDevices();
  }
};

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(FinalReport, ComesAfterTheDevicesAreSynced) {
  const struct {
    const char* name;
    bool kcs;
    std::vector<std::string> words;
    int status;
    bool toStdout;       // where the report line goes
    std::string report;  // its start
  } cases[] = {
      {"success", true, {"-ni", "-i"}, 0, true, "Successful termination."},
      {"an error", true, {"-ni", "-i", "missing.hex"}, 1, false, "ERROR 001:"},
      {"no controller found", false, {"-ni", "-i"}, 54, false, "ERROR 054:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MarkingBoard board;
    if (c.kcs) board.AddKcs();
    std::vector<std::string> words = c.words;
    words.insert(words.begin(), "tolvanex");
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    int status = -1;
    sim::BoardInstallation installed(board);
    const CapturedRun run =
        RunCaptured([&] { status = TolvanexMain(static_cast<int>(words.size()), argv.data()); });
    EXPECT_EQ(status, c.status) << run.err;
    const std::string& stream = c.toStdout ? run.out : run.err;
    EXPECT_EQ(Count(stream, kSynced), 1u) << stream;
    const size_t report = stream.find(c.report);
    ASSERT_NE(report, std::string::npos) << stream;
    EXPECT_LT(stream.find(kSynced), report) << stream;
  }
}

}  // namespace
