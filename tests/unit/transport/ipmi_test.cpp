// IPMI messaging against the virtual board: KCS with IPMB bridging, the SMBus
// transport, the -useKVH3 frames, no-response mode and BMC detection.
#include "transport/ipmi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bmc.h"
#include "board_file.h"
#include "smbus_devices.h"
#include "smbus_host.h"
#include "transport/hwaccess.h"
#include "transport/shared_state.h"
#include "virtual_board.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Address of the IPMB controller in kKcsBoard. Requests to it are bridged through the BMC rather
// than sent over KCS directly.
constexpr uint8_t kLcp = 0x22;
// SMBus address of the kvh3Responder in kKvh3Board and kMiniBoard.
constexpr uint8_t kResponder = 0xC0;
// A BMC on KCS with one IPMB controller at kLcp behind it.
constexpr const char* kKcsBoard =
    R"({"kcs": {}, "bmc": {"ipmb": [{"type": "controller", "address": "0x22"}]}})";
constexpr const char* kKvh3Board = R"({"smbus": {"devices": [{"type": "kvh3Responder"}]}})";
// Puts the mini BMC and the responder on one bus, so a test can write to one device and read the
// answer from the other.
constexpr const char* kMiniBoard =
    R"({"smbus": {"devices": [{"type": "miniBmc"}, {"type": "kvh3Responder"}]}})";

// All other fields are value-initialized, so lun and writeCommand stay zero unless a test sets
// them. The data bytes are copied into the fixed request array, so they must fit in it.
IpmiRequest Request(uint8_t address, uint8_t netFn, uint8_t command, const Bytes& data = {}) {
  IpmiRequest request{};
  request.slaveAddress = address;
  request.netFn = netFn;
  request.command = command;
  std::copy(data.begin(), data.end(), request.data.begin());
  request.dataLength = static_cast<uint16_t>(data.size());
  return request;
}

// Only the first dataLength bytes count as the answer's data.
Bytes DataOf(const IpmiResponse& response) {
  return Bytes(response.data.begin(), response.data.begin() + response.dataLength);
}

class IpmiTest : public testing::Test {
 protected:
  void SetUp() override { NewBoard(kKcsBoard); }

  // Releasing CIpmi drops flags such as fast poll and no-response mode. Then KCS is selected
  // again, both as activeInterface and as the transport, before a new board is installed.
  void NewBoard(const char* json) {
    CIpmi::Release();
    activeInterface = InterfaceKcs;
    CIpmi::Instance().SelectTransport(IpmiTransport::kKcs);
    NewBoardKeepingIpmi(json);
  }

  // A fresh board under the same CIpmi flags.
  void NewBoardKeepingIpmi(const char* json = kKcsBoard) {
    // The installation is reset before the new board is built, so the two boards are never
    // installed at once.
    installed.reset();
    std::string error;
    board = sim::MakeBoard(json, error);
    ASSERT_NE(board, nullptr) << error;
    installed = std::make_unique<sim::BoardInstallation>(*board);
  }

  // -useKVH3 or the mini BMC: the host controller found as the driver finds it.
  void NewSmbusBoard(const char* json) {
    NewBoard(json);
    // 0 means the SMBus host controller's base was read the way the driver reads it. The SMBus and
    // KVH3 transports need this before any exchange.
    ASSERT_EQ(ReadSmbusBase(), 0);
  }

  // Every exchange gets kIpmiRetries passes. The request is taken by value, so a test can reuse
  // its own copy afterwards.
  int Send(IpmiRequest request, IpmiResponse& response) {
    return CIpmi::Instance().SendMessage(request, response, kIpmiRetries);
  }

  Bytes IdentityOf(sim::IpmiController& controller) { return controller.Identity().Encode(); }
  sim::BmcController& Bmc() { return *board->Bmc(); }
  sim::IpmiController& Lcp() { return *board->IpmbController(kLcp); }
  sim::Kvh3Responder& Responder() { return *board->SmbusDeviceAs<sim::Kvh3Responder>(kResponder); }
  // Time on the virtual board's clock, in microseconds divided by 1000. Waits in the code under
  // test advance this clock rather than taking real time.
  uint64_t ElapsedMs() const { return board->NowUs() / 1000; }

  std::unique_ptr<sim::VirtualBoard> board;
  std::unique_ptr<sim::BoardInstallation> installed;
};

// The expected value is 256 minus the byte sum, modulo 256. For example, 0x20 + 0x18 = 0x38 gives
// 0xC8; an empty list gives 0; and 0xFF + 0x01 wraps to 0, which gives 0.
TEST(IpmiChecksum, TwosComplementOfTheByteSum) {
  struct Case {
    Bytes bytes;
    uint8_t expected;
  };
  for (const Case& c : {Case{{}, 0x00}, Case{{0x20, 0x18}, 0xC8}, Case{{0x01}, 0xFF},
                        Case{{0xFF, 0x01}, 0x00}, Case{{0x20, 0x06, 0x01}, 0xD9}}) {
    EXPECT_EQ(CIpmi::Checksum(c.bytes), c.expected);
  }
}

// Every result maps to one of the codes SendMessage is documented to return,
// and only success maps to 0.
TEST(IpmiResult, EveryResultHasAPublicErrorCode) {
  const std::set<int> publicCodes = {kIpmiUnexpectedCommand, kIpmiCompletionError,  kIpmiNoMessage,
                                     kIpmiSmbusSendFailure,  kIpmiSmbusReadFailure, kErrSmbusMismatch,
                                     kErrHscReset,           kErrHscResetFailed};
  EXPECT_EQ(ErrorCodeOf(IpmiResult::kOk), 0);
  // Walks every enumerator value from just after kOk up to kHscResetFailed. The loop relies on the
  // values being contiguous, with kHscResetFailed as the last one.
  for (int value = static_cast<int>(IpmiResult::kOk) + 1;
       value <= static_cast<int>(IpmiResult::kHscResetFailed); ++value) {
    const int code = ErrorCodeOf(static_cast<IpmiResult>(value));
    EXPECT_TRUE(publicCodes.contains(code)) << value << " -> " << code;
  }
}

// Without a transport to carry it, an exchange ends at once without a port access.
TEST_F(IpmiTest, ExchangeWithoutATransportEndsAtOnce) {
  // With kNone selected, SendMessage returns kErrCompletionCode, the virtual clock does not move,
  // and the BMC records no request.
  CIpmi::Instance().SelectTransport(IpmiTransport::kNone);
  const uint64_t before = board->NowUs();
  IpmiResponse response{};
  EXPECT_EQ(Send(Request(kBmcAddress, kNetFnApp, kCmdGetDeviceId), response), kErrCompletionCode);
  EXPECT_EQ(board->NowUs(), before);
  EXPECT_TRUE(Bmc().RecentRequests().empty());
}

TEST_F(IpmiTest, RequestToTheBmcGoesStraightOverKcs) {
  IpmiResponse response{};
  ASSERT_EQ(Send(Request(kBmcAddress, kNetFnApp, kCmdGetDeviceId), response), 0);
  // 0x07 is the response NetFn that matches the App request NetFn 0x06.
  EXPECT_EQ(response.netFn, 0x07);
  EXPECT_EQ(response.lun, 0);
  EXPECT_EQ(response.command, kCmdGetDeviceId);
  EXPECT_EQ(response.completionCode, 0);
  EXPECT_EQ(DataOf(response), IdentityOf(Bmc()));
  // The KCS write is the NetFn/LUN byte (0x06 << 2 | LUN 0 = 0x18), then the command 0x01.
  EXPECT_EQ(board->Kcs()->LastRequest(), (Bytes{0x18, 0x01}));
  EXPECT_EQ(Bmc().RequestCount(), 1u);
  EXPECT_EQ(Lcp().RequestCount(), 0u);
}

TEST_F(IpmiTest, RequestToAnotherControllerIsBridgedAndPolledFor) {
  // The bridge holds the controller's answer for 30 ms, which forces several Get Message polls.
  Bmc().Bridge().answerDelayUs = 30'000;
  IpmiResponse response{};
  ASSERT_EQ(Send(Request(kLcp, kNetFnApp, kCmdGetDeviceId), response), 0);
  EXPECT_EQ(response.slaveAddress, kLcp);
  EXPECT_EQ(response.command, kCmdGetDeviceId);
  EXPECT_EQ(response.completionCode, 0);
  EXPECT_EQ(DataOf(response), IdentityOf(Lcp()));

  // Send Message: channel 0, then the IPMB frame from the BMC's LUN 2, sequence 1.
  const sim::IpmiCall& sent = Bmc().RecentRequests().front();
  EXPECT_EQ(sent.command, kCmdSendMessage);
  // The bytes are: channel 0; target 0x22; NetFn/LUN 0x18; checksum 0xC6 (0x22 + 0x18 = 0x3A,
  // 0x100 − 0x3A = 0xC6); requester 0x20; 0x06 = sequence 1 << 2 | LUN 2; command 0x01; checksum
  // 0xD9 (0x20 + 0x06 + 0x01 = 0x27, 0x100 − 0x27 = 0xD9).
  EXPECT_EQ(sent.data, (Bytes{0x00, 0x22, 0x18, 0xC6, 0x20, 0x06, 0x01, 0xD9}));
  // The answer waited 30 ms: Get Message was asked several times, 5 ms apart.
  EXPECT_GE(Bmc().RequestCount(), 1u + 6u);
  EXPECT_EQ(Bmc().RecentRequests().back().command, kCmdGetMessage);

  // Without the pause between polls the BMC is asked far more often.
  const size_t pausedPolls = Bmc().RequestCount();
  // The fast-poll flag survives NewBoardKeepingIpmi, which only replaces the board and its
  // counters.
  CIpmi::Instance().SetFastPoll(true);
  NewBoardKeepingIpmi();
  Bmc().Bridge().answerDelayUs = 30'000;
  ASSERT_EQ(Send(Request(kLcp, kNetFnApp, kCmdGetDeviceId), response), 0);
  EXPECT_GT(Bmc().RequestCount(), 3 * pausedPolls);

  // The request's data travel inside the frame; the target's completion code comes back.
  ASSERT_EQ(Send(Request(kLcp, 0x08, 0x02, {0x10, 0x20, 0x30}), response), 0);
  EXPECT_EQ(Lcp().RecentRequests().back().data, (Bytes{0x10, 0x20, 0x30}));
  // The target's completion code is passed through in the response, while SendMessage still
  // returns 0.
  EXPECT_EQ(response.completionCode, 0xC1);
}

TEST_F(IpmiTest, GetMessageAnswersNotFromTheTargetAreDiscarded) {
  // Ahead of the target's answer waits one from another responder, or the
  // target's answer to an earlier request of another NetFn that was sent
  // without reading its response (the upload of a post-verify update).
  for (const bool earlierExchange : {false, true}) {
    SCOPED_TRACE(earlierExchange ? "earlier exchange" : "another responder");
    NewBoard(kKcsBoard);
    IpmiResponse response{};
    if (earlierExchange) {
      // In no-response mode this bridged NetFn 0x08 request is sent without its answer being read,
      // so that answer stays queued in the BMC.
      CIpmi::Instance().SetNoResponse(1);
      ASSERT_EQ(Send(Request(kLcp, 0x08, kCmdGetDeviceId), response), 0);
      CIpmi::Instance().SetNoResponse(0);
      ASSERT_EQ(Bmc().QueuedMessages(), 1u);
    } else {
      // One answer from another responder is placed ahead of the target's answer.
      Bmc().Bridge().strayAnswers = 1;
    }
    response = {};
    ASSERT_EQ(Send(Request(kLcp, kNetFnApp, kCmdGetDeviceId), response), 0);
    EXPECT_EQ(response.slaveAddress, kLcp);
    EXPECT_EQ(response.completionCode, 0);
    EXPECT_EQ(DataOf(response), IdentityOf(Lcp()));
    // An empty queue shows the non-matching answer was read off and dropped, not left behind.
    EXPECT_EQ(Bmc().QueuedMessages(), 0u);
  }
}

TEST_F(IpmiTest, EachBridgedRequestCarriesTheNextSixBitSequence) {
  IpmiResponse response{};
  std::vector<int> sequences;
  for (int i = 0; i < 65; ++i) {
    ASSERT_EQ(Send(Request(kLcp, kNetFnApp, kCmdGetDeviceId), response), 0);
    const auto& recent = Bmc().RecentRequests();
    const auto sent = std::find_if(recent.rbegin(), recent.rend(),
                                   [](const sim::IpmiCall& call) { return call.command == kCmdSendMessage; });
    ASSERT_NE(sent, recent.rend());
    // The sequence number is the top six bits of data byte 5: the first frame byte after the
    // channel and the five bytes of IPMB header before it. The search runs from the end, because
    // Get Message polls follow each Send Message.
    sequences.push_back(sent->data[5] >> 2);
    EXPECT_EQ(sent->data[5] & 3, 2) << "answers come back to the BMC's LUN 2";
  }
  // Sequences start at 1, reach 63 on the 63rd request, and wrap to 0 and then 1. So after the
  // wrap, 0 is used as well.
  EXPECT_EQ(sequences[0], 1);
  EXPECT_EQ(sequences[62], 63);
  EXPECT_EQ(sequences[63], 0);
  EXPECT_EQ(sequences[64], 1);
}

// The target answers a timed-out request after all; that late answer waits in
// the BMC's queue ahead of the answer to the next request of the same NetFn and
// command, and only the sequence number tells them apart.
TEST_F(IpmiTest, LateAnswerToATimedOutRequestIsNotTakenForTheNext) {
  // The answer is delayed one second past the Get Message timeout. The first exchange therefore
  // fails with kIpmiNoMessage and leaves its late answer queued.
  Bmc().Bridge().answerDelayUs = (kGetMessageTimeoutMs + 1000) * 1000ull;
  IpmiResponse response{};
  EXPECT_EQ(Send(Request(kLcp, kNetFnApp, kCmdGetDeviceId), response), kIpmiNoMessage);
  ASSERT_EQ(Bmc().QueuedMessages(), 1u);

  Bmc().Bridge().answerDelayUs = 0;
  // The changed identity byte marks the answer that belongs to the second request; DataAt(3) must
  // show 0x99.
  Lcp().Identity().firmwareMinor = 0x99;
  response = {};
  ASSERT_EQ(Send(Request(kLcp, kNetFnApp, kCmdGetDeviceId), response), 0);
  EXPECT_EQ(response.DataAt(3), 0x99);
  EXPECT_EQ(Bmc().QueuedMessages(), 0u);
}

// A bridged frame holds 120 data bytes, an SMBus frame 60: longer requests are
// refused before any port is touched (on KCS every pass fails to send: 41).
TEST_F(IpmiTest, RequestTooLongForItsFrameTouchesNoPort) {
  IpmiResponse response{};
  // 121 bytes is one more than a bridged frame holds. The request fails with kIpmiCompletionError
  // and makes no port access; 120 bytes then go through.
  IpmiRequest bridged = Request(kLcp, 0x08, 0x01, Bytes(121, 0x11));
  const uint64_t before = board->PortAccesses();
  EXPECT_EQ(Send(bridged, response), kIpmiCompletionError);
  EXPECT_EQ(board->PortAccesses(), before);
  bridged.dataLength = 120;
  EXPECT_EQ(Send(bridged, response), 0);
  EXPECT_EQ(Lcp().RecentRequests().back().data.size(), 120u);

  // The same limit is checked on SMBus: 61 bytes exceed the 60 that an SMBus frame carries. The
  // request fails with kIpmiSmbusSendFailure, and no bus transaction is counted.
  NewSmbusBoard(kMiniBoard);
  activeInterface = InterfaceSmbus;
  CIpmi::Instance().SelectTransport(IpmiTransport::kSmbus);
  IpmiRequest smbus = Request(kMiniBmcAddress, 0x08, 0x01, Bytes(61, 0x22));
  smbus.writeCommand = 0x02;
  EXPECT_EQ(Send(smbus, response), kIpmiSmbusSendFailure);
  EXPECT_EQ(board->Smbus()->Transactions(), 0u);
}

// DataAt is bounded both by dataLength and by the data array itself. With dataLength set to 500,
// index 127 still reads back, but index 128 reads zero.
TEST(IpmiResponseFields, DataBeyondWhatArrivedReadsZero) {
  IpmiResponse response{};
  response.data.fill(0x5A);
  response.dataLength = 11;
  EXPECT_EQ(response.DataAt(10), 0x5A);
  EXPECT_EQ(response.DataAt(11), 0);
  EXPECT_EQ(response.DataAt(14), 0);
  response.dataLength = 500;  // a length no record holds
  EXPECT_EQ(response.DataAt(127), 0x5A);
  EXPECT_EQ(response.DataAt(128), 0);
}

TEST_F(IpmiTest, NoUsableGetMessageAnswerWithinFiveSecondsIs42) {
  struct Case {
    const char* name;
    int silentRequests;
    int answerLength;
  };
  // A short answer: responder, sequence, command and code are not all there.
  for (const Case& c : {Case{"silent target", -1, -1}, Case{"short answer", 0, 5}}) {
    SCOPED_TRACE(c.name);
    NewBoard(kKcsBoard);
    Lcp().Faults().silentRequests = c.silentRequests;
    Lcp().Faults().answerLength = c.answerLength;
    IpmiResponse response{};
    EXPECT_EQ(Send(Request(kLcp, kNetFnApp, kCmdGetDeviceId), response), kIpmiNoMessage);
    EXPECT_GE(ElapsedMs(), kGetMessageTimeoutMs);
    EXPECT_EQ(Lcp().RequestCount(), 1u) << "a failed receive is not retried";
    EXPECT_EQ(response.dataLength, 0);
  }
}

TEST_F(IpmiTest, BusyAnswersAreRetriedForSevenPasses) {
  struct Case {
    uint8_t address;
    int busyAnswers;
    int expected;
  };
  // Six busy answers followed by a real one fit into the seven passes. Seven busy answers, or
  // endless ones (-1), give kIpmiCompletionError. In every case the target sees exactly seven
  // requests, whether it is reached directly or bridged.
  for (const Case& c :
       {Case{kBmcAddress, 6, 0}, Case{kBmcAddress, 7, kIpmiCompletionError},
        Case{kBmcAddress, -1, kIpmiCompletionError}, Case{kLcp, 6, 0}, Case{kLcp, 7, kIpmiCompletionError}}) {
    SCOPED_TRACE(testing::Message() << std::hex << int{c.address} << " busy " << c.busyAnswers);
    NewBoard(kKcsBoard);
    // The cast gives both branches of the conditional the common base type.
    sim::IpmiController& target = c.address == kBmcAddress ? static_cast<sim::IpmiController&>(Bmc()) : Lcp();
    target.Faults().busyAnswers = c.busyAnswers;
    IpmiResponse response{};
    EXPECT_EQ(Send(Request(c.address, kNetFnApp, kCmdGetDeviceId), response), c.expected);
    EXPECT_EQ(target.RequestCount(), 7u);
  }
}

TEST_F(IpmiTest, ExchangeFailuresOnKcs) {
  struct Case {
    const char* name;
    int wrongCommandAnswers;
    int errorAtReadStart;
    int errorAfterWriteBytes;
    int expected;
    size_t bmcRequests;
  };
  // An answer naming another command fails at once with kIpmiUnexpectedCommand, after a single BMC
  // request. A failing read start gives kIpmiNoMessage. A write that fails on every pass gives
  // kIpmiCompletionError. In the last two cases the BMC records no request.
  const Case cases[] = {
      {"answer names another command", 1, 0, -1, kIpmiUnexpectedCommand, 1},
      {"read phase fails", 0, 1, -1, kIpmiNoMessage, 0},
      {"write phase fails on every pass", 0, 0, 1, kIpmiCompletionError, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewBoard(kKcsBoard);
    Bmc().Faults().wrongCommandAnswers = c.wrongCommandAnswers;
    board->Kcs()->Faults().errorAtReadStart = c.errorAtReadStart;
    board->Kcs()->Faults().errorAfterWriteBytes = c.errorAfterWriteBytes;
    IpmiResponse response{};
    EXPECT_EQ(Send(Request(kBmcAddress, kNetFnApp, kCmdGetDeviceId), response), c.expected);
    EXPECT_EQ(Bmc().RequestCount(), c.bmcRequests);
  }
}

TEST_F(IpmiTest, NoResponseModeWritesAndMakesUpASuccessfulAnswer) {
  CIpmi::Instance().SetNoResponse(1);
  const IpmiRequest request = Request(kBmcAddress, 0x08, 0x01, {0x00, 0x10, 0xAA});
  IpmiResponse response{};
  ASSERT_EQ(Send(request, response), 0);
  // Only the write happens: NetFn/LUN 0x20 (0x08 << 2), command 0x01, then the data.
  EXPECT_EQ(board->Kcs()->LastRequest(), (Bytes{0x20, 0x01, 0x00, 0x10, 0xAA}));
  // The made-up answer carries the response NetFn (the request's plus one), the same command and
  // slave address, and completion code 0.
  EXPECT_EQ(response.netFn, 0x09);
  EXPECT_EQ(response.command, 0x01);
  EXPECT_EQ(response.slaveAddress, kBmcAddress);
  EXPECT_EQ(response.completionCode, 0);
  EXPECT_GE(ElapsedMs(), kNoResponseSettleMs);
  // No read phase: the BMC's answer is still waiting in the interface.
  EXPECT_EQ(board->InPort(sim::KcsInterface::kStatusPort) & 0xC0, sim::kKcsStateRead);

  // With no-response mode off again, the next exchange still succeeds, even though the earlier
  // answer was left unread in the interface.
  CIpmi::Instance().SetNoResponse(0);
  ASSERT_EQ(Send(Request(kBmcAddress, kNetFnApp, kCmdGetDeviceId), response), 0);
  EXPECT_EQ(DataOf(response), IdentityOf(Bmc()));
}

// Bridged requests sent without waiting leave their answers in the BMC's
// receive queue, which drops what arrives once it is full: the next request
// whose answer is awaited first reads them off, and its own answer arrives.
TEST_F(IpmiTest, UnreadBridgedAnswersAreReadOffBeforeAnAnsweredRequest) {
  CIpmi::Instance().SetNoResponse(1);
  IpmiResponse response{};
  // Four more requests than the queue holds, none of them read. The queue keeps kReceiveQueueDepth
  // answers and drops the rest.
  for (size_t i = 0; i < sim::BmcController::kReceiveQueueDepth + 4; ++i) {
    ASSERT_EQ(Send(Request(kLcp, kNetFnApp, kCmdGetDeviceId), response), 0);
  }
  EXPECT_EQ(Bmc().QueuedMessages(), sim::BmcController::kReceiveQueueDepth);
  CIpmi::Instance().SetNoResponse(0);
  ASSERT_EQ(Send(Request(kLcp, kNetFnApp, kCmdGetDeviceId), response), 0);
  EXPECT_EQ(DataOf(response), IdentityOf(Lcp()));
  EXPECT_EQ(Bmc().QueuedMessages(), 0u);
}

TEST_F(IpmiTest, SmbusTransportToTheMiniBmc) {
  NewSmbusBoard(kMiniBoard);
  CIpmi::Instance().SelectTransport(IpmiTransport::kSmbus);
  // GetDeviceId to the mini BMC has to succeed on this transport before the framing checks below.
  EXPECT_EQ(CIpmi::Instance().GetDeviceId(kMiniBmcAddress), 0);

  // Commands without an answer: one write, no read, the block framed or not.
  IpmiRequest enter = Request(kResponder, 0x24, 0x06, {0x12, 0x34});
  enter.writeCommand = 0x30;
  enter.lun = 3;
  IpmiRequest write = Request(kResponder, 0, 0, {1, 2, 3});
  write.writeCommand = 0x32;
  const size_t before = board->Smbus()->Transactions();
  IpmiResponse response{};
  ASSERT_EQ(Send(enter, response), 0);
  ASSERT_EQ(Send(write, response), 0);
  EXPECT_EQ(board->Smbus()->Transactions() - before, 2u);
  ASSERT_EQ(Responder().Writes().size(), 2u);
  EXPECT_EQ(Responder().Writes()[0].command, 0x30);
  // The framed block is NetFn/LUN 0x93 (0x24 << 2 | 3), then command 0x06, then the data. The
  // second write carries its data alone, and neither write is followed by a read.
  EXPECT_EQ(Responder().Writes()[0].block, (Bytes{0x93, 0x06, 0x12, 0x34}));
  EXPECT_EQ(Responder().Writes()[1].block, (Bytes{1, 2, 3}));

  // A framed request longer than the 64-byte frame is refused without traffic.
  IpmiRequest tooLong = Request(kMiniBmcAddress, kNetFnApp, kCmdGetDeviceId, Bytes(61, 0x55));
  tooLong.writeCommand = 0x02;
  // The exchange is refused before anything reaches the bus, which the unchanged port-access count
  // shows.
  const uint64_t accesses = board->PortAccesses();
  EXPECT_EQ(Send(tooLong, response), kIpmiSmbusSendFailure);
  EXPECT_EQ(board->PortAccesses(), accesses);
}

TEST_F(IpmiTest, SmbusReceiveTakesFiveAttemptsAndNeedsMoreThanAHeader) {
  struct Case {
    int failedReads;
    int readCount;
    int expected;
  };
  // Each block read makes 50 transfers before it gives up with nothing.
  for (const Case& c : {Case{4 * 50, -1, 0}, Case{5 * 50, -1, kIpmiSmbusReadFailure},
                        Case{0, 3, kIpmiSmbusReadFailure}, Case{0, 4, 0}}) {
    SCOPED_TRACE(testing::Message() << c.failedReads << " " << c.readCount);
    NewSmbusBoard(kMiniBoard);
    CIpmi::Instance().SelectTransport(IpmiTransport::kSmbus);
    ASSERT_EQ(CIpmi::Instance().GetDeviceId(kMiniBmcAddress), 0);
    // The faults are set after GetDeviceId, so that exchange runs without them.
    sim::SmbusSlave& mini = *board->SmbusDevice(kMiniBmcAddress);
    mini.BusFaults().noAck = c.failedReads;
    mini.BusFaults().readCount = c.readCount;
    // The write goes to another device, so the mini BMC's faults meet only the reads.
    IpmiRequest request = Request(kResponder, kNetFnApp, kCmdGetDeviceId);
    request.writeCommand = 0x02;
    IpmiResponse response{};
    response.readCommand = 0x03;
    // The answer is read from the mini BMC with command 0x03, although the request went to the
    // responder.
    response.slaveAddress = kMiniBmcAddress;
    EXPECT_EQ(Send(request, response), c.expected);
    if (c.expected == 0) {
      EXPECT_EQ(response.command, kCmdGetDeviceId);
      EXPECT_EQ(response.dataLength, c.readCount < 0 ? 15 : c.readCount - 3);
    }
  }
}

TEST_F(IpmiTest, Kvh3RequestFrameWhenNoAnswerIsAwaited) {
  NewSmbusBoard(kKvh3Board);
  CIpmi::Instance().SelectTransport(IpmiTransport::kKvh3);
  CIpmi::Instance().SetNoResponse(1);
  IpmiResponse response{};
  // In no-response mode the frame is written once, and nothing is read back.
  ASSERT_EQ(Send(Request(kBmcAddress, 0x08, 0x02, {0x10, 0x20, 0x30}), response), 0);
  ASSERT_EQ(Responder().Writes().size(), 1u);
  const sim::RecordedWrite& frame = Responder().Writes()[0];
  EXPECT_EQ(frame.address, kBmcAddress);
  EXPECT_EQ(frame.command, 0x20);  // the NetFn/LUN byte
  // The last byte, 0x3A, is the two's-complement checksum of the bytes after the first: 0x44 +
  // 0x20 + 0x02 + 0x10 + 0x20 + 0x30 = 0xC6, and 0x100 − 0xC6 = 0x3A.
  EXPECT_EQ(frame.block, (Bytes{0xC0, 0x44, 0x20, 0x02, 0x10, 0x20, 0x30, 0x3A}));
  EXPECT_TRUE(Responder().Reads().empty());
  EXPECT_EQ(response.netFn, 0x09);
}

TEST_F(IpmiTest, Kvh3AnswerIsThe26ByteReadAlone) {
  struct Case {
    const char* name;
    uint8_t command;
    uint8_t completion;
    int expected;
  };
  const Case cases[] = {
      {"answer", 0x02, 0x00, 0},
      {"answer with a completion code", 0x02, 0xC1, 0},
      {"read error code", 0x02, 0xCB, kIpmiNoMessage},
      {"another command", 0x03, 0x00, kIpmiUnexpectedCommand},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewSmbusBoard(kKvh3Board);
    CIpmi::Instance().SelectTransport(IpmiTransport::kKvh3);
    Bytes answer(26);
    // A 26-byte answer with distinct filler bytes. Byte 5 carries the command and byte 6 the
    // completion code, and the data taken are bytes 7 through 24.
    for (size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<uint8_t>(0x40 + i);
    answer[5] = c.command;
    answer[6] = c.completion;
    Responder().ScriptAnswer(answer);
    IpmiResponse response{};
    EXPECT_EQ(Send(Request(kBmcAddress, 0x08, 0x02, {0xAB, 0xCD, 0xEF}), response), c.expected);
    EXPECT_TRUE(Responder().Writes().empty()) << "the request itself is not sent";
    ASSERT_EQ(Responder().Reads().size(), 1u);
    // The read records the request's first two data bytes; the request itself is never written.
    EXPECT_EQ(Responder().Reads()[0], (std::array<uint8_t, 2>{0xAB, 0xCD}));
    // The answer is read only after at least kKvh3ResponseDelayMs of virtual time.
    EXPECT_GE(ElapsedMs(), kKvh3ResponseDelayMs);
    if (c.expected == 0) {
      // A completion code other than the read error code is passed through with result 0. The code
      // 0xCB gives kIpmiNoMessage, and a wrong command gives kIpmiUnexpectedCommand.
      EXPECT_EQ(response.completionCode, c.completion);
      EXPECT_EQ(DataOf(response), Bytes(answer.begin() + 7, answer.begin() + 25));
    }
  }

  // Busy answers end the pass; seven of them end the exchange.
  NewSmbusBoard(kKvh3Board);
  CIpmi::Instance().SelectTransport(IpmiTransport::kKvh3);
  Bytes busy(26, 0);
  busy[5] = 0x02;
  busy[6] = kCompletionNodeBusy;
  // Seven scripted busy answers mean seven reads and then kIpmiCompletionError.
  for (int i = 0; i < 7; ++i) Responder().ScriptAnswer(busy);
  IpmiResponse response{};
  EXPECT_EQ(Send(Request(kBmcAddress, 0x08, 0x02), response), kIpmiCompletionError);
  EXPECT_EQ(Responder().Reads().size(), 7u);
}

TEST_F(IpmiTest, DetectionOnEveryKindOfBoard) {
  struct Case {
    const char* name;
    const char* json;
    bool skipSmbus;
    int expected;
    uint8_t interface;
    uint8_t address;
  };
  // skipSmbus leaves KCS detection unaffected, but a mini BMC on SMBus then goes undetected. A bus
  // without a mini BMC still selects SMBus at 0x84 and fails with kIpmiGetVersionError. A zero
  // base, a failing PCI read, or no interface at all give kIpmiBmcNotDetected with InterfaceNone
  // and address 0.
  const Case cases[] = {
      {"BMC on KCS", kKcsBoard, false, 0, InterfaceKcs, 0x20},
      {"BMC on KCS, -dirhsc", kKcsBoard, true, 0, InterfaceKcs, 0x20},
      {"silent BMC on KCS", R"({"kcs": {}, "bmc": {"faults": {"silentRequests": -1}}})", false,
       kIpmiGetVersionError, InterfaceKcs, 0x20},
      {"mini BMC on SMBus", kMiniBoard, false, 0, InterfaceSmbus, 0x84},
      {"mini BMC on SMBus, -dirhsc", kMiniBoard, true, kIpmiBmcNotDetected, InterfaceNone, 0},
      {"SMBus without a mini BMC", R"({"smbus": {}})", false, kIpmiGetVersionError, InterfaceSmbus, 0x84},
      {"SMBus base of 0", R"({"smbus": {"ioBaseRegister": "0x0001"}})", false, kIpmiBmcNotDetected,
       InterfaceNone, 0},
      {"PCI read fails", R"({"smbus": {"readFails": true}})", false, kIpmiBmcNotDetected, InterfaceNone, 0},
      {"neither", "{}", false, kIpmiBmcNotDetected, InterfaceNone, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewBoard(c.json);
    const BmcDetection detected = CIpmi::Instance().DetectBmc(c.skipSmbus);
    EXPECT_EQ(detected.result, c.expected);
    EXPECT_EQ(activeInterface, c.interface);
    EXPECT_EQ(detected.address, c.address);
  }
}

TEST_F(IpmiTest, DeviceIdNeedsCodeZeroAndFourDataBytes) {
  struct Case {
    int answerLength;
    int busyAnswers;
    int expected;
  };
  // An answer length of 7 passes and 6 fails. Endless busy answers fail too, because a busy code
  // is not code zero.
  for (const Case& c :
       {Case{7, 0, 0}, Case{6, 0, kIpmiGetVersionError}, Case{-1, -1, kIpmiGetVersionError}}) {
    SCOPED_TRACE(c.answerLength);
    NewBoard(kKcsBoard);
    Bmc().Faults().answerLength = c.answerLength;
    Bmc().Faults().busyAnswers = c.busyAnswers;
    EXPECT_EQ(CIpmi::Instance().GetDeviceId(kBmcAddress), c.expected);
  }
}

}  // namespace
