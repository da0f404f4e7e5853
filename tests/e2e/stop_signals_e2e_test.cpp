// Signals from outside (Ctrl+C, a terminate request, the session closing,
// SIGQUIT) during whole runs of tolvanex-sim. The board sends each signal to
// its own process at a chosen moment: 1 us after the time a trace of the same
// run without the signal shows for a given request (while the program is
// still busy with it), or while the program waits for a given key.
//
// The area update takes none of them and runs to its end, also when its
// console has gone away; every other run ends the way a failure ends it: the
// controller leaves transfer or update mode, the SMBus host configuration is
// put back, and the run reports error 14.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "flash.h"
#include "hex_fixture.h"
#include "moxi_fixture.h"
#include "sim_run.h"

namespace {

using hexfix::Bytes;

struct NamedSignal {
  const char* name;
  int number;
};
constexpr NamedSignal kSignals[] = {{"INT", SIGINT}, {"TERM", SIGTERM}, {"HUP", SIGHUP}, {"QUIT", SIGQUIT}};

constexpr const char* kStopped = "ERROR 014: User aborted the operation.\n";
constexpr const char* kTraceFile = "trace.txt";

// Requests and events as the trace shows them.
constexpr const char* kWriteData = "ipmi 20 <- netFn 08 lun 0 cmd 01 ";
constexpr const char* kReadData = "ipmi 20 <- netFn 08 lun 0 cmd 02 ";
constexpr const char* kPollerWriteBlock = "ipmi 20 <- netFn 08 lun 0 cmd 06 ";
constexpr const char* kPollerFinish = "ipmi 20 <- netFn 08 lun 0 cmd 07 ";
constexpr const char* kRestoreSettings = "ipmi 20 <- netFn 30 lun 0 cmd 02 ";
constexpr const char* kDetection = "ipmi 20 <- netFn 06 lun 0 cmd 01 ";
constexpr const char* kMiniWrite = "smbus write 84 cmd 32 ";
constexpr const char* kMiniWriteAny = "smbus write 84 ";
constexpr const char* kMiniLeave = "smbus write 84 cmd 33 ";
constexpr const char* kKvh3Read = "smbus i2c read C0 ";
constexpr const char* kHostConfigWrite = "pci 00:1f.3 register 40 <- ";
constexpr const char* kModeChange = "flash controller now in ";
constexpr const char* kTransferMode = "flash controller now in transfer mode";

// The installed firmware and the update: a Boot Block (platform "TESTPLAT")
// and a 2 KiB Op Code area of the BMC.
constexpr uint32_t kBootFirst = 0x00000, kBootLast = 0x00FFF;
constexpr uint32_t kOpFirst = 0x10000, kOpLast = 0x107FF;

Bytes Area(uint32_t first, uint32_t last, uint8_t salt) {
  Bytes bytes(last - first + 1);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>((i * 7) ^ salt);
  return bytes;
}

std::string BmcImage(uint8_t salt, uint16_t opMinor) {
  Bytes boot = Area(kBootFirst, kBootLast, salt);
  Bytes op = Area(kOpFirst, kOpLast, salt);
  const Bytes bootBlock = hexfix::BootBlock().U32(48, kBootLast).Sealed();
  const Bytes opBlock = hexfix::OpBlock().U32(20, kOpFirst).U32(24, kOpLast).U16(42, opMinor).Sealed();
  std::copy(bootBlock.begin(), bootBlock.end(), boot.begin() + 0x100);
  std::copy(opBlock.begin(), opBlock.end(), op.begin());
  return hexfix::HexBuilder().Data(kBootFirst, boot, 32).Data(kOpFirst, op, 32).End().Text();
}

constexpr const char* kBmcBoard =
    R"({"kcs": {}, "bmc": {"firmware": {"lastSegment": 1, "images": ["installed.hex"], "flashFile": "flash.hex"}}})";
constexpr const char* kHscBehindBmcBoard =
    R"({"kcs": {}, "bmc": {"ipmb": [{"type": "controller", "address": "0xC0", "firmware": {"lastSegment": 0}}]}})";
constexpr const char* kMiniBoard =
    R"({"smbus": {"devices": [{"type": "miniBmc", "flashFile": "mini-flash.hex",
        "deviceId": {"firmwareMajor": 2, "firmwareMinor": "0x10"}}]}})";
constexpr const char* kKvh3Board =
    R"({"kcs": {}, "smbus": {"hostConfig": "0x01", "devices": [{"type": "kvh3Responder"}]}})";
constexpr const char* kPollerBoard =
    R"({"kcs": {}, "bmc": {"poller": {"fwVersion": "0x10", "flashFile": "poller-flash.hex"}}})";

// The trace's time stamp ("  12.000345 ...") of the `nth` line holding
// `needle`, in microseconds; 0 when there is none.
uint64_t TimeOf(const std::string& trace, const std::string& needle, int nth) {
  std::istringstream lines(trace);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find(needle) == std::string::npos || --nth != 0) continue;
    std::istringstream stamp(line);
    uint64_t seconds = 0;
    char point = 0;
    std::string micros;
    stamp >> seconds >> point >> micros;
    return seconds * 1000000 + std::stoull(micros);
  }
  return 0;
}

// The trace from the moment the signal arrived.
std::string AfterSignal(const std::string& trace, int signal) {
  const size_t at = trace.find("signal " + std::to_string(signal) + " arrives");
  return at == std::string::npos ? std::string() : trace.substr(at);
}

// The text after the last `needle` up to its line's end.
std::string LastLineRest(const std::string& text, const std::string& needle) {
  const size_t at = text.rfind(needle);
  if (at == std::string::npos) return "(none)";
  const size_t from = at + needle.size();
  return text.substr(from, text.find('\n', from) - from);
}

class StopSignalsE2e : public testing::Test {
 protected:
  void SetUp() override {
    workspace_.Write("installed.hex", BmcImage(0x11, 1));
    workspace_.Write("update.hex", BmcImage(0x77, 2));
    Bytes boot(0x3000, 0x21);
    Bytes firmware(0x6000, 0x7E);
    firmware[0x100] = 0x02;  // the version the mini BMC's firmware keeps at 0x0100: 2.31
    firmware[0x101] = 0x31;
    workspace_.Write("mfwu_231.hex", hexfix::HexBuilder().Data(0, boot, 32).End().Text());
    workspace_.Write("m431_231.hex", hexfix::HexBuilder().Data(0, firmware, 32).End().Text());
    workspace_.Write("poller.hex", moxifix::FileText(moxifix::Image(0x2800, moxifix::InfoRecord({}), 0x100)));
  }

  // Every run starts from the installed firmware, and finds nothing an
  // earlier run wrote.
  void ForgetEarlierRuns() {
    for (const char* name : {"flash.hex", "mini-flash.hex", "poller-flash.hex", "log.txt", kTraceFile})
      std::filesystem::remove(workspace_.Dir() / name);
  }

  // The run with the trace on; `signal` ("TERM@1234", "INT@key1") when given.
  SimResult Traced(SimRun run, const std::string& signal, std::string& trace) {
    ForgetEarlierRuns();
    run.simOptions = {"--trace", kTraceFile};
    if (!signal.empty()) run.simOptions.insert(run.simOptions.end(), {"--signal", signal});
    const SimResult result = workspace_.Run(run);
    trace = workspace_.Read(kTraceFile);
    return result;
  }

  // 1 us after the `nth` line with `needle` when `run` goes undisturbed.
  uint64_t MomentAfter(const SimRun& run, const char* needle, int nth) {
    std::string trace;
    const SimResult undisturbed = Traced(run, "", trace);
    EXPECT_NE(undisturbed.status, -1) << undisturbed.err;
    const uint64_t at = TimeOf(trace, needle, nth);
    EXPECT_NE(at, 0u) << "no line " << nth << " with \"" << needle << "\"";
    return at + 1;
  }

  bool Exists(const char* name) const { return std::filesystem::exists(workspace_.Dir() / name); }

  // The Op Code area of the BMC's flash file as the run left it (with
  // `flashFile`), or of the update's image.
  Bytes OpArea(bool flashFile) const {
    sim::FlashStore flash;
    std::string why;
    const bool loaded = flashFile ? flash.LoadHex((workspace_.Dir() / "installed.hex").string(), why) &&
                                        flash.AttachFile((workspace_.Dir() / "flash.hex").string(), why)
                                  : flash.LoadHex((workspace_.Dir() / "update.hex").string(), why);
    EXPECT_TRUE(loaded) << why;
    return flash.Read(kOpFirst, kOpLast - kOpFirst + 1);
  }

  SimWorkspace workspace_;
};

SimRun AreaUpdate(std::vector<std::string> arguments) {
  SimRun run;
  run.board = kBmcBoard;
  run.arguments = std::move(arguments);
  return run;
}

// The area update takes no signal: it completes, reports success, and the
// flash holds the image; a console that went away only loses the output.
TEST_F(StopSignalsE2e, TheAreaUpdateRunsToItsEndWhateverArrives) {
  const Bytes image = OpArea(false);
  const std::vector<std::string> arguments = {"-ni",      "-upload",    "-op",
                                              "-primary", "update.hex", "-errlog=log.txt"};
  const uint64_t midUpload = MomentAfter(AreaUpdate(arguments), kWriteData, 40);
  struct Case {
    std::string name;
    std::string signal;
    SimRun::Console console;
  };
  std::vector<Case> cases;
  for (const NamedSignal& s : kSignals) {
    cases.push_back({s.name, std::string(s.name) + "@" + std::to_string(midUpload), SimRun::Console::kFiles});
  }
  // An ssh session that closes: the terminal hangs up and SIGHUP arrives.
  cases.push_back({"hung-up terminal", "HUP@" + std::to_string(midUpload), SimRun::Console::kHungUpTerminal});
  cases.push_back({"closed pipe", "TERM@" + std::to_string(midUpload), SimRun::Console::kClosedPipe});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimRun run = AreaUpdate(arguments);
    run.console = c.console;
    std::string trace;
    const SimResult result = Traced(run, c.signal, trace);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(trace.find(" arrives"), std::string::npos) << "the signal never came";
    EXPECT_EQ(OpArea(true), image);
    const std::string log = workspace_.Read("log.txt");
    EXPECT_TRUE(log.ends_with("Successful termination.\n")) << log;
  }
}

TEST_F(StopSignalsE2e, TheAreaUpdatesQuestionIgnoresTheSignalAndTakesTheNextKey) {
  SimRun run = AreaUpdate({"-upload", "-op", "-primary", "update.hex"});
  run.keys = "y";
  std::string trace;
  const SimResult result = Traced(run, "INT@key1", trace);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_FALSE(AfterSignal(trace, SIGINT).empty()) << "the signal never came";
  EXPECT_NE(result.err.find("Do you want to continue to upload? [Y,N] y\n"), std::string::npos) << result.err;
  EXPECT_EQ(OpArea(true), OpArea(false));
}

// What must hold of the hardware once a stopped run has ended.
enum class Leaves {
  kTransferMode,     // the controller was in transfer mode when the signal came and is no longer
  kUpdateMode,       // the mini BMC's last command after the signal is the one that leaves update mode
  kHostConfig,       // the host configuration register is put back to its value of 01
  kNothingStarted,   // no controller entered transfer mode, nothing was written
  kPollerUnfinished  // no block follows the signal and the transfer is never declared finished
};

struct StopCase {
  const char* name;
  SimRun run;
  const char* at;  // the request whose time the signal takes; null: while the first key is awaited
  int nth;
  Leaves leaves;
  std::vector<NamedSignal> signals;
};

SimRun RunOf(const char* board, std::vector<std::string> arguments, const char* keys = "") {
  SimRun run;
  run.board = board;
  run.arguments = std::move(arguments);
  run.keys = keys;
  return run;
}

std::vector<StopCase> StopCases() {
  const std::vector<NamedSignal> all(std::begin(kSignals), std::end(kSignals));
  // The other flows take one signal each, in turn.
  const auto one = [](size_t i) { return std::vector<NamedSignal>{kSignals[i]}; };
  return {
      {"inventory of an HSC in transfer mode", RunOf(kHscBehindBmcBoard, {"-ni", "-i", "-address=C0"}),
       kTransferMode, 1, Leaves::kTransferMode, all},
      {"dump of the BMC's flash", RunOf(kBmcBoard, {"-ni", "-devinfo=dump.txt"}), kReadData, 100,
       Leaves::kTransferMode, all},
      {"mini BMC update", RunOf(kMiniBoard, {"-ni", "-u", "mfwu_231.hex", "m431_231.hex"}), kMiniWrite, 50,
       Leaves::kUpdateMode, all},
      {"-useKVH3 inventory", RunOf(kKvh3Board, {"-useKVH3", "-ni", "-i"}), kKvh3Read, 3, Leaves::kHostConfig,
       all},
      {"segment update", RunOf(kBmcBoard, {"-bysegment", "-upload", "update.hex"}, "yy"), kWriteData, 20,
       Leaves::kTransferMode, one(0)},
      {"poller update", RunOf(kPollerBoard, {"-moxi", "-ni", "-u", "poller.hex"}), kPollerWriteBlock, 20,
       Leaves::kPollerUnfinished, one(1)},
      {"-setdef", RunOf(kBmcBoard, {"-setdef"}), kRestoreSettings, 2, Leaves::kNothingStarted, one(2)},
      {"detection", RunOf(kBmcBoard, {"-ni", "-upload", "-op", "-primary", "update.hex"}), kDetection, 1,
       Leaves::kNothingStarted, one(3)},
      {"a question", RunOf(kBmcBoard, {"-u", "update.hex"}), nullptr, 0, Leaves::kNothingStarted, one(0)},
  };
}

void CheckLeft(Leaves leaves, const std::string& trace, const std::string& after) {
  switch (leaves) {
    case Leaves::kTransferMode:
      EXPECT_EQ(LastLineRest(trace.substr(0, trace.size() - after.size()), kModeChange), "transfer mode");
      EXPECT_EQ(LastLineRest(trace, kModeChange), "operational mode");
      break;
    case Leaves::kUpdateMode:
      EXPECT_NE(after.find(kMiniLeave), std::string::npos);
      EXPECT_EQ(after.rfind(kMiniWriteAny), after.rfind(kMiniLeave));
      break;
    case Leaves::kHostConfig:
      EXPECT_NE(trace.find(std::string(kHostConfigWrite) + "05"), std::string::npos);
      EXPECT_EQ(LastLineRest(after, kHostConfigWrite), "01");
      break;
    case Leaves::kNothingStarted:
      EXPECT_EQ(trace.find(kTransferMode), std::string::npos);
      EXPECT_EQ(trace.find(kWriteData), std::string::npos);
      break;
    case Leaves::kPollerUnfinished:
      EXPECT_NE(trace.find(kPollerWriteBlock), std::string::npos);
      EXPECT_EQ(after.find(kPollerWriteBlock), std::string::npos);
      EXPECT_EQ(trace.find(kPollerFinish), std::string::npos);
      break;
  }
}

// Every other run ends at its next safe point: one numbered error (14), its
// status, and the hardware as the run found it.
TEST_F(StopSignalsE2e, EveryOtherRunEndsAsAfterAFailureAndLeavesTheHardwareAsFound) {
  for (const StopCase& c : StopCases()) {
    SCOPED_TRACE(c.name);
    const std::string when = c.at == nullptr ? "key1" : std::to_string(MomentAfter(c.run, c.at, c.nth));
    for (const NamedSignal& signal : c.signals) {
      SCOPED_TRACE(signal.name);
      std::string trace;
      const SimResult result = Traced(c.run, std::string(signal.name) + "@" + when, trace);
      EXPECT_EQ(result.status, 14) << result.err;
      EXPECT_TRUE(result.err.ends_with(kStopped)) << result.err;
      const std::string after = AfterSignal(trace, signal.number);
      ASSERT_FALSE(after.empty()) << "the signal never came";
      CheckLeft(c.leaves, trace, after);
      // Neither the mini BMC nor the poller took a partial image for a new one.
      EXPECT_FALSE(Exists("mini-flash.hex"));
      EXPECT_FALSE(Exists("poller-flash.hex"));
    }
  }
}

}  // namespace
