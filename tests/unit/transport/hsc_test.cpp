// The direct HSC protocol against a scripted hot-swap controller on the
// virtual SMBus: request blocks and sequence numbers, busy answers polled in
// virtual time, synchronisation, resets, and refused frames.
#include "transport/hsc.h"

#include <gtest/gtest.h>

#include "transport/fwxfer.h"
#include "transport/hwaccess.h"
#include "transport/shared_state.h"
#include "xfer_fakes.h"

namespace {

using fakes::Bytes;

constexpr uint8_t kHsc = 0xC0;

class HscTest : public testing::Test {
 protected:
  void SetUp() override {
    installed.reset();
    board = fakes::MakeBoard(R"({"smbus": {}})");
    installed = std::make_unique<sim::BoardInstallation>(*board);
    hsc = static_cast<fakes::ScriptedHsc*>(
        &board->Smbus()->AddSlave(std::make_unique<fakes::ScriptedHsc>(board->Context(), kHsc)));
    ASSERT_EQ(ReadSmbusBase(), 0);
    activeInterface = InterfaceNone;
    CIpmi::Instance().SelectTransport(IpmiTransport::kDirectHsc);
    CFwXfer::Instance().SetHscMode();
    SmbusTiming.writeRetryPauseMs = 2;
    SmbusTiming.readRetryPauseMs = 2;
    SmbusTiming.pollDelayUs = 10;
  }

  // A SetSegment request in the direct-HSC form.
  static IpmiRequest SetSegment(uint16_t segment, uint8_t writeCommand = kHscSetSegment) {
    IpmiRequest request{};
    request.slaveAddress = kHsc;
    request.writeCommand = writeCommand;
    request.data[0] = static_cast<uint8_t>(segment);
    request.data[1] = static_cast<uint8_t>(segment >> 8);
    request.dataLength = 2;
    return request;
  }
  int Send(IpmiRequest request, IpmiResponse& response) {
    response = {};
    response.readCommand = kHscFetchCommand;
    response.slaveAddress = kHsc;
    return CIpmi::Instance().SendMessage(request, response, kIpmiRetries);
  }
  uint64_t ElapsedMs() const { return board->NowUs() / 1000; }

  std::unique_ptr<sim::VirtualBoard> board;
  std::unique_ptr<sim::BoardInstallation> installed;
  fakes::ScriptedHsc* hsc = nullptr;
};

TEST_F(HscTest, RequestBlockCarriesTheSequenceAndTheAnswerIsMatched) {
  hscSequence = 7;
  IpmiResponse response;
  ASSERT_EQ(Send(SetSegment(0x0102), response), 0);
  ASSERT_EQ(hsc->writes.size(), 1u);
  EXPECT_EQ(hsc->writes[0].command, kHscSetSegment);
  EXPECT_EQ(hsc->writes[0].block, (Bytes{0x07, 0x02, 0x01}));
  EXPECT_EQ(hsc->firmware.segment, 0x0102);
  EXPECT_EQ(response.writeCommand, kHscSetSegment);
  EXPECT_EQ(response.responseSequence, 0x07);
  EXPECT_EQ(response.completionCode, 0);
  EXPECT_EQ(hscSequence, 8);

  // The framed form puts NetFn/LUN and the command after the sequence.
  IpmiRequest framed = SetSegment(0x0003);
  framed.netFn = 0x08;
  framed.lun = 1;
  framed.command = 0x05;
  EXPECT_EQ(HscSend(framed), HscResult::kOk);
  EXPECT_EQ(hsc->writes.back().block, (Bytes{0x00, 0x21, 0x05, 0x03, 0x00}));
}

TEST_F(HscTest, SequenceWrapsFrom255To0) {
  hscSequence = 255;
  IpmiResponse response;
  ASSERT_EQ(Send(SetSegment(1), response), 0);
  EXPECT_EQ(hsc->writes[0].block[0], 0xFF);
  EXPECT_EQ(hscSequence, 0);
}

TEST_F(HscTest, BusyAnswersArePolledTenMillisecondsApart) {
  hsc->busyPolls = 40;
  IpmiResponse response;
  ASSERT_EQ(Send(SetSegment(1), response), 0);
  EXPECT_EQ(hsc->writes.size(), 1u);
  EXPECT_EQ(hsc->reads, 41);
  EXPECT_GE(ElapsedMs(), 40u * kHscPollPauseMs);
  EXPECT_EQ(hsc->resets, 0);
}

TEST_F(HscTest, AnswerWithAnotherSequenceOrCommandIsNotTakenAndTheRequestIsSentAgain) {
  struct Case {
    const char* name;
    Bytes stray;
  };
  for (const Case& c : {Case{"other sequence", {kHscSetSegment, 0x00, 0x05}},
                        Case{"other command", {kHscReadData, 0x00, 0x00}},
                        Case{"no sequence byte", {kHscSetSegment, 0x00}}}) {
    SCOPED_TRACE(c.name);
    SetUp();
    hscSequence = 0;
    hsc->scripted.push_back(c.stray);
    IpmiResponse response;
    ASSERT_EQ(Send(SetSegment(2), response), 0);
    ASSERT_EQ(hsc->writes.size(), 2u) << "sent again after the stray answer";
    // The sequence advances only with a matching answer: both carry 0.
    EXPECT_EQ(hsc->writes[0].block, hsc->writes[1].block);
    EXPECT_EQ(hsc->writes[1].block[0], 0x00);
    EXPECT_EQ(hscSequence, 1);
  }
}

TEST_F(HscTest, NothingPendingSendsTheRequestAgainAtOnce) {
  hsc->scripted.push_back({0x37, kHscNothingPending});
  IpmiResponse response;
  const uint64_t before = ElapsedMs();
  ASSERT_EQ(Send(SetSegment(3), response), 0);
  EXPECT_EQ(hsc->writes.size(), 2u);
  // Two sends with their 10 ms pause each and the transfers' own 2 ms pauses
  // (about 30 ms), without a 10 ms poll pause between the answer and the resend.
  EXPECT_LT(ElapsedMs() - before, 2 * kHscAfterSendMs + kHscPollPauseMs + 5);
}

TEST_F(HscTest, TwoFruitlessAttemptsEndThePassAndSevenPassesGive41) {
  hsc->scripted.assign(100, Bytes{0x37, kHscNothingPending});
  IpmiResponse response;
  EXPECT_EQ(Send(SetSegment(3), response), kIpmiCompletionError);
  EXPECT_EQ(hsc->writes.size(), 14u);
}

TEST_F(HscTest, BeyondFlashIsAnAnswer) {
  hsc->scripted.push_back({kHscReadData, kHscBeyondFlash});
  IpmiRequest read = SetSegment(3, kHscReadData);
  read.dataLength = 3;
  IpmiResponse response;
  EXPECT_EQ(Send(read, response), 0);
  EXPECT_EQ(response.completionCode, kHscBeyondFlash);
  EXPECT_EQ(hsc->writes.size(), 1u);
}

TEST_F(HscTest, OtherCompletionCodesAndUnreadableAnswersAre65) {
  struct Case {
    const char* name;
    std::deque<Bytes> scripted;
  };
  // A block of fewer than two bytes is no answer at all: ten of them fail the read.
  for (const Case& c : {Case{"refused", {{kHscSetSegment, 0xD5, 0x00}}},
                        Case{"one-byte blocks", std::deque<Bytes>(10, Bytes{kHscSetSegment})}}) {
    SCOPED_TRACE(c.name);
    SetUp();
    hsc->scripted = c.scripted;
    IpmiResponse response;
    EXPECT_EQ(Send(SetSegment(3), response), kErrSmbusRead);
  }
}

TEST_F(HscTest, BusyFor500PollsResetsAndSynchronises) {
  struct Case {
    uint8_t writeCommand;
    int expected;
    size_t writes;
  };
  // A reset in the middle of a segment selection or a write is reported (69)
  // with the sequence advanced; any other request is sent again.
  for (const Case& c : {Case{kHscWriteData, kErrHscReset, 1}, Case{kHscSetSegment, kErrHscReset, 1},
                        Case{kHscGetDeviceId, 0, 2}}) {
    SCOPED_TRACE(testing::Message() << std::hex << int{c.writeCommand});
    SetUp();
    hscSequence = 4;
    hsc->scripted.assign(kHscPolls, Bytes{c.writeCommand, kHscBusy});
    IpmiResponse response;
    const uint64_t before = ElapsedMs();
    EXPECT_EQ(Send(SetSegment(1, c.writeCommand), response), c.expected);
    EXPECT_EQ(hsc->resets, 1);
    EXPECT_GE(ElapsedMs() - before, (kHscPolls - 1) * kHscPollPauseMs + kHscAfterResetMs);
    EXPECT_EQ(hsc->writes.size(), c.writes);
    EXPECT_EQ(hscSequence, 5);
  }
}

TEST_F(HscTest, ResetRefusedOrSyncNotNothingPendingIs70) {
  hsc->busyPolls = -1;
  hsc->resetCode = 0x01;
  IpmiResponse response;
  EXPECT_EQ(Send(SetSegment(1, kHscWriteData), response), kErrHscResetFailed);

  SetUp();
  hsc->scripted.push_back({kHscSetSegment, kHscBusy});  // still busy after the reset
  EXPECT_EQ(HscSync(SetSegment(1), true), HscResult::kResetFailed);
}

TEST_F(HscTest, SynchronisationBeforeTheFirstMessageOnly) {
  CIpmi::Instance().SetHscSyncPending();
  IpmiResponse response;
  ASSERT_EQ(Send(SetSegment(1), response), 0);
  // One read (0x7E at once) and no pause before the request.
  EXPECT_EQ(hsc->reads, 2);
  ASSERT_EQ(Send(SetSegment(2), response), 0);
  EXPECT_EQ(hsc->reads, 3);

  // An HSC with an answer pending is read ten times, reset, and must then
  // have nothing pending.
  SetUp();
  hsc->scripted.assign(10, Bytes{0x38, 0x00, 0x09});
  const uint64_t before = ElapsedMs();
  EXPECT_EQ(HscSync(SetSegment(1), false), HscResult::kOk);
  EXPECT_EQ(hsc->reads, 12);
  EXPECT_EQ(hsc->resets, 1);
  EXPECT_GE(ElapsedMs() - before, 9 * kHscPollPauseMs + kHscAfterResetMs);
}

TEST_F(HscTest, RequestTooLongForTheFrameIsRefusedBeforeTheBus) {
  CIpmi::Instance().SetHscSyncPending();
  IpmiRequest request = SetSegment(0, kHscWriteData);
  request.dataLength = kHscMaxRequestData + 1;
  IpmiResponse response;
  EXPECT_EQ(Send(request, response), kErrSmbusSend);
  EXPECT_EQ(board->Smbus()->Transactions(), 0u);
  request.dataLength = kHscMaxRequestData;
  EXPECT_EQ(Send(request, response), 0);
  EXPECT_EQ(hsc->writes.back().block.size(), kHscMaxRequestData + 1);
}

}  // namespace
