// Whole runs of tolvanex-sim: what the user sees on both streams, the exit
// status and the error log, for every row of the driver's decision table that
// the program carries today.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include "hex_fixture.h"
#include "sim_run.h"
#include "usage_texts.h"

namespace {

using namespace usage_text;

constexpr const char* kKcsBoard = "";  // the simulator's built-in board: a BMC on KCS
constexpr const char* kMiniBoard = R"({"smbus": {"devices": [{"type": "miniBmc", "address": "0x84"}]}})";
constexpr const char* kSmbusOnlyBoard = R"({"smbus": {}})";
constexpr const char* kNoInterfaceBoard = "{}";

const std::string kNotice = "Management controller firmware update utility                           \n";
const std::string kKcsBanner = "Tolvanex Utility\nVersion 3.0.6\t\n" + kNotice;
const std::string kOtherBanner = "Tolvanex Utility\nVersion 3.0.1\n" + kNotice;
const std::string kSaveQuestion =
    "An error occurred.  Would you like to save the errors to a file? [Y,N,ESC]";
const std::string kSuccess = "Successful termination.\n";
const std::string kClearMarker = "\n[clear screen]\n";

std::string ConsoleError(int code, const char* message) {
  char line[128];
  std::snprintf(line, sizeof line, "ERROR %03i: %s\n", code, message);
  return line;
}

// An image with a Boot Block (naming `acronym` at `primary`), an Op Code block
// and a PIA header.
std::string SampleImage(const char* acronym = "BMC", uint8_t primary = 0x20) {
  hexfix::BlockBytes boot = hexfix::BootBlock();
  boot.U32(34, 0).U8(38, 0).Text(34, acronym).U8(39, primary);
  return hexfix::HexBuilder()
      .Data(0x0200, boot.Sealed())
      .Data(0x10400, hexfix::OpBlock().Sealed())
      .Data(0x20000, hexfix::PiaBlock(1).Sealed())
      .End()
      .Text();
}

// The codes of an error log's entries, most recent first, after checking the
// lines every log starts with.
std::vector<int> LoggedCodes(const std::string& log, const std::string& banner) {
  static const std::regex kStamp(
      R"(\*\*\* (Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123]\d \d\d:\d\d:\d\d \d{4} \*\*\*\n)");
  const size_t stampEnd = log.find('\n') + 1;
  EXPECT_TRUE(std::regex_match(log.substr(0, stampEnd), kStamp)) << log;
  EXPECT_EQ(log.substr(stampEnd, banner.size()), banner);
  std::vector<int> codes;
  static const std::regex kEntry(R"(ERROR (\d{3}): [^\n]* \[[a-z_]+ line \d+\]\n)");
  const std::string entries = log.substr(stampEnd + banner.size());
  for (std::sregex_iterator it(entries.begin(), entries.end(), kEntry), end; it != end; ++it) {
    codes.push_back(std::stoi((*it)[1]));
  }
  return codes;
}

class DriverE2e : public testing::Test {
 protected:
  SimResult Run(const std::string& board, std::vector<std::string> arguments, const std::string& keys = "") {
    SimRun run;
    run.board = board;
    run.keys = keys;
    run.arguments = std::move(arguments);
    return workspace_.Run(run);
  }

  SimWorkspace workspace_;
};

// The BMC reached over raw KCS, and through the kernel's IPMI device when a
// kernel driver owns the KCS interface: the runs differ only in the two lines
// that say so.
struct BmcBoard {
  const char* name;
  const char* board;
  const char* notice;  // what the run says first on standard error
};

const BmcBoard kBmcBoards[] = {
    {"RawKcs", kKcsBoard, ""},
    {"KernelDevice", R"({"kcs": {"kernelDriver": true}, "bmc": {}})",
     "tolvanex: I/O ports 0CA2-0CA3 are in use by the kernel driver ipmi_si; treating that interface as "
     "absent (release it with \"rmmod ipmi_si\")\n"
     "tolvanex: reaching the BMC through the kernel's IPMI device /dev/ipmi0\n"},
};

class BmcE2e : public DriverE2e, public testing::WithParamInterface<BmcBoard> {};

TEST_P(BmcE2e, HelpShowsTheBmcScreen) {
  const SimResult result = Run(GetParam().board, {"-help"});
  EXPECT_EQ(result.out, kStar + kKcsBanner + kUsageOptions + kUsageExamples + kStar);
  EXPECT_EQ(result.err, GetParam().notice + kKcsBanner);
  EXPECT_EQ(result.status, 0);
}

TEST_P(BmcE2e, CombinationChecks) {
  const struct {
    std::vector<std::string> arguments;
    std::string message;
  } cases[] = {
      {{"-ni", "-u", "-v"}, "Combination of -upload and -verify is invalid.\n"},
      {{"-ni", "-v", "-noverify"}, "Combination of -verify and -noverify is invalid.\n"},
      {{"-ni", "-noverify"}, "The -noverify option can not be specified without the -upload option.\n"},
      {{"-ni", "-p", "-s"}, "Combination of -primary and -secondary is invalid.\n"},
      {{"-ni", "-efs", "-b"}, ""},
      {{"-ni", "-efs", "-bysegment"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    const SimResult result = Run(GetParam().board, c.arguments);
    EXPECT_EQ(result.out, c.message);
    EXPECT_EQ(result.err, GetParam().notice + kKcsBanner + ConsoleError(1, "Invalid Parameters."));
    EXPECT_EQ(result.status, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Both, BmcE2e, testing::ValuesIn(kBmcBoards),
                         [](const testing::TestParamInfo<BmcBoard>& info) { return info.param.name; });

TEST_F(DriverE2e, HelpShowsTheScreenOfTheDetectedBoard) {
  // The mini BMC screen waits for a key even with output redirected.
  SimResult result = Run(kMiniBoard, {"-help"}, "x");
  EXPECT_EQ(result.out, "\n" + kStar + kMiniOptions + kPause + kClearMarker + kStar + kMiniExamples + kStar);
  EXPECT_EQ(result.err, kOtherBanner + kOtherBanner);
  EXPECT_EQ(result.status, 0);

  result = Run(kSmbusOnlyBoard, {"-dirhsc", "-help"});
  EXPECT_EQ(result.out, kStar + kOtherBanner + kHscOptions + kHscExamples + kStar);
  EXPECT_EQ(result.status, 0);
}

TEST_F(DriverE2e, HelpOnATerminalPausesBeforeTheExamples) {
  SimRun run;
  run.tty = true;
  run.arguments = {"-h"};
  run.keys = "\\e";
  SimResult result = workspace_.Run(run);
  EXPECT_EQ(result.out, kStar + kUsageOptions + kPause);
  EXPECT_EQ(result.status, 0);

  run.keys = " ";
  result = workspace_.Run(run);
  EXPECT_EQ(result.out, kStar + kUsageOptions + kPause + kClearMarker + kStar + kUsageExamples + kStar);
  EXPECT_EQ(result.err, kKcsBanner + kKcsBanner);
}

TEST_F(DriverE2e, WithoutAnyInterfaceEveryRunEndsWith54) {
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{"-help"}, {"-ni", "-i"}, {"-bogus"}, {}}) {
    const SimResult result = Run(kNoInterfaceBoard, arguments);
    EXPECT_EQ(result.status, 54);
    EXPECT_EQ(result.out, "");
    const std::string banner = arguments.size() == 1 && arguments[0] == "-help" ? "" : kOtherBanner;
    const std::string question = arguments.size() == 2 ? "" : kSaveQuestion + "\n";
    EXPECT_EQ(result.err, banner + ConsoleError(54, "Could not detect BMC.") + question);
  }
}

TEST_F(DriverE2e, ABoardWhosePortAccessesCostNoTimeIsRefused) {
  // Such a clock would never reach the deadline of a wait that polls a port.
  const SimResult result = Run(R"({"kcs": {}, "clock": {"portAccessUs": 0}})", {"-ni", "-i"});
  EXPECT_EQ(result.status, 125);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("\"clock.portAccessUs\""), std::string::npos) << result.err;
}

TEST_F(DriverE2e, ErrlogAfterAFaultyArgumentStillLogsBothErrors) {
  const SimResult result = Run(kKcsBoard, {"-bogus", "-errlog=log.txt"});
  EXPECT_EQ(result.err, kKcsBanner + ConsoleError(1, "Invalid Parameters."));
  // The log lists the reported error first; reading it down to the earliest
  // entry makes that entry's code the exit status.
  EXPECT_EQ(LoggedCodes(workspace_.Read("log.txt"), kKcsBanner), (std::vector<int>{1, 17}));
  EXPECT_EQ(result.status, 17);
  EXPECT_NE(workspace_.Read("log.txt").find("ERROR 017: Invalid Argument. [args line "), std::string::npos);
}

TEST_F(DriverE2e, MiniBmcModeChecks) {
  workspace_.Write("mfwu_231.hex", ":00000001FF\n");
  workspace_.Write("m431_231.hex", ":00000001FF\n");
  workspace_.Write("s431_231.hex", ":00000001FF\n");
  const struct {
    std::vector<std::string> arguments;
    std::vector<int> logged;
  } cases[] = {
      {{"-ni", "-v"}, {17}},
      {{"-ni", "-b"}, {17}},
      {{"-ni", "-pv"}, {17}},
      {{"-ni", "-delay=5"}, {17}},
      {{"-ni", "-u", "mfwu_231.hex", "s431_231.hex"}, {1, 57}},
      {{"-ni", "-setdef", "-moxi", "mfwu_231.hex", "m431_231.hex"}, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments[1]);
    std::vector<std::string> arguments = c.arguments;
    arguments.push_back("-errlog=log.txt");
    const SimResult result = Run(kMiniBoard, arguments);
    EXPECT_EQ(LoggedCodes(workspace_.Read("log.txt"), kOtherBanner), c.logged);
    EXPECT_EQ(result.status, c.logged.back());
  }
}

TEST_F(DriverE2e, MiniBmcInteractiveAsksForBothFiles) {
  workspace_.Write("mfwu_231.hex", ":00000001FF\n");
  const SimResult result = Run(kMiniBoard, {}, "mfwu_231.hex\rm431_230.hex\r\\e");
  // Typed names are echoed on standard output; the second file does not
  // exist: error 2, then 1 on top.
  EXPECT_EQ(result.out, "mfwu_231.hexm431_230.hex");
  EXPECT_EQ(result.err, kOtherBanner +
                            "Enter boot block hex file name: \nEnter runtime firmware hex file name: \n" +
                            ConsoleError(1, "Invalid Parameters.") + kSaveQuestion + "\n");
  EXPECT_EQ(result.status, 1);
}

TEST_F(DriverE2e, TransportPreparationRefusals) {
  constexpr const char* kKcsWithoutPciBios = R"({"kcs": {}, "pci": {"biosPresent": false}})";
  constexpr const char* kKcsWithBaselessSmbus = R"({"kcs": {}, "smbus": {"ioBaseRegister": "0x0001"}})";
  const struct {
    const char* board;
    const std::string& banner;
    std::vector<std::string> arguments;
    std::vector<int> logged;
  } cases[] = {
      {kKcsBoard, kKcsBanner, {"-dirhsc", "-ni", "-i"}, {1, 17}},
      {kSmbusOnlyBoard, kOtherBanner, {"-dirhsc", "-ni", "-b"}, {1, 17}},
      {kSmbusOnlyBoard, kOtherBanner, {"-dirhsc", "-ni", "-restartboot"}, {1, 17}},
      {R"({"smbus": {"ioBaseRegister": "0x0001"}})", kOtherBanner, {"-dirhsc", "-ni", "-i"}, {1, 68}},
      {kNoInterfaceBoard, kOtherBanner, {"/DIRHSC", "-ni", "-i"}, {1, 68}},
      // -useKVH3 needs the PCI services and an SMBus host controller with a base.
      {kKcsWithoutPciBios, kKcsBanner, {"-useKVH3", "-ni", "-i"}, {1, 49}},
      {kKcsWithBaselessSmbus, kKcsBanner, {"-useKVH3", "-ni", "-i"}, {1, 68}},
      // 0:31.3 is not an SMBus controller: as if there were no PCI services.
      {R"({"kcs": {}, "smbus": {"classCode": "0x060100"}})", kKcsBanner, {"-useKVH3", "-ni", "-i"}, {1, 49}},
      {R"({"smbus": {"classCode": "0x060100"}})", kOtherBanner, {"-dirhsc", "-ni", "-i"}, {1, 68}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.board);
    std::vector<std::string> arguments = c.arguments;
    arguments.push_back("-errlog=log.txt");
    const SimResult result = Run(c.board, arguments);
    EXPECT_TRUE(result.err.ends_with(ConsoleError(1, "Invalid Parameters."))) << result.err;
    EXPECT_EQ(LoggedCodes(workspace_.Read("log.txt"), c.banner), c.logged);
    EXPECT_EQ(result.status, c.logged.back());
  }
}

TEST_F(DriverE2e, NonInteractiveChecks) {
  workspace_.Write("sample.hex", SampleImage());
  workspace_.Write("efs-only.hex",
                   hexfix::HexBuilder().Data(0x100, hexfix::EfsBlock().Sealed()).End().Text());
  workspace_.Write("broken.hex", ":0000000AF6\n");  // record type 0A
  const struct {
    std::vector<std::string> arguments;
    std::vector<int> logged;
  } cases[] = {
      {{"-ni", "-u"}, {1}},
      {{"-ni", "-b", "-p", "sample.hex"}, {1}},
      {{"-ni", "-u", "-p", "sample.hex"}, {1}},
      {{"-ni", "-u", "-b", "sample.hex"}, {1}},
      {{"-ni", "-moxi", "-v", "sample.hex"}, {1}},
      {{"-ni", "-u", "-b", "-p", "efs-only.hex"}, {15}},
      {{"-ni", "-v", "-op", "-s", "efs-only.hex"}, {16}},
      {{"-ni", "-u", "-b", "-p", "broken.hex"}, {3, 29}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    std::vector<std::string> arguments = c.arguments;
    arguments.push_back("-errlog=log.txt");
    const SimResult result = Run(kKcsBoard, arguments);
    const std::vector<int> logged = LoggedCodes(workspace_.Read("log.txt"), kKcsBanner);
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.front(), c.logged.front());
    EXPECT_EQ(logged.back(), c.logged.back());
    EXPECT_EQ(result.status, c.logged.back());
    EXPECT_EQ(result.err.find(kSaveQuestion), std::string::npos);
  }
}

TEST_F(DriverE2e, InteractiveQuestionsAndEscape) {
  workspace_.Write("sample.hex", SampleImage());
  // No file on the command line: the name is asked for, then the action; ESC
  // abandons the action (18, reported as 1), then the save question.
  SimResult result = Run(kKcsBoard, {}, "sample.hex\rq\\e\\e");
  EXPECT_EQ(result.out, "sample.hex");
  EXPECT_EQ(result.err, kKcsBanner + "Enter a filename to use: \nLoading sample.hex\n" +
                            "Do you want to upload or verify? [U,V,ESC]\n" +
                            ConsoleError(1, "Invalid Parameters.") + kSaveQuestion + "\n");
  EXPECT_EQ(result.status, 1);

  // The areas question comes next when none is named; ESC there is 19.
  result = Run(kKcsBoard, {"-u", "sample.hex", "-errlog=log.txt"}, "\\e");
  EXPECT_EQ(LoggedCodes(workspace_.Read("log.txt"), kKcsBanner), (std::vector<int>{1, 19}));

  // -moxi refuses to verify.
  result = Run(kKcsBoard, {"-moxi", "-v", "sample.hex"}, "n");
  EXPECT_EQ(result.out, "-verify not supported for MOXI update\n");
  EXPECT_EQ(result.status, 1);
}

TEST_F(DriverE2e, HscBootBlockCannotBeUpdated) {
  workspace_.Write("hsc.hex", SampleImage("ABC", 0xC0));
  workspace_.Write("vsc.hex", SampleImage("VSC", 0xC0));
  SimResult result = Run(kKcsBoard, {"-u", "-b", "-p", "hsc.hex", "-errlog=log.txt"});
  EXPECT_EQ(LoggedCodes(workspace_.Read("log.txt"), kKcsBanner), (std::vector<int>{74}));
  EXPECT_EQ(result.status, 74);

  // A "VSC" controller's Boot Block can be written: the update goes ahead (a
  // controller that answers keeps the run short; a silent one is polled without
  // pause until every wait has run out).
  constexpr const char* kVscBoard =
      R"({"kcs": {}, "bmc": {"ipmb": [{"type": "controller", "address": "0xC0", "firmware": {"lastSegment": 3}}]}})";
  result = Run(kVscBoard, {"-u", "-b", "-p", "vsc.hex", "-errlog=log.txt"});
  EXPECT_NE(LoggedCodes(workspace_.Read("log.txt"), kKcsBanner).back(), 74);
}

TEST_F(DriverE2e, SaveQuestion) {
  // Y and an empty name: 20 is recorded and the log goes to Errorlog.txt, the
  // reported error first.
  SimResult result = Run(kKcsBoard, {"-bogus"}, "xy\r");
  EXPECT_EQ(result.err, kKcsBanner + ConsoleError(1, "Invalid Parameters.") + kSaveQuestion + " y\n" +
                            "Enter a filename to use: \n");
  EXPECT_EQ(LoggedCodes(workspace_.Read("Errorlog.txt"), kKcsBanner), (std::vector<int>{1, 20, 17}));
  EXPECT_EQ(result.status, 17);

  // N: no log, the reported error is the exit status.
  result = Run(kKcsBoard, {"-bogus"}, "N");
  EXPECT_EQ(result.err, kKcsBanner + ConsoleError(1, "Invalid Parameters.") + kSaveQuestion + " N\n");
  EXPECT_EQ(result.status, 1);

  // A log that cannot be written.
  result = Run(kKcsBoard, {"-bogus"}, "Yno-such-dir/log.txt\r");
  EXPECT_EQ(result.out, "no-such-dir/log.txtCould not write to error file.\n");
  EXPECT_EQ(result.status, 1);
}

TEST_F(DriverE2e, NoTypedNameWritesALogOverAFileTheRunReads) {
  const std::string image = SampleImage();
  workspace_.Write("g.hex", image);
  const std::string combination = "Combination of -upload and -verify is invalid.\n";

  // The image typed at the question is the command line's log: the log is
  // refused (17) and the image kept.
  SimResult result = Run(kKcsBoard, {"-errlog=g.hex"}, "g.hex\rYlog.txt\r");
  EXPECT_EQ(workspace_.Read("g.hex"), image);
  EXPECT_EQ(LoggedCodes(workspace_.Read("log.txt"), kKcsBanner), (std::vector<int>{1, 17}));
  EXPECT_EQ(result.status, 17);

  // The same for the mini BMC firmware file.
  workspace_.Write("mfwu_231.hex", ":00000001FF\n");
  workspace_.Write("m431_231.hex", ":00000001FF\n");
  result = Run(kMiniBoard, {"-errlog=m431_231.hex", "mfwu_231.hex"}, "m431_231.hex\r");
  EXPECT_EQ(workspace_.Read("m431_231.hex"), ":00000001FF\n");
  EXPECT_EQ(result.status, 1);

  // The image's own name typed at the save question: refused like an empty
  // name, so the log goes to Errorlog.txt.
  result = Run(kKcsBoard, {"-u", "-v", "g.hex"}, "Yg.hex\r");
  EXPECT_EQ(result.out, combination + "g.hex");
  EXPECT_EQ(workspace_.Read("g.hex"), image);
  EXPECT_EQ(LoggedCodes(workspace_.Read("Errorlog.txt"), kKcsBanner), (std::vector<int>{1, 17}));
  EXPECT_EQ(result.status, 17);

  // Keys that end part-way through the name abandon it (20): the file of
  // that name is left alone.
  workspace_.Write("part", "kept");
  result = Run(kKcsBoard, {"-u", "-v", "g.hex"}, "Ypart");
  EXPECT_EQ(workspace_.Read("part"), "kept");
  EXPECT_EQ(LoggedCodes(workspace_.Read("Errorlog.txt"), kKcsBanner), (std::vector<int>{1, 20}));
  EXPECT_EQ(result.status, 20);

  // Not even the default name is written when it is the image.
  workspace_.Write("Errorlog.txt", image);
  result = Run(kKcsBoard, {"-u", "-v", "Errorlog.txt"}, "Y\r");
  EXPECT_EQ(result.out, combination + "Could not write to error file.\n");
  EXPECT_EQ(workspace_.Read("Errorlog.txt"), image);
  EXPECT_EQ(result.status, 1);
}

TEST_F(DriverE2e, LogThatCannotBeWrittenCompletelyIsReported) {
  // The log opens, but writing it fails: reported as a log that cannot be
  // opened, with the console's error as the exit status.
  SimResult result = Run(kKcsBoard, {"-bogus", "-errlog=/dev/full"});
  EXPECT_EQ(result.out, "Could not write to error file.\n");
  EXPECT_EQ(result.status, 1);

  result = Run(kKcsBoard, {"-bogus"}, "Y/dev/full\r");
  EXPECT_EQ(result.out, "/dev/fullCould not write to error file.\n");
  EXPECT_EQ(result.status, 1);

  // After a success, like a log that cannot be opened, it is ignored.
  workspace_.Write("sample.hex", SampleImage());
  result = Run(kKcsBoard, {"-i", "sample.hex", "-errlog=/dev/full"});
  EXPECT_EQ(result.out.find("Could not write"), std::string::npos);
  EXPECT_EQ(result.status, 0);
}

TEST_F(DriverE2e, NamedPipeIsRefusedWithoutWaiting) {
  ASSERT_EQ(mkfifo((workspace_.Dir() / "pipe.hex").c_str(), 0600), 0);
  // As the image on the command line: refused like a missing file.
  SimResult result = Run(kKcsBoard, {"-ni", "-i", "pipe.hex", "-errlog=log.txt"});
  EXPECT_EQ(LoggedCodes(workspace_.Read("log.txt"), kKcsBanner), (std::vector<int>{1, 2}));
  EXPECT_EQ(result.status, 2);

  // As the error log: refused, so there is no log.
  result = Run(kKcsBoard, {"-ni", "-i", "-errlog=pipe.hex"});
  EXPECT_EQ(result.err, kKcsBanner + ConsoleError(1, "Invalid Parameters."));
  EXPECT_EQ(result.status, 1);

  // Typed at the file-name question.
  result = Run(kKcsBoard, {"-errlog=log.txt"}, "pipe.hex\r");
  EXPECT_EQ(LoggedCodes(workspace_.Read("log.txt"), kKcsBanner), (std::vector<int>{1, 2}));
  EXPECT_EQ(result.status, 2);

  // Typed as the log at the save question.
  result = Run(kKcsBoard, {"-bogus"}, "Ypipe.hex\r");
  EXPECT_EQ(result.out, "pipe.hexCould not write to error file.\n");
  EXPECT_EQ(result.status, 1);
}

TEST_F(DriverE2e, SuccessReportAndLog) {
  workspace_.Write("sample.hex", SampleImage());
  SimResult result = Run(kKcsBoard, {"-i", "sample.hex"});
  EXPECT_EQ(result.out, kStar +
                            "Inventory on sample.hex\nBoot Block 1.02\nOp Code    3.04\nPIA        5.06\n" +
                            kStar + kSuccess);
  EXPECT_EQ(result.err, kKcsBanner + "Loading sample.hex\n");
  EXPECT_EQ(result.status, 0);

  result = Run(kKcsBoard, {"-i", "sample.hex", "-errlog=ok.txt"});
  EXPECT_EQ(result.out.find(kSuccess), std::string::npos);
  const std::string log = workspace_.Read("ok.txt");
  EXPECT_TRUE(LoggedCodes(log, kKcsBanner).empty());
  EXPECT_EQ(log.substr(log.size() - kSuccess.size()), kSuccess);

  // An unwritable log after a success is ignored; -i -address=00 without a
  // file does nothing.
  result = Run(kKcsBoard, {"-i", "-address=00"});
  EXPECT_EQ(result.out, kSuccess);
  EXPECT_EQ(result.status, 0);
}

TEST_F(DriverE2e, InventoryListsNoBlockPiecedTogetherFromTwoSegments) {
  // Segment 2 holds the head of a Boot Block at the offsets where segment 1
  // held its tail: flash has no such block, so none is listed.
  const hexfix::Bytes boot = hexfix::BootBlock().Sealed();
  workspace_.Write("pieced.hex", hexfix::HexBuilder()
                                     .Data(0x10200 + 40, hexfix::Bytes(boot.begin() + 40, boot.end()))
                                     .Data(0x10400, hexfix::OpBlock().Sealed())
                                     .Data(0x20200, hexfix::Bytes(boot.begin(), boot.begin() + 40))
                                     .End()
                                     .Text());
  const SimResult result = Run(kKcsBoard, {"-i", "pieced.hex"});
  EXPECT_EQ(result.out, kStar + "Inventory on pieced.hex\nOp Code    3.04\n" + kStar + kSuccess);
  EXPECT_EQ(result.status, 0);
}

TEST_F(DriverE2e, InvalidImageIsReportedAsInvalidHexFile) {
  workspace_.Write("early.hex", ":0100000000FF\n");  // data before any extended linear address
  const SimResult result = Run(kKcsBoard, {"-i", "early.hex", "-errlog=log.txt"});
  EXPECT_EQ(LoggedCodes(workspace_.Read("log.txt"), kKcsBanner), (std::vector<int>{3, 30}));
  EXPECT_EQ(result.status, 30);
}

TEST_F(DriverE2e, MalformedProtocolKeyStopsBeforeAnyTraffic) {
  SimRun run;
  run.env = {"TOLVANEX_TRANSFER_KEY=toolong"};
  run.arguments = {"-ni", "-i", "-errlog=log.txt"};
  const SimResult result = workspace_.Run(run);
  EXPECT_EQ(LoggedCodes(workspace_.Read("log.txt"), kKcsBanner), (std::vector<int>{1, 17}));
  EXPECT_EQ(result.err.find("toolong"), std::string::npos);
  EXPECT_EQ(result.status, 17);
}

}  // namespace
