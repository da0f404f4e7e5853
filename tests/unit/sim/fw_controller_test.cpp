// The firmware-transfer and OEM commands of a controller with flash, driven
// from the host side: raw requests over KCS, through the BMC's IPMB bridge,
// and directly on the SMBus with the HSC protocol. Expected bytes are those of
// the command tables, not of the program's driver.
#include "fw_controller.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "direct_hsc.h"
#include "hex_fixture.h"
#include "sim_test_support.h"

namespace {

using simtest::Bytes;
using simtest::KcsHost;

// The NetFn sits in the upper six bits and the LUN in the lower two, so NetFn 08h becomes 0x20. An
// answer's NetFn is the request's plus one, which is +4 once shifted; that is why Run expects
// netFnLun + 4.
constexpr uint8_t kFw = 0x08 << 2;  // NetFn 08h, LUN 0
// This is 0x24, the first byte the fault tests expect back for a 0x20 request.
constexpr uint8_t kFwAnswer = 0x09 << 2;
constexpr uint8_t kOem = 0x30 << 2;  // NetFn 30h

// Takes the first string by value and appends the second, so tests can build requests and expected
// answers inline from brace lists.
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A firmware image with information blocks: Boot Block 1.2 in segment 0, Op
// Code 3.4 in segment 1, a layout-2 PIA header 5.6 in segment 3.
std::string FirmwareImage() {
  // The segment is the address above bit 16. For example, 0x00010100 is offset 0x0100 in segment
  // 1.
  return hexfix::HexBuilder()
      .Line("# test firmware")
      .Data(0x00000200, hexfix::BootBlock().Sealed())
      .Data(0x00010100, hexfix::OpBlock().Sealed())
      .Data(0x00030000, hexfix::PiaBlock(2).Sealed())
      .End()
      .Text();
}

// Each test gets a fresh board. Its firmware timings are the ones the tests wait on: 1000 ms to
// enter, 3000 ms to leave, 500 ms to restore, and 30 s announced by the extended exit.
class BmcFirmwareTest : public testing::Test {
 protected:
  // The members are initialised in declaration order, so board must come first; host and fw both
  // reach into *board.
  std::unique_ptr<sim::VirtualBoard> board =
      simtest::Board(R"({"kcs": {}, "bmc": {"firmware": {"lastSegment": 3, "enterLatencyMs": 1000,
                         "exitLatencyMs": 3000, "restoreMs": 500, "exitWaitS": 30}}})");
  KcsHost host{*board};
  sim::FirmwareTransfer& fw = *board->Bmc()->Firmware();

  // Returns a copy, so a test can alter it without changing the settings. The tests assume the key
  // has at least five bytes: one flips byte 4 and another sends only the first four.
  Bytes Key() const { return Bytes(fw.Settings().transferKey.begin(), fw.Settings().transferKey.end()); }
  Bytes Confirmation() const {
    return Bytes(fw.Settings().confirmation.begin(), fw.Settings().confirmation.end());
  }
  // The answer's completion code and data.
  Bytes Run(uint8_t netFnLun, uint8_t command, const Bytes& data = {}) {
    // Exchange returns the whole answer: NetFn/LUN, command, completion code, then data.
    const Bytes answer = host.Exchange(Cat({netFnLun, command}, data));
    EXPECT_GE(answer.size(), 3u);
    // For example, a request with 0x20 must be answered with 0x24.
    EXPECT_EQ(answer[0], netFnLun + 4);
    EXPECT_EQ(answer[1], command);
    // Drops the two header bytes, so the result starts with the completion code.
    return Bytes(answer.begin() + 2, answer.end());
  }
  // Sends Get Device ID (NetFn 06h, command 01h). Index 3 of the result is the first firmware
  // revision byte, whose bit 7 is set while in transfer mode. at() throws rather than reading past
  // a short answer.
  bool ModeBit() { return (Run(0x06 << 2, 0x01).at(3) & 0x80) != 0; }
  // Waits exactly the configured 1000 ms enter latency. The ASSERTs only leave this helper, so the
  // calling test goes on after a failure.
  void EnterNow() {
    ASSERT_EQ(Run(kFw, 0x00, Key()), Bytes{0x00});
    board->DelayMs(1000);
    ASSERT_TRUE(ModeBit());
  }
};

TEST_F(BmcFirmwareTest, EnterNeedsTheKeyAndTakesItsLatencyInVirtualTime) {
  Bytes wrong = Key();
  // Flips one bit while keeping the length, so the refusal is for the content and not the size.
  wrong[4] ^= 0x20;
  EXPECT_EQ(Run(kFw, 0x00, wrong), Bytes{sim::kCcInvalidField});
  const Bytes key = Key();
  EXPECT_EQ(Run(kFw, 0x00, Bytes(key.begin(), key.begin() + 4)), Bytes{sim::kCcRequestTooShort});
  // Neither refused request started a mode change, even after five times the latency.
  board->DelayMs(5000);
  EXPECT_FALSE(ModeBit());

  const uint64_t start = board->NowUs();
  EXPECT_EQ(Run(kFw, 0x00, Key()), Bytes{0x00});
  // At 999 ms the change has not happened; it takes effect on the 1000th.
  board->DelayMs(999);
  EXPECT_FALSE(ModeBit());
  board->DelayMs(1);
  EXPECT_TRUE(ModeBit());
  EXPECT_LT(board->NowUs() - start, 1'100'000u);  // the wait was the board's, not the test's
}

TEST_F(BmcFirmwareTest, TransferCommandsAreRefusedInOperationalMode) {
  const struct {
    uint8_t command;
    Bytes data;
  } cases[] = {{0x01, {0x00, 0x00, 0x11}}, {0x03, {0x00, 0x00, 0x0F, 0x00}}};
  for (const auto& c : cases) EXPECT_EQ(Run(kFw, c.command, c.data), Bytes{sim::kCcNotInPresentState});
  // The running code answers reads, in the segment it is given, unless told not to.
  ASSERT_TRUE(fw.Flash().Write(0x10000, Bytes{0x5A}));
  EXPECT_EQ(Run(kFw, 0x05, {0x01, 0x00}), Bytes{0x00});
  EXPECT_EQ(fw.SegmentRegister(), 1);
  // The answer is the completion code, the echoed offset low byte first, then the byte read from
  // segment 1.
  EXPECT_EQ(Run(kFw, 0x02, {0x00, 0x00, 0x01}), (Bytes{0x00, 0x00, 0x00, 0x5A}));
  // With operational reads off, SetSegment is refused as well as ReadData.
  fw.Settings().operationalReads = false;
  EXPECT_EQ(Run(kFw, 0x05, {0x00, 0x00}), Bytes{sim::kCcNotInPresentState});
  EXPECT_EQ(Run(kFw, 0x02, {0x00, 0x00, 0x01}), Bytes{sim::kCcNotInPresentState});
}

TEST_F(BmcFirmwareTest, AModeChangeInProgressRefusesTheOppositeRequest) {
  EXPECT_EQ(Run(kFw, 0x00, Key()), Bytes{0x00});
  // Exit is refused while the enter is still pending.
  EXPECT_EQ(Run(kFw, 0x04), Bytes{sim::kCcNodeBusy});
  EXPECT_EQ(Run(kFw, 0x00, Key()), Bytes{0x00});  // the same request again is harmless
  board->DelayMs(1000);
  EXPECT_TRUE(ModeBit());
  EXPECT_EQ(Run(kFw, 0x04), Bytes{0x00});
  // Likewise, enter is refused while the exit's 3000 ms run.
  EXPECT_EQ(Run(kFw, 0x00, Key()), Bytes{sim::kCcNodeBusy});
  board->DelayMs(3000);
  EXPECT_FALSE(ModeBit());
}

TEST_F(BmcFirmwareTest, WriteReadAndChecksumFollowTheSegmentRegister) {
  EnterNow();
  EXPECT_EQ(Run(kFw, 0x05, {0x02, 0x00}), Bytes{0x00});  // segment 2
  // Offset 0xF010, low byte first, followed by the three data bytes.
  EXPECT_EQ(Run(kFw, 0x01, {0x10, 0xF0, 0x01, 0x02, 0xFE}), Bytes{0x00});
  // ReadData: [offset low][offset high][bytes]
  EXPECT_EQ(Run(kFw, 0x02, {0x0F, 0xF0, 0x05}), (Bytes{0x00, 0x0F, 0xF0, 0xFF, 0x01, 0x02, 0xFE, 0xFF}));
  // GetRangeChecksum: [start low][start high][sum high][sum low], the 16-bit byte sum
  EXPECT_EQ(Run(kFw, 0x03, {0x10, 0xF0, 0x12, 0xF0}), (Bytes{0x00, 0x10, 0xF0, 0x01, 0x01}));
  // Offset 0xF011 in segment 2 is flat address 0x2F011. The same offset in segment 0 was not
  // touched.
  EXPECT_EQ(fw.Flash().At(0x2F011), 0x02);
  EXPECT_EQ(fw.Flash().At(0x0F011), 0xFF);
  // Zero bytes to write is a short request.
  EXPECT_EQ(Run(kFw, 0x01, {0x00, 0x00}), Bytes{sim::kCcRequestTooShort});
}

TEST_F(BmcFirmwareTest, FlashEndsAtTheLastSegmentAndRequestsStayInsideOneSegment) {
  EnterNow();
  // lastSegment is 3, so segment 4 is the first one refused.
  EXPECT_EQ(Run(kFw, 0x05, {0x04, 0x00}), Bytes{sim::kCcParameterOutOfRange});
  EXPECT_EQ(Run(kFw, 0x05, {0x03, 0x00}), Bytes{0x00});
  // 0xFFF0 + 24 = 0x10008, which runs past the end of the segment.
  EXPECT_EQ(Run(kFw, 0x02, {0xF0, 0xFF, 0x18}), Bytes{sim::kCcParameterOutOfRange});  // 0xFFF0 + 24
  // Two bytes at 0xFFFF would reach 0x10000.
  EXPECT_EQ(Run(kFw, 0x01, {0xFF, 0xFF, 0x01, 0x02}), Bytes{sim::kCcParameterOutOfRange});
  // 0xFFF0 + 16 ends exactly at 0xFFFF and is allowed. The answer holds the completion code, two
  // offset bytes and 16 data bytes.
  EXPECT_EQ(Run(kFw, 0x02, {0xF0, 0xFF, 0x10}).size(), 1u + 2 + 16);
  // 0x41 is 65 bytes, one more than the largest count allowed.
  EXPECT_EQ(Run(kFw, 0x02, {0x00, 0x00, 0x41}), Bytes{sim::kCcCannotReturnCount});  // above 64
}

TEST_F(BmcFirmwareTest, SegmentRegisterIsResetOnEnterAndExitUnlessConfigured) {
  // Both passes share one board. Each pass ends back in operational mode, so the next EnterNow
  // starts from there.
  for (const bool reset : {true, false}) {
    fw.Settings().segmentResetOnModeChange = reset;
    EnterNow();
    ASSERT_EQ(Run(kFw, 0x05, {0x01, 0x00}), Bytes{0x00});
    EXPECT_EQ(Run(kFw, 0x04), Bytes{0x00});
    board->DelayMs(3000);
    EXPECT_FALSE(ModeBit());
    EXPECT_EQ(fw.SegmentRegister(), reset ? 0 : 1) << "after exit, reset " << reset;
    // No SetSegment is sent here, so the register shows what the enter itself did to it.
    ASSERT_EQ(Run(kFw, 0x00, Key()), Bytes{0x00});
    board->DelayMs(1000);
    EXPECT_EQ(fw.SegmentRegister(), reset ? 0 : 1) << "after enter, reset " << reset;
    EXPECT_EQ(Run(kFw, 0x04), Bytes{0x00});
    board->DelayMs(3000);
  }
}

TEST_F(BmcFirmwareTest, ExitLeavesAfterItsLatencyAndTheExtendedExitAnnouncesItsWait) {
  // Exit is accepted even when already in operational mode.
  EXPECT_EQ(Run(kFw, 0x04), Bytes{0x00});  // nothing to leave
  EnterNow();
  // The extended exit (data byte 01) answers with two more bytes; the last is the configured
  // exitWaitS of 30.
  EXPECT_EQ(Run(kFw, 0x04, {0x01}), (Bytes{0x00, 0x00, 30}));
  board->DelayMs(2999);
  EXPECT_TRUE(ModeBit());
  // Repeating the exit does not restart the 3000 ms, so one more millisecond completes it.
  EXPECT_EQ(Run(kFw, 0x04), Bytes{0x00});  // repeated while leaving: no new latency
  board->DelayMs(1);
  EXPECT_FALSE(ModeBit());
  EXPECT_EQ(Run(kFw, 0x04, {0x02}), Bytes{sim::kCcInvalidField});
}

TEST_F(BmcFirmwareTest, GetDeviceIdReportsTheVersionsOfTheFlashAndTheAuxBytesOnlyWhenPresent) {
  std::string error;
  // On failure, error holds the reason, which is printed with the assertion.
  ASSERT_TRUE(fw.Flash().LoadHexText(FirmwareImage(), error)) << error;
  // The answer is the completion code plus 15 bytes. Indexes 3 and 4 are the firmware revision,
  // taken here from the Op Code block.
  Bytes id = Run(0x06 << 2, 0x01);
  ASSERT_EQ(id.size(), 1u + 15);
  EXPECT_EQ(id[3], 3);  // Op Code 3.4 running
  EXPECT_EQ(id[4], 4);
  // The last four bytes are the auxiliary revision.
  EXPECT_EQ(Bytes(id.begin() + 12, id.end()), (Bytes{1, 2, 5, 6}));  // Boot Block 1.2, PIA 5.6

  EnterNow();
  id = Run(0x06 << 2, 0x01);
  // In transfer mode the Boot Block version is reported, with bit 7 set.
  EXPECT_EQ(id[3], 0x80 | 1);  // the boot code runs, and says so
  EXPECT_EQ(id[4], 2);

  board->Bmc()->Identity().auxRevisionPresent = false;
  // Without the auxiliary revision, the four trailing bytes are left out.
  EXPECT_EQ(Run(0x06 << 2, 0x01).size(), 1u + 11);
}

TEST_F(BmcFirmwareTest, PlatformCheckRestorationAndFrontPanelLock) {
  // The second byte of the answer follows the platformChanged setting.
  EXPECT_EQ(Run(kOem, 0x0F, {0x01, 0x00}), (Bytes{0x00, 0x00}));
  fw.Settings().platformChanged = true;
  EXPECT_EQ(Run(kOem, 0x0F, {0x01, 0x00}), (Bytes{0x00, 0x01}));
  EXPECT_EQ(Run(kOem, 0x0F, {0x02, 0x00}), Bytes{sim::kCcInvalidField});

  Bytes wrong = Confirmation();
  wrong[0] ^= 1;
  // The restoration request is the confirmation plus one action byte. A request ending in 0xAA
  // starts it and one ending in 0x00 reports its status.
  EXPECT_EQ(Run(kOem, 0x02, Cat(wrong, {0xAA})), Bytes{sim::kCcInvalidField});
  EXPECT_EQ(Run(kOem, 0x02, Cat(Confirmation(), {0xAA})), (Bytes{0x00, 0x00}));
  // At 450 ms into the 500 ms restoration it is still running; at 500 ms it reports 1.
  board->DelayMs(450);
  EXPECT_EQ(Run(kOem, 0x02, Cat(Confirmation(), {0x00})), (Bytes{0x00, 0x00}));
  board->DelayMs(50);
  EXPECT_EQ(Run(kOem, 0x02, Cat(Confirmation(), {0x00})), (Bytes{0x00, 0x01}));
  EXPECT_EQ(fw.Restorations(), 1u);

  // 0xF0 locks the front panel and 0x00 unlocks it; 0x01 is refused.
  EXPECT_EQ(Run(kOem, 0x1E, {0xF0}), Bytes{0x00});
  EXPECT_TRUE(fw.FrontPanelLocked());
  EXPECT_EQ(Run(kOem, 0x1E, {0x00}), Bytes{0x00});
  EXPECT_FALSE(fw.FrontPanelLocked());
  EXPECT_EQ(Run(kOem, 0x1E, {0x01}), Bytes{sim::kCcInvalidField});
}

// The variables are set only while the board is built and are removed right after, so the board
// reads them at construction and no other test sees them.
TEST(FirmwareKeys, TheBoardExpectsTheKeysTheEnvironmentSets) {
  ::setenv("TOLVANEX_TRANSFER_KEY", "ABCDE", 1);
  ::setenv("TOLVANEX_CONFIRMATION", "XYZ", 1);
  auto board = simtest::Board(R"({"kcs": {}, "bmc": {}})");
  ::unsetenv("TOLVANEX_TRANSFER_KEY");
  ::unsetenv("TOLVANEX_CONFIRMATION");
  const sim::FirmwareSettings& settings = board->Bmc()->Firmware()->Settings();
  EXPECT_EQ(std::string(settings.transferKey.begin(), settings.transferKey.end()), "ABCDE");
  EXPECT_EQ(std::string(settings.confirmation.begin(), settings.confirmation.end()), "XYZ");

  // Here the transfer key comes from the board file, with no environment variable set.
  auto own = simtest::Board(R"({"kcs": {}, "bmc": {"firmware": {"transferKey": "QQQQQ"}}})");
  const auto& key = own->Bmc()->Firmware()->Settings().transferKey;
  EXPECT_EQ(std::string(key.begin(), key.end()), "QQQQQ");
}

// Each fault, armed from the board file, against the request it names.
struct FaultCase {
  // Also becomes the test's name, after sanitising.
  const char* name;
  // A JSON value spliced in as the firmware's "faults" entry.
  const char* faults;
  uint8_t command;
  Bytes data;
  Bytes expected;      // answer (cc, data) of the faulted request
  Bytes expectedNext;  // answer of the same request sent again
};

// No shared fixture; each case builds its own board from its fault text.
class FirmwareFaultTest : public testing::TestWithParam<FaultCase> {};

TEST_P(FirmwareFaultTest, StrikesWhereItIsSetAndNowhereElse) {
  const FaultCase& c = GetParam();
  // The three closing braces end the firmware, bmc and root objects, so c.faults must be one
  // complete JSON value.
  auto board =
      simtest::Board(std::string(R"({"kcs": {}, "bmc": {"firmware": {"faults": )") + c.faults + "}}}");
  ASSERT_NE(board, nullptr);
  sim::FirmwareTransfer& fw = *board->Bmc()->Firmware();
  // Enters transfer mode at once, without the key or the latency.
  fw.SetTransferMode(true);
  // Eight bytes, 1 to 8, at offset 0 of segment 1.
  fw.Flash().Write(0x10000, Bytes{1, 2, 3, 4, 5, 6, 7, 8});
  KcsHost host(*board);
  // Its answer is not checked, so in the SetSegment cases this first request may itself be
  // refused.
  host.Exchange({kFw, 0x05, 0x01, 0x00});  // segment 1 (request 1 of SetSegment)
  const Bytes head{kFwAnswer, c.command};
  // The same request is sent twice, so a fault limited to certain requests shows up on exactly one
  // of them.
  EXPECT_EQ(host.Exchange(Cat({kFw, c.command}, c.data)), Cat(head, c.expected)) << c.name;
  EXPECT_EQ(host.Exchange(Cat({kFw, c.command}, c.data)), Cat(head, c.expectedNext)) << c.name;
}

// The checksum case sums offsets 0 to 3: 1+2+3+4 = 10 on request 1, then 11 on the faulted request
// 2. In the short read, 4 bytes from offset 2 come back as only 3 and 4, because of the range
// limit. A "from" of 0x10000 refuses segment 2 (address 0x20000), while a "to" of 0xFFFF refuses
// segment 0 only.
INSTANTIATE_TEST_SUITE_P(
    Faults, FirmwareFaultTest,
    testing::Values(FaultCase{"refused write, first request",
                              R"({"refuseWrite": {"requests": [1], "code": "0x45"}})",
                              0x01,
                              {0x00, 0x00, 0xAA},
                              {0x45},
                              {0x00}},
                    FaultCase{"short read in a range",
                              R"({"shortRead": {"from": "0x10000", "to": "0x10003", "bytes": 2}})",
                              0x02,
                              {0x02, 0x00, 0x04},
                              {0x00, 0x02, 0x00, 3, 4},
                              {0x00, 0x02, 0x00, 3, 4}},
                    FaultCase{"read out of range once",
                              R"({"readOutOfRange": {"times": 1}})",
                              0x02,
                              {0x00, 0x00, 0x02},
                              {sim::kCcParameterOutOfRange},
                              {0x00, 0x00, 0x00, 1, 2}},
                    FaultCase{"wrong checksum on request 2",
                              R"({"wrongChecksum": {"requests": [2]}})",
                              0x03,
                              {0x00, 0x00, 0x03, 0x00},
                              {0x00, 0x00, 0x00, 0x00, 10},
                              {0x00, 0x00, 0x00, 0x00, 11}},
                    FaultCase{"SetSegment refused above segment 0",
                              R"({"refuseSetSegment": {"from": "0x10000", "code": "0xD6"}})",
                              0x05,
                              {0x02, 0x00},
                              {0xD6},
                              {0xD6}},
                    FaultCase{"SetSegment refused for segment 0 only",
                              R"({"refuseSetSegment": {"to": "0xFFFF", "code": "0xCC"}})",
                              0x05,
                              {0x00, 0x00},
                              {0xCC},
                              {0xCC}},
                    FaultCase{"no segment register",
                              R"({"refuseSetSegment": true})",
                              0x05,
                              {0x00, 0x00},
                              {sim::kCcInvalidCommand},
                              {sim::kCcInvalidCommand}}),
    [](const testing::TestParamInfo<FaultCase>& info) {
      std::string name;
      // Test names allow only letters, digits and underscores, so "refused write, first request"
      // becomes "refused_write__first_request".
      for (const char* p = info.param.name; *p != '\0'; ++p) name += std::isalnum(*p) ? *p : '_';
      return name;
    });

TEST_F(BmcFirmwareTest, ModeFaultsKeepTheControllerWhereItWas) {
  // times = 1 limits the fault to one enter request: the first is acknowledged but never
  // completes.
  fw.Faults().neverEnter.armed = true;
  fw.Faults().neverEnter.times = 1;
  EXPECT_EQ(Run(kFw, 0x00, Key()), Bytes{0x00});
  board->DelayMs(10000);
  EXPECT_FALSE(ModeBit());
  EnterNow();  // the second enter works

  // Set without a count: the exit is acknowledged, yet the controller stays in transfer mode a
  // minute later.
  fw.Faults().neverLeave.armed = true;
  EXPECT_EQ(Run(kFw, 0x04), Bytes{0x00});
  board->DelayMs(60000);
  EXPECT_TRUE(ModeBit());
}

TEST_F(BmcFirmwareTest, RestorationThatNeverCompletesAndFailingLock) {
  fw.Faults().restoreNeverCompletes.armed = true;
  fw.Faults().lockFails.armed = true;
  fw.Faults().lockFails.code = 0xD5;
  EXPECT_EQ(Run(kOem, 0x02, Cat(Confirmation(), {0xAA})), (Bytes{0x00, 0x00}));
  board->DelayMs(60000);
  // It still reports 0 long after the configured 500 ms.
  EXPECT_EQ(Run(kOem, 0x02, Cat(Confirmation(), {0x00})), (Bytes{0x00, 0x00}));
  // A failing lock returns the configured code and leaves the front panel unlocked.
  EXPECT_EQ(Run(kOem, 0x1E, {0xF0}), Bytes{0xD5});
  EXPECT_FALSE(fw.FrontPanelLocked());
}

TEST_F(BmcFirmwareTest, WriteLiesAreAcknowledgedAndOnlyAReadBackShowsThem) {
  EnterNow();
  const Bytes bytes{0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80};
  fw.Faults().writeLie.armed = true;
  fw.Faults().writeLie.requests = {1};
  // The write goes to offset 0x0100, low byte first, and is acknowledged.
  EXPECT_EQ(Run(kFw, 0x01, Cat({0x00, 0x01}, bytes)), Bytes{0x00});
  // Reading back shows all eight bytes still at 0xFF.
  EXPECT_EQ(Run(kFw, 0x02, {0x00, 0x01, 8}), Cat({0x00, 0x00, 0x01}, Bytes(8, 0xFF)));  // dropped

  // A corrupting lie flips one bit, the same one on every board with the same seed.
  Bytes flipped[2];
  // Builds two separate boards with seed 7; each writes the same bytes and reads them back.
  for (Bytes& read : flipped) {
    auto fresh = simtest::Board(R"({"kcs": {}, "bmc": {"firmware": {"faults":
        {"writeLie": {"requests": [1], "kind": "corrupt", "seed": 7}}}}})");
    fresh->Bmc()->Firmware()->SetTransferMode(true);
    KcsHost freshHost(*fresh);
    EXPECT_EQ(freshHost.Exchange(Cat({kFw, 0x01, 0x00, 0x01}, bytes)), (Bytes{kFwAnswer, 0x01, 0x00}));
    read = freshHost.Exchange({kFw, 0x02, 0x00, 0x01, 8});
    // Removes the NetFn, command, completion code and the two offset bytes, leaving the eight data
    // bytes.
    read.erase(read.begin(), read.begin() + 5);
    ASSERT_EQ(read.size(), bytes.size());
    int differing = 0;
    // XOR leaves a set bit wherever the bytes differ, and popcount counts those bits across all
    // eight bytes.
    for (size_t i = 0; i < bytes.size(); ++i) differing += __builtin_popcount(read[i] ^ bytes[i]);
    EXPECT_EQ(differing, 1);
  }
  // Same seed, same bit flipped.
  EXPECT_EQ(flipped[0], flipped[1]);
}

}  // namespace
