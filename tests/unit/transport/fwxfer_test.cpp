// The firmware-transfer operations against scripted controllers: the bytes of
// each request in the BMC form (bridged through the virtual BMC) and the
// direct-HSC form, the segment cache, the retries and waits in virtual time,
// and the OEM maintenance commands.
#include "transport/fwxfer.h"

#include <gtest/gtest.h>

#include <functional>

#include "captured_run.h"
#include "front/process_state.h"
#include "fw_controller.h"
#include "smbus_devices.h"
#include "transport/hsc.h"
#include "transport/hwaccess.h"
#include "transport/settings.h"
#include "transport/shared_state.h"
#include "xfer_fakes.h"

namespace {

using fakes::Bytes;
using fakes::kNetFnFirmware;
using fakes::kNetFnOem;

constexpr uint8_t kTarget = 0xC0;
// An answer on IPMB as a bridged controller shapes it: NetFn/LUN, checksum,
// responder, sequence/LUN, command, completion code, the data, checksum.
constexpr int kIpmbAnswerOverhead = 7;

sim::IpmiAnswer Answer(uint8_t code, Bytes data = {}) { return {code, std::move(data)}; }

Bytes Key() {
  const auto& key = Settings().transferKey;
  return Bytes(key.begin(), key.end());
}

// The two forms share the operations; each test names the form it drives.
class FwXferTest : public testing::Test {
 protected:
  void SetUp() override { BmcForm(); }

  // A controller behind the BMC at kTarget.
  void BmcForm() {
    installed.reset();
    board = fakes::MakeBoard(R"({"kcs": {}})");
    installed = std::make_unique<sim::BoardInstallation>(*board);
    activeInterface = InterfaceKcs;
    target = static_cast<fakes::ScriptedController*>(&board->Bmc()->AddIpmbController(
        std::make_unique<fakes::ScriptedController>(board->Context(), kTarget)));
  }

  // A hot-swap controller on the SMBus at kTarget, spoken to directly.
  void HscForm() {
    installed.reset();
    board = fakes::MakeBoard(R"({"smbus": {}})");
    installed = std::make_unique<sim::BoardInstallation>(*board);
    hsc = static_cast<fakes::ScriptedHsc*>(
        &board->Smbus()->AddSlave(std::make_unique<fakes::ScriptedHsc>(board->Context(), kTarget)));
    target = &hsc->firmware;
    ASSERT_EQ(ReadSmbusBase(), 0);
    activeInterface = InterfaceNone;
    CIpmi::Instance().SelectTransport(IpmiTransport::kDirectHsc);
    Xfer().SetHscMode();
  }

  static CFwXfer& Xfer() { return CFwXfer::Instance(); }
  uint64_t ElapsedMs() const { return board->NowUs() / 1000; }
  size_t Sent(uint8_t command) const { return target->Calls(kNetFnFirmware, command).size(); }

  std::unique_ptr<sim::VirtualBoard> board;
  std::unique_ptr<sim::BoardInstallation> installed;
  fakes::ScriptedController* target = nullptr;
  fakes::ScriptedHsc* hsc = nullptr;
};

TEST_F(FwXferTest, EachOperationSendsItsCommandAndDataInBothForms) {
  struct Case {
    const char* name;
    uint8_t bmcCommand;
    uint8_t hscCommand;
    std::function<void()> operation;
    Bytes data;
  };
  const uint8_t bytes[] = {0xAA, 0xBB, 0xCC};
  uint8_t buffer[16];
  size_t received = 0;
  uint32_t checksum = 0;
  const Case cases[] = {
      {"SetSegment",
       fakes::kSetSegment,
       kHscSetSegment,
       [] { Xfer().SetSegment(kTarget, 0x0102); },
       {0x02, 0x01}},
      {"WriteData",
       fakes::kWrite,
       kHscWriteData,
       [&] { Xfer().WriteData(kTarget, 0, 0x1234, sizeof bytes, bytes); },
       {0x34, 0x12, 0xAA, 0xBB, 0xCC}},
      {"ReadData",
       fakes::kRead,
       kHscReadData,
       [&] { Xfer().ReadData(kTarget, 0, 0x0010, 16, buffer, received); },
       {0x10, 0x00, 0x10}},
      {"GetRangeChecksum",
       fakes::kChecksum,
       kHscGetRangeChecksum,
       [&] { Xfer().GetRangeChecksum(kTarget, 0, 0x0100, 0xFFFE, checksum); },
       {0x00, 0x01, 0xFE, 0xFF}},
      {"EnterFwTransferMode", fakes::kEnter, kHscEnterFwTransferMode,
       [] { Xfer().EnterFwTransferMode(kTarget); }, Key()},
  };
  for (const bool hscForm : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << (hscForm ? " HSC form" : " BMC form"));
      ResetProcessState();
      hscForm ? HscForm() : BmcForm();
      const CapturedRun run = RunCaptured(c.operation);
      EXPECT_TRUE(run.errors.empty()) << run.errors.front();
      const auto calls = target->Calls(kNetFnFirmware, c.bmcCommand);
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].data, c.data);
      if (hscForm) {
        const auto sent = std::find_if(hsc->writes.begin(), hsc->writes.end(),
                                       [&](const auto& w) { return w.command == c.hscCommand; });
        ASSERT_NE(sent, hsc->writes.end());
        Bytes block{sent->block.begin() + 1, sent->block.end()};  // after the sequence number
        EXPECT_EQ(block, c.data);
      } else {
        EXPECT_EQ(calls[0].lun, 0);
      }
    }
  }
}

TEST_F(FwXferTest, ExitRequestInBothForms) {
  for (const bool hscForm : {false, true}) {
    SCOPED_TRACE(hscForm ? "HSC form" : "BMC form");
    ResetProcessState();
    hscForm ? HscForm() : BmcForm();
    target->SetTransferMode(true);
    const CapturedRun run = RunCaptured([] { Xfer().ExitFwTransferMode(kTarget, false); });
    EXPECT_TRUE(run.errors.empty());
    EXPECT_FALSE(target->InTransferMode());
    // The BMC form sends the request five times; the first one already did it.
    EXPECT_EQ(Sent(fakes::kExit), hscForm ? 1u : 5u);
    EXPECT_TRUE(target->Calls(kNetFnFirmware, fakes::kExit)[0].data.empty());
    EXPECT_NE(run.err.find("Please wait while exiting firmware transfer mode of controller at c0.\n"),
              std::string::npos);
  }
}

TEST_F(FwXferTest, SegmentCacheFollowsTheController) {
  struct Case {
    const char* name;
    uint16_t segment;
    sim::IpmiAnswer answer;
    bool silent;
    int recorded;
    bool kept;
  };
  // Kept for a selection that took and for a refused segment 0, which means "no
  // segment register" (offsets then reach segment 0 alone); dropped for every
  // other failure, so the next call selects again. Without a register no other
  // segment can be reached, so its refusal is no selection.
  const Case cases[] = {
      {"accepted", 5, Answer(0), false, 0, true},
      {"invalid command", 5, Answer(0xC1), false, kErrSetSegmentFailure, false},
      {"segment 0 invalid command", 0, Answer(0xC1), false, kErrSetSegment2, true},
      {"segment 0 refused", 0, Answer(0xD5), false, kErrSetSegment2, true},
      {"segment 5 refused", 5, Answer(0xD5), false, kErrSetSegmentFailure, false},
      {"no answer", 5, Answer(0), true, kErrSetSegment, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetProcessState();
    BmcForm();
    target->On(kNetFnFirmware, fakes::kSetSegment, [&](const sim::IpmiCall&) { return c.answer; });
    if (c.silent) target->Faults().silentRequests = -1;
    const CapturedRun run = RunCaptured([&] { Xfer().SetSegment(kTarget, c.segment); });
    EXPECT_EQ(run.errors.empty() ? 0 : run.errors.front(), c.recorded);
    target->Faults().silentRequests = 0;
    target->On(kNetFnFirmware, fakes::kSetSegment, [](const sim::IpmiCall&) { return Answer(0); });
    const XferResult again = Xfer().SetSegment(kTarget, c.segment);
    EXPECT_TRUE(again.Ok());
    EXPECT_EQ(Sent(fakes::kSetSegment), c.kept ? 1u : 2u);
  }

  // Another controller, another segment, or a change of mode selects again.
  ResetProcessState();
  BmcForm();
  RunCaptured([] {
    Xfer().SetSegment(kTarget, 1);
    Xfer().SetSegment(kTarget, 1);
    Xfer().SetSegment(kTarget, 2);
    Xfer().EnterFwTransferMode(kTarget);
    Xfer().SetSegment(kTarget, 2);
    Xfer().ExitFwTransferMode(kTarget, false);
    Xfer().SetSegment(kTarget, 2);
  });
  EXPECT_EQ(Sent(fakes::kSetSegment), 4u);
}

TEST_F(FwXferTest, WriteDataRefusalsAndForgivenSelections) {
  uint8_t bytes[127] = {};
  // Too long: nothing sent, nothing recorded.
  EXPECT_EQ(Xfer().WriteData(kTarget, 1, 0, 127, bytes).code, kXferFailed);
  EXPECT_EQ(target->RequestCount(), 0u);
  EXPECT_FALSE(ErrorPending());

  // No segment register: offsets alone reach segment 0, where the write goes
  // ahead and the selection's error is forgotten. A write for any other segment
  // would land in segment 0: it is not sent, and the selection's 44 stays.
  const struct {
    uint16_t segment;
    uint8_t answer;
    bool written;
  } cases[] = {{0, 0xD5, true}, {0, 0xC1, true}, {3, 0xC1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.segment);
    ResetProcessState();
    BmcForm();
    target->On(kNetFnFirmware, fakes::kSetSegment, [&c](const sim::IpmiCall&) { return Answer(c.answer); });
    EXPECT_EQ(Xfer().WriteData(kTarget, c.segment, 0, 4, bytes).Ok(), c.written);
    EXPECT_EQ(Sent(fakes::kWrite), c.written ? 1u : 0u);
    EXPECT_EQ(CErrorList::Instance().HasError(), c.written ? 0 : kErrSetSegmentFailure);
    // Asked again, the refused segment is selected again and refused again.
    Xfer().WriteData(kTarget, c.segment, 0, 4, bytes);
    EXPECT_EQ(Sent(fakes::kWrite), c.written ? 2u : 0u);
  }

  // A controller's own 0x45 is a refused write, not a reset.
  ResetProcessState();
  BmcForm();
  target->On(kNetFnFirmware, fakes::kWrite, [](const sim::IpmiCall&) { return Answer(0x45); });
  const XferResult refused = Xfer().WriteData(kTarget, 3, 0, 4, bytes);
  EXPECT_EQ(refused.code, 0x45);
  EXPECT_FALSE(refused.hscReset);
  EXPECT_EQ(CErrorList::Instance().HasError(), kErrWriteError);
}

TEST_F(FwXferTest, HscResetDuringWriteIsReportedApartAndDropsTheSegment) {
  HscForm();
  uint8_t bytes[4] = {1, 2, 3, 4};
  hsc->scripted.push_back({kHscSetSegment, 0x00, 0x00});  // segment 1 selected (sequence 0)
  hsc->scripted.insert(hsc->scripted.end(), kHscPolls, Bytes{kHscWriteData, kHscBusy});
  const XferResult reset = Xfer().WriteData(kTarget, 1, 0, 4, bytes);
  EXPECT_EQ(reset.code, kErrHscReset);
  EXPECT_TRUE(reset.hscReset);
  EXPECT_FALSE(ErrorPending());
  EXPECT_EQ(hsc->resets, 1);
  // The reset controller has no segment selected any more: the rewrite selects again.
  EXPECT_TRUE(Xfer().WriteData(kTarget, 1, 0, 4, bytes).Ok());
  const auto selections = std::count_if(hsc->writes.begin(), hsc->writes.end(),
                                        [](const auto& w) { return w.command == kHscSetSegment; });
  EXPECT_EQ(selections, 2);
}

// The reset leaves the HSC on segment 0: a read that went ahead would read
// segment 0's bytes for segment 1's.
TEST_F(FwXferTest, HscResetWhileSelectingAReadSegmentSelectsAgain) {
  for (const int resets : {1, 2}) {
    SCOPED_TRACE(resets);
    ResetProcessState();
    HscForm();
    for (int i = 0; i < resets; ++i) {
      hsc->scripted.insert(hsc->scripted.end(), kHscPolls, Bytes{kHscSetSegment, kHscBusy});
      hsc->scripted.push_back({0x37, kHscNothingPending});  // the synchronisation after the reset
    }
    uint8_t buffer[16];
    size_t received = 0;
    const int rc = Xfer().ReadData(kTarget, 1, 0, 16, buffer, received);
    EXPECT_EQ(hsc->resets, resets);
    if (resets == 1) {
      EXPECT_EQ(rc, 0);
      EXPECT_FALSE(ErrorPending());
      EXPECT_EQ(target->segment, 1);
      EXPECT_EQ(Sent(fakes::kRead), 1u);
    } else {
      EXPECT_EQ(rc, kXferFailed);
      EXPECT_EQ(CErrorList::Instance().HasError(), kErrReadError);
      EXPECT_EQ(Sent(fakes::kRead), 0u);
    }
  }
}

// A reset the HSC needed in the middle of another request clears its segment
// register as well: a read never goes ahead on the segment selected before
// it, but selects again, even when the reset came while the read itself was
// busy and the transport asked again on its own.
TEST_F(FwXferTest, HscResetInAnyRequestSelectsTheSegmentAgain) {
  const struct {
    const char* what;
    uint8_t busyCommand;
  } cases[] = {{"reset during the read", kHscReadData}, {"reset during a mode check", kHscGetDeviceId}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResetProcessState();
    HscForm();
    target->flash.assign(0x10010, 0xAA);
    std::fill(target->flash.begin() + 0x10000, target->flash.end(), 0x11);
    ASSERT_TRUE(Xfer().SetSegment(kTarget, 1).Ok());
    const auto busy = [&] {
      hsc->scripted.insert(hsc->scripted.end(), kHscPolls, Bytes{c.busyCommand, kHscBusy});
      hsc->scripted.push_back({0x37, kHscNothingPending});  // the synchronisation after the reset
    };
    uint8_t buffer[4] = {};
    size_t received = 0;
    if (c.busyCommand == kHscGetDeviceId) {
      busy();
      RunCaptured([] { Xfer().GetMode(kTarget); });
    }
    if (c.busyCommand == kHscReadData) busy();
    EXPECT_EQ(Xfer().ReadData(kTarget, 1, 0, 4, buffer, received), 0);
    EXPECT_EQ(hsc->resets, 1);
    EXPECT_EQ(Bytes(buffer, buffer + 4), Bytes(4, 0x11));
    EXPECT_FALSE(ErrorPending());
    const auto selections = std::count_if(hsc->writes.begin(), hsc->writes.end(),
                                          [](const auto& w) { return w.command == kHscSetSegment; });
    EXPECT_EQ(selections, 2);
  }
}

TEST_F(FwXferTest, ReadDataCopiesWhatArrivedAndNoMore) {
  struct Case {
    const char* name;
    sim::IpmiAnswer answer;
    int result;
    int recorded;
    size_t received;
    size_t copied;
  };
  Bytes twenty{0x00, 0x00};  // two bytes ahead of the flash bytes
  for (int i = 0; i < 18; ++i) twenty.push_back(static_cast<uint8_t>(0x40 + i));
  const Case cases[] = {
      {"more than asked", Answer(0, twenty), 0, 0, 18, 16},
      // A short answer is for the caller to judge (see the verify and the flash reader).
      {"fewer than asked", Answer(0, Bytes(twenty.begin(), twenty.begin() + 2 + 9)), 0, 0, 9, 9},
      {"header only", Answer(0, {0x00, 0x00}), 0, kErrReadError, 0, 0},
      {"beyond the flash", Answer(0xC9), 0xC9, kErrReadError2, 0, 0},
      {"refused", Answer(0xD0), 0xD0, kErrReadError, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetProcessState();
    BmcForm();
    target->On(kNetFnFirmware, fakes::kRead, [&](const sim::IpmiCall&) { return c.answer; });
    uint8_t buffer[24];
    std::fill(std::begin(buffer), std::end(buffer), 0xEE);
    size_t received = 0;
    EXPECT_EQ(Xfer().ReadData(kTarget, 0, 0, 16, buffer, received), c.result);
    EXPECT_EQ(CErrorList::Instance().HasError(), c.recorded);
    EXPECT_EQ(received, c.received);
    for (size_t i = 0; i < 24; ++i) EXPECT_EQ(buffer[i], i < c.copied ? 0x40 + i : 0xEE) << i;
  }
}

TEST_F(FwXferTest, ReadDataTries32TimesThenRecords34) {
  uint8_t buffer[16];
  size_t received = 0;
  Xfer().SetSegment(kTarget, 0);  // answered before the controller falls silent: cached
  target->Faults().silentRequests = -1;
  const uint64_t before = ElapsedMs();
  EXPECT_EQ(Xfer().ReadData(kTarget, 0, 0, 16, buffer, received), kXferFailed);
  EXPECT_EQ(CErrorList::Instance().HasError(), kErrReadError);
  EXPECT_EQ(Sent(fakes::kRead), 32u);
  // Each failed exchange is a Get Message timeout; 31 pauses of 100 ms between them.
  EXPECT_GE(ElapsedMs() - before, 32 * kGetMessageTimeoutMs + 31 * kReadDataRetryMs);
}

TEST_F(FwXferTest, RangeChecksumFillsTheLow16BitsOnlyFromWhatArrived) {
  target->On(kNetFnFirmware, fakes::kChecksum, [](const sim::IpmiCall&) {
    return Answer(0, {9, 9, 0x12, 0x34});
  });
  uint32_t checksum = 0xABCD0000;
  EXPECT_EQ(Xfer().GetRangeChecksum(kTarget, 0, 0, 0xFF, checksum), 0);
  EXPECT_EQ(checksum, 0xABCD1234u);
  EXPECT_FALSE(ErrorPending());

  target->On(kNetFnFirmware, fakes::kChecksum, [](const sim::IpmiCall&) { return Answer(0, {9, 9, 0x55}); });
  EXPECT_EQ(Xfer().GetRangeChecksum(kTarget, 0, 0, 0xFF, checksum), 0);
  EXPECT_EQ(checksum, 0xABCD1234u);
  EXPECT_EQ(CErrorList::Instance().HasError(), kErrRangeChecksum);
}

TEST_F(FwXferTest, EnterCostsFiveSecondsAndChecksTheModeFiveTimes) {
  CapturedRun run = RunCaptured([] { Xfer().EnterFwTransferMode(kTarget); });
  EXPECT_TRUE(run.errors.empty());
  EXPECT_TRUE(target->InTransferMode());
  EXPECT_GE(ElapsedMs(), kEnterSettleMs);
  EXPECT_EQ(run.err, "Please wait while entering firmware transfer mode of controller at c0.\n");

  // Already there: no enter request.
  run = RunCaptured([] { Xfer().EnterFwTransferMode(kTarget); });
  EXPECT_EQ(Sent(fakes::kEnter), 1u);

  // A controller that never gets there.
  ResetProcessState();
  BmcForm();
  target->On(kNetFnFirmware, fakes::kEnter, [](const sim::IpmiCall&) { return Answer(0); });
  run = RunCaptured([] { Xfer().EnterFwTransferMode(kTarget); });
  EXPECT_EQ(run.errors, (std::vector<int>{kErrEnterTransferMode}));
  EXPECT_EQ(run.out, "Retrying once more\nRetrying once more\nRetrying once more\nRetrying once more\n");
  EXPECT_GE(ElapsedMs(), kEnterSettleMs + 4 * kEnterRecheckMs);
}

TEST_F(FwXferTest, HscEnterWaitsAfterTheSendAndAfterTheAnswer) {
  HscForm();
  const CapturedRun run = RunCaptured([] { Xfer().EnterFwTransferMode(kTarget); });
  EXPECT_TRUE(run.errors.empty());
  EXPECT_TRUE(target->InTransferMode());
  EXPECT_GE(ElapsedMs(), 2 * kHscEnterWaitMs);
}

TEST_F(FwXferTest, PlainExitWaitsAndKeepsEarlierErrors) {
  target->SetTransferMode(true);
  RECORD_ERROR(kErrVerifyFailure);
  const CapturedRun run = RunCaptured([] { Xfer().ExitFwTransferMode(kTarget, false); });
  // The exit worked: the failure before it is still what the run reports.
  EXPECT_EQ(run.errors, (std::vector<int>{kErrVerifyFailure}));
  EXPECT_FALSE(target->InTransferMode());
  EXPECT_GE(ElapsedMs(), kExitRequests * kExitRequestPauseMs + kExitSettleMs + kExitControllerRestartMs);

  // A controller that stays: 9 on top of the earlier failure.
  ResetProcessState();
  BmcForm();
  target->SetTransferMode(true);
  target->On(kNetFnFirmware, fakes::kExit, [](const sim::IpmiCall&) { return Answer(0); });
  RECORD_ERROR(kErrUpdateFailure);
  const CapturedRun stays = RunCaptured([] { Xfer().ExitFwTransferMode(kTarget, false); });
  EXPECT_EQ(stays.errors, (std::vector<int>{kErrExitTransferMode, kErrUpdateFailure}));
}

TEST_F(FwXferTest, PlainExitOfTheBmcWaits45SecondsBeforeItsCheck) {
  sim::FirmwareTransfer& bmc = *board->Bmc()->Firmware();
  bmc.SetTransferMode(true);
  const CapturedRun run = RunCaptured([] { Xfer().ExitFwTransferMode(kBmcAddress, false); });
  EXPECT_TRUE(run.errors.empty());
  EXPECT_FALSE(bmc.InTransferMode());
  EXPECT_GE(ElapsedMs(), kExitRequests * kExitRequestPauseMs + 45'000u);
  EXPECT_LT(ElapsedMs(), kExitRequests * kExitRequestPauseMs + 46'000u);
}

TEST_F(FwXferTest, ExtendedExitWaitsAsAnnouncedAndOnlyBehindABmc) {
  target->SetTransferMode(true);
  target->On(kNetFnFirmware, fakes::kExit, [this](const sim::IpmiCall& call) {
    target->SetTransferMode(false);
    return Answer(0, {call.data.empty() ? uint8_t{0} : call.data[0], 30});
  });
  const CapturedRun run = RunCaptured([] { Xfer().ExitFwTransferMode(kTarget, true); });
  EXPECT_NE(run.err.find("Locking the front panel for the SAS HSC firmware update.\n"), std::string::npos);
  EXPECT_NE(run.err.find("This will take 30 seconds to exit successfully.\n"), std::string::npos);
  EXPECT_NE(run.err.find("Unlocking the front panel.\n"), std::string::npos);
  ASSERT_EQ(Sent(fakes::kExit), 1u);
  EXPECT_EQ(target->Calls(kNetFnFirmware, fakes::kExit)[0].data, (Bytes{0x01}));
  EXPECT_GE(ElapsedMs(), 30'000u);
  EXPECT_LT(ElapsedMs(), 40'000u);
  EXPECT_TRUE(run.errors.empty());
  // The panel is locked before the exit and unlocked after it.
  std::vector<Bytes> locks;
  for (const sim::IpmiCall& call : board->Bmc()->RecentRequests()) {
    if (call.netFn == kNetFnOem && call.command == 0x1E) locks.push_back(call.data);
  }
  EXPECT_EQ(locks, (std::vector<Bytes>{{0xF0}, {0x00}}));

  // A BMC that will not lock its panel: six tries each way, and the exit still happens.
  ResetProcessState();
  BmcForm();
  board->Bmc()->Firmware()->Faults().lockFails.armed = true;
  target->SetTransferMode(true);
  target->On(kNetFnFirmware, fakes::kExit, [this](const sim::IpmiCall&) {
    target->SetTransferMode(false);
    return Answer(0, {0x00, 5});
  });
  const CapturedRun refused = RunCaptured([] { Xfer().ExitFwTransferMode(kTarget, true); });
  EXPECT_EQ(refused.errors, (std::vector<int>{kErrFrontPanelLock, kErrFrontPanelLock}));
  EXPECT_FALSE(target->InTransferMode());

  // With -dirhsc there is no BMC: the plain exit only.
  ResetProcessState();
  HscForm();
  target->SetTransferMode(true);
  const CapturedRun direct = RunCaptured([] { Xfer().ExitFwTransferMode(kTarget, true); });
  EXPECT_TRUE(direct.errors.empty());
  EXPECT_EQ(direct.err.find("front panel"), std::string::npos);
  EXPECT_FALSE(target->InTransferMode());
}

TEST_F(FwXferTest, ExtendedExitWithoutAnAnnouncedWaitWaitsSixtySeconds) {
  target->SetTransferMode(true);
  // One data byte: the wait byte did not arrive and is not read.
  target->On(kNetFnFirmware, fakes::kExit, [this](const sim::IpmiCall&) {
    target->SetTransferMode(false);
    return Answer(0, {0x01});
  });
  const CapturedRun run = RunCaptured([] { Xfer().ExitFwTransferMode(kTarget, true); });
  EXPECT_NE(run.err.find("This will take 60 seconds to exit successfully.\n"), std::string::npos);
  EXPECT_GE(ElapsedMs(), 60'000u);
}

// Post-verify: a write goes out with its segment selection, neither waiting for
// its answer (the bridged controller's answers stay in the BMC's queue); the
// read that follows is answered from the segment it names, past the queued
// answers. The mode changes wait for their answers as always.
TEST_F(FwXferTest, PostVerifyLeavesOnlyTheWritesUnanswered) {
  Xfer().SetPostVerify(true);
  CapturedRun run = RunCaptured([] { Xfer().EnterFwTransferMode(kTarget); });
  EXPECT_TRUE(run.errors.empty());
  EXPECT_TRUE(target->InTransferMode());
  EXPECT_EQ(board->Bmc()->QueuedMessages(), 0u);

  const uint8_t bytes[2] = {0x11, 0x22};
  EXPECT_TRUE(Xfer().WriteData(kTarget, 1, 0x40, 2, bytes).Ok());
  EXPECT_EQ(board->Bmc()->QueuedMessages(), 2u);
  EXPECT_EQ(target->segment, 1);
  EXPECT_FALSE(CIpmi::Instance().NoResponse());
  uint8_t buffer[2] = {};
  size_t received = 0;
  EXPECT_EQ(Xfer().ReadData(kTarget, 1, 0x40, 2, buffer, received), 0);
  EXPECT_EQ(Bytes(buffer, buffer + 2), (Bytes{0x11, 0x22}));
  EXPECT_FALSE(ErrorPending());

  // A controller that never leaves is found out.
  target->On(kNetFnFirmware, fakes::kExit, [](const sim::IpmiCall&) { return Answer(0); });
  run = RunCaptured([] { Xfer().ExitFwTransferMode(kTarget, false); });
  EXPECT_EQ(run.errors, (std::vector<int>{kErrExitTransferMode}));
}

TEST_F(FwXferTest, GetModeReadsTheTransferBitAndOverSmbusSaysNormal) {
  target->SetTransferMode(true);
  EXPECT_EQ(Xfer().GetMode(kTarget), kModeTransfer);
  target->SetTransferMode(false);
  EXPECT_EQ(Xfer().GetMode(kTarget), kModeNormal);
  // The IPMB answer cut to two data bytes (and a checksum): no revision byte.
  target->Faults().answerLength = kIpmbAnswerOverhead + 2;
  EXPECT_EQ(Xfer().GetMode(kTarget), kModeUnknown);
  EXPECT_EQ(CErrorList::Instance().HasError(), kErrGetMode);

  // The BMC on SMBus: whatever it answers, it runs its operational code.
  ResetProcessState();
  installed.reset();
  board = fakes::MakeBoard(R"({"smbus": {"devices": [{"type": "miniBmc"}]}})");
  installed = std::make_unique<sim::BoardInstallation>(*board);
  ASSERT_EQ(ReadSmbusBase(), 0);
  activeInterface = InterfaceSmbus;
  CIpmi::Instance().SelectTransport(IpmiTransport::kSmbus);
  board->SmbusDeviceAs<sim::SmbusIpmiSlave>(0x84)->Controller().Identity().transferMode = true;
  EXPECT_EQ(Xfer().GetMode(0x84), kModeNormal);
}

TEST_F(FwXferTest, GetModeWithoutAnswerAsksTwelveTimes) {
  target->Faults().silentRequests = -1;
  const CapturedRun run = RunCaptured([] { EXPECT_EQ(Xfer().GetMode(kTarget), kModeUnknown); });
  EXPECT_EQ(run.out, "Waiting for response from device at c0...\n");
  EXPECT_EQ(run.errors, (std::vector<int>{kErrGetMode}));
  EXPECT_EQ(target->RequestCount(), 12u);
}

TEST_F(FwXferTest, BmcVersionsAreKnownOnlyWhenTheAnswerCarriesThem) {
  struct Case {
    const char* name;
    bool transferMode;
    int answerLength;  // bytes with NetFn, command and completion code
    bool op, boot, pia;
  };
  const Case cases[] = {
      {"auxiliary revision", false, -1, true, true, true},
      {"eleven data bytes", false, 3 + 11, true, false, false},
      {"boot code", true, -1, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetProcessState();
    BmcForm();
    sim::BmcController& bmc = *board->Bmc();
    bmc.Firmware()->SetTransferMode(c.transferMode);
    bmc.Identity().firmwareMajor = 0x03;
    bmc.Identity().firmwareMinor = 0x21;
    bmc.Identity().auxRevision = {0x01, 0x05, 0x02, 0x07};
    bmc.Faults().answerLength = c.answerLength;
    BmcVersions v;
    Xfer().GetBmcVersions(kBmcAddress, v);
    EXPECT_FALSE(ErrorPending());
    EXPECT_EQ(v.op.known, c.op);
    EXPECT_EQ(v.boot.known, c.boot);
    EXPECT_EQ(v.pia.known, c.pia);
    if (c.op) {
      EXPECT_EQ((std::pair{v.op.major, v.op.minor}), (std::pair<uint8_t, uint8_t>{0x03, 0x21}));
    }
    if (c.boot) {
      const std::pair<uint8_t, uint8_t> boot = c.transferMode ? std::pair{0x03, 0x21} : std::pair{0x01, 0x05};
      EXPECT_EQ((std::pair{v.boot.major, v.boot.minor}), boot);
    }
    if (c.pia) {
      EXPECT_EQ((std::pair{v.pia.major, v.pia.minor}), (std::pair<uint8_t, uint8_t>{0x02, 0x07}));
    }
  }
}

TEST_F(FwXferTest, VersionFromAShortAnswerIsNotTaken) {
  target->Faults().answerLength = kIpmbAnswerOverhead + 3;
  uint8_t major = 0x77, minor = 0x77;
  Xfer().GetVersion(kTarget, major, minor);
  EXPECT_EQ(CErrorList::Instance().HasError(), kErrGetVersion);
  EXPECT_EQ(major, 0x77);
  EXPECT_EQ(minor, 0x77);
}

TEST_F(FwXferTest, PlatformCheckAnswers) {
  struct Case {
    const char* name;
    sim::IpmiAnswer answer;
    int recorded;
    uint8_t restore;
  };
  const Case cases[] = {
      {"changed", Answer(0, {1}), 0, 1},
      {"unchanged", Answer(0, {0}), 0, 0},
      {"no such command", Answer(0xC1), 0, 0},
      {"two bytes", Answer(0, {1, 0}), kErrPlatformCheckUnavailable, 0xEE},
      {"refused", Answer(0xD5, {1}), kErrPlatformCheckUnavailable, 0xEE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetProcessState();
    BmcForm();
    target->On(kNetFnOem, 0x0F, [&](const sim::IpmiCall& call) {
      EXPECT_EQ(call.data, (Bytes{0x01, 0x00}));
      return c.answer;
    });
    uint8_t restore = 0xEE;
    Xfer().CheckPlatform(kTarget, restore);
    EXPECT_EQ(CErrorList::Instance().HasError(), c.recorded);
    EXPECT_EQ(restore, c.restore);
  }
}

TEST_F(FwXferTest, RestorationPolledUpTo399TimesThenRestartedThroughTransferMode) {
  struct Case {
    const char* name;
    int doneAfter;  // status requests until the answer reports 1; 0: the start answer does; -1: never
    size_t statusRequests;
    int recorded;
  };
  const Case cases[] = {
      {"done at once", 0, 0, 0},
      {"done after three", 3, 3, 0},
      {"never done", -1, 399, kErrRestoreNvConfig},
  };
  const auto& confirmation = Settings().confirmation;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetProcessState();
    BmcForm();
    int statusSeen = 0;
    int startsSeen = 0;
    target->On(kNetFnOem, 0x02, [&](const sim::IpmiCall& call) {
      EXPECT_TRUE(std::equal(confirmation.begin(), confirmation.end(), call.data.begin()));
      EXPECT_EQ(call.data.size(), 4u);
      // The start comes first and once; every later request asks for the status.
      ++(call.data.at(3) == 0xAA ? startsSeen : statusSeen);
      EXPECT_EQ(startsSeen, 1);
      return Answer(0, {static_cast<uint8_t>(c.doneAfter >= 0 && statusSeen >= c.doneAfter ? 1 : 0)});
    });
    const CapturedRun run = RunCaptured([] { Xfer().RestoreNvConfig(kTarget); });
    EXPECT_EQ(statusSeen, static_cast<int>(c.statusRequests));
    EXPECT_EQ(run.errors.empty() ? 0 : run.errors.front(), c.recorded);
    // Only a completed restoration restarts the controller.
    EXPECT_EQ(Sent(fakes::kEnter), c.recorded == 0 ? 1u : 0u);
    EXPECT_EQ(run.err.find("Non-volatile settings are restored successfully") != std::string::npos,
              c.recorded == 0);
  }
}

}  // namespace

namespace {

// A controller that has taken a selection has a segment register: a later
// refusal, even 0xC1 or one of segment 0, fails the write instead of letting it
// land in the segment still selected, and the next write selects again.
TEST_F(FwXferTest, RefusedSelectionAfterATakenOneIsAFailure) {
  uint8_t bytes[4] = {1, 2, 3, 4};
  ASSERT_TRUE(Xfer().WriteData(kTarget, 1, 0, 4, bytes).Ok());
  for (const uint16_t segment : {uint16_t{2}, uint16_t{0}}) {
    SCOPED_TRACE(segment);
    int refusals = 1;
    target->On(kNetFnFirmware, fakes::kSetSegment, [&](const sim::IpmiCall& call) {
      if (refusals-- > 0) return Answer(0xC1);
      target->segment = static_cast<uint16_t>(call.data.at(0) | call.data.at(1) << 8);
      return Answer(0);
    });
    const size_t writes = Sent(fakes::kWrite);
    EXPECT_FALSE(Xfer().WriteData(kTarget, segment, 0, 4, bytes).Ok());
    EXPECT_EQ(Sent(fakes::kWrite), writes);
    EXPECT_EQ(CErrorList::Instance().HasError(), segment == 0 ? kErrSetSegment2 : kErrSetSegmentFailure);
    CErrorList::Instance().Clear();
    EXPECT_TRUE(Xfer().WriteData(kTarget, segment, 0, 4, bytes).Ok());
    EXPECT_EQ(target->segment, segment);
  }
}

}  // namespace
