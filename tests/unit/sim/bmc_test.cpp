// The controller dispatcher and the BMC's IPMB bridge, driven over KCS.
#include "bmc.h"

#include <gtest/gtest.h>

#include "fw_controller.h"
#include "sim_test_support.h"

namespace {

using simtest::Bytes;
using simtest::KcsHost;

// Sequence number carried in every bridged request; the answer must return it as kSeq << 2 in its
// sequence/LUN byte.
constexpr uint8_t kSeq = 0x05;

// Send Message to `target` carrying an IPMB request from the BMC's address.
Bytes SendMessage(uint8_t target, uint8_t netFn, uint8_t command, const Bytes& data, uint8_t channel = 0) {
  // The first IPMB frame part is the responder address and NetFn with LUN 0, followed by its
  // checksum. Each checksum makes its bytes sum to zero, so IpmbChecksum over the bytes plus their
  // checksum gives 0.
  Bytes frame{target, static_cast<uint8_t>(netFn << 2)};
  frame.push_back(sim::IpmbChecksum(frame));
  // 0x20 is the BMC as requester. 0x05 << 2 | 2 = 0x16 puts the sequence in the top six bits and
  // requester LUN 2 in the low two.
  Bytes tail{0x20, static_cast<uint8_t>(kSeq << 2 | 2), command};
  tail.insert(tail.end(), data.begin(), data.end());
  tail.push_back(sim::IpmbChecksum(tail));
  // 0x18 is NetFn 0x06 shifted past the LUN bits, 0x34 is Send Message, and the channel byte comes
  // before the IPMB frame.
  Bytes request{0x18, 0x34, channel};
  request.insert(request.end(), frame.begin(), frame.end());
  request.insert(request.end(), tail.begin(), tail.end());
  return request;
}

// App NetFn with command 0x33, Get Message, which takes no data.
const Bytes kGetMessage{0x18, 0x33};

class BmcTest : public testing::Test {
 protected:
  // One KCS interface, one BMC, and one IPMB controller at 0x22 whose product id 0x4321 is checked
  // in bridged answers.
  std::unique_ptr<sim::VirtualBoard> board = simtest::Board(
      R"({"kcs": {}, "bmc": {"ipmb": [{"type": "controller", "address": "0x22",
          "deviceId": {"productId": "0x4321"}}]}})");
  KcsHost host{*board};
  sim::IpmiController& lcp = *board->IpmbController(0x22);
};

TEST_F(BmcTest, DispatcherAnswersUnknownAndShortRequestsCentrally) {
  struct Case {
    Bytes request;
    Bytes answer;
  };
  // Each answer's NetFn is the request's plus one with the LUN kept: 0x18 gives 0x1C, 0x28 gives
  // 0x2C, and 0x19 (LUN 1) gives 0x1D.
  const Case cases[] = {
      {{0x18, 0x02}, {0x1C, 0x02, sim::kCcInvalidCommand}},               // unknown App command
      {{0x28, 0x01}, {0x2C, 0x01, sim::kCcInvalidCommand}},               // Get Device ID under another NetFn
      {{0x18, 0x34, 0x00, 0x22}, {0x1C, 0x34, sim::kCcRequestTooShort}},  // Send Message without a frame
      {{0x19, 0x33}, {0x1D, 0x33, sim::kCcMessageQueueEmpty}},            // the LUN comes back
  };
  for (const Case& c : cases) {
    EXPECT_EQ(host.Exchange(c.request), c.answer);
  }
}

TEST_F(BmcTest, GetDeviceIdCarriesTheConfiguredFields) {
  // The identity is edited after the board is built; Get Device ID reads it when the request
  // comes.
  sim::DeviceIdentity& id = board->Bmc()->Identity();
  board->Bmc()->Firmware()->SetTransferMode(true);  // the mode bit is the firmware's
  id.firmwareMajor = 0x05;
  id.firmwareMinor = 0x31;
  id.productId = 0xA1B2;
  id.auxRevision = {0x11, 0x22, 0x33, 0x44};
  const Bytes answer = host.Exchange({0x18, 0x01});
  // 18 bytes are NetFn, command and completion code plus 15 Get Device ID data bytes.
  ASSERT_EQ(answer.size(), 18u);
  const Bytes data(answer.begin() + 3, answer.end());
  // 0x85 is firmware major 0x05 with the top bit set by the firmware's transfer mode.
  EXPECT_EQ(data[2], 0x85);
  EXPECT_EQ(data[3], 0x31);
  EXPECT_EQ(data[9], 0xB2);
  EXPECT_EQ(data[10], 0xA1);
  EXPECT_EQ(Bytes(data.begin() + 11, data.end()), (Bytes{0x11, 0x22, 0x33, 0x44}));
}

TEST_F(BmcTest, BusyAndWrongCommandFaultsLastTheirCount) {
  // A count of 2 gives exactly two busy answers, and the third request gets the full 18-byte
  // answer.
  board->Bmc()->Faults().busyAnswers = 2;
  EXPECT_EQ(host.Exchange({0x18, 0x01}), (Bytes{0x1C, 0x01, sim::kCcNodeBusy}));
  EXPECT_EQ(host.Exchange({0x18, 0x01}), (Bytes{0x1C, 0x01, sim::kCcNodeBusy}));
  EXPECT_EQ(host.Exchange({0x18, 0x01}).size(), 18u);

  // -1 keeps the fault on for good, so three answers in a row still carry command 0x02 instead of
  // 0x01.
  board->Bmc()->Faults().wrongCommandAnswers = -1;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(host.Exchange({0x18, 0x01})[1], 0x02);
}

TEST_F(BmcTest, BridgedRequestIsAnsweredThroughGetMessage) {
  EXPECT_EQ(host.Exchange(kGetMessage), (Bytes{0x1C, 0x33, sim::kCcMessageQueueEmpty}));
  // Send Message succeeds at once; the target's answer waits in the BMC's receive queue.
  EXPECT_EQ(host.Exchange(SendMessage(0x22, 0x06, 0x01, {})), (Bytes{0x1C, 0x34, sim::kCcOk}));
  EXPECT_EQ(lcp.RequestCount(), 1u);
  EXPECT_EQ(board->Bmc()->RequestCount(), 2u);  // the bridge itself, not Get Device ID of the BMC

  const Bytes answer = host.Exchange(kGetMessage);
  // 8 framing bytes are channel, NetFn/LUN, header checksum, responder, sequence/LUN, command,
  // completion code and the final checksum. They wrap the controller's 15 Get Device ID data
  // bytes.
  ASSERT_EQ(answer.size(), 3u + 8u + 15u);
  EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 3), (Bytes{0x1C, 0x33, sim::kCcOk}));
  const Bytes data(answer.begin() + 3, answer.end());
  EXPECT_EQ(data[0], 0x00);           // channel
  // 0x07 << 2 | 2 = 0x1E: the answer NetFn App + 1 is addressed back to requester LUN 2.
  EXPECT_EQ(data[1], 0x07 << 2 | 2);  // NetFn + 1, requester LUN
  // The answer's destination 0x20 is not among the returned bytes, so the header checksum is
  // checked with it supplied by hand.
  EXPECT_EQ(sim::IpmbChecksum(Bytes{0x20, data[1], data[2]}), 0);
  EXPECT_EQ(data[3], 0x22);       // responder
  EXPECT_EQ(data[4], kSeq << 2);  // sequence, responder LUN
  EXPECT_EQ(data[5], 0x01);       // command
  EXPECT_EQ(data[6], sim::kCcOk);
  EXPECT_EQ(data[7 + 9], 0x21);  // product id, low byte first
  EXPECT_EQ(data[7 + 10], 0x43);
  // The second checksum covers everything from the responder byte to the end.
  EXPECT_EQ(sim::IpmbChecksum(std::span(data).subspan(3)), 0);
  EXPECT_EQ(host.Exchange(kGetMessage)[2], sim::kCcMessageQueueEmpty);
}

TEST_F(BmcTest, BridgeRefusalsAndDroppedFrames) {
  // Byte 2 is the completion code: no device at 0x24 is a NAK, and channel 1 is an invalid field.
  EXPECT_EQ(host.Exchange(SendMessage(0x24, 0x06, 0x01, {}))[2], sim::kCcNakOnWrite);       // nobody at 0x24
  EXPECT_EQ(host.Exchange(SendMessage(0x22, 0x06, 0x01, {}, 1))[2], sim::kCcInvalidField);  // channel 1
  Bytes corrupt = SendMessage(0x22, 0x06, 0x01, {});
  // Flipping one bit of the last byte breaks the trailing checksum. Send Message still reports OK,
  // but the target never counts the request and nothing is queued.
  corrupt.back() ^= 0x01;
  EXPECT_EQ(host.Exchange(corrupt)[2], sim::kCcOk);
  EXPECT_EQ(lcp.RequestCount(), 0u);  // the target drops a frame with a bad checksum
  EXPECT_EQ(board->Bmc()->QueuedMessages(), 0u);
}

TEST_F(BmcTest, StrayAnswerFromAnotherAddressComesFirst) {
  // One stray answer is queued ahead of the real one; byte 3 + 3 is each answer's responder
  // address.
  board->Bmc()->Bridge().strayAnswers = 1;
  host.Exchange(SendMessage(0x22, 0x06, 0x01, {}));
  const Bytes stray = host.Exchange(kGetMessage);
  const Bytes real = host.Exchange(kGetMessage);
  ASSERT_GT(stray.size(), 7u);
  ASSERT_GT(real.size(), 7u);
  EXPECT_EQ(stray[3 + 3], 0x24);
  EXPECT_EQ(real[3 + 3], 0x22);
  // The stray frame's checksum is valid, so only its address tells it apart.
  EXPECT_EQ(sim::IpmbChecksum(std::span(stray).subspan(3 + 3)), 0);
}

TEST_F(BmcTest, AnswerWaitsForTheBridgeDelay) {
  // 20000 us is 20 ms. The answer is not readable straight after Send Message, and is readable
  // after the board's DelayMs(20).
  board->Bmc()->Bridge().answerDelayUs = 20000;
  host.Exchange(SendMessage(0x22, 0x06, 0x01, {}));
  EXPECT_EQ(host.Exchange(kGetMessage)[2], sim::kCcMessageQueueEmpty);
  board->DelayMs(20);
  EXPECT_EQ(host.Exchange(kGetMessage)[2], sim::kCcOk);
}

TEST_F(BmcTest, BridgedControllerFaults) {
  lcp.Faults().busyAnswers = 1;
  host.Exchange(SendMessage(0x22, 0x06, 0x01, {}));
  const Bytes busy = host.Exchange(kGetMessage);
  // A busy answer has the 8 framing bytes and no data; its completion code sits at data index 6.
  ASSERT_EQ(busy.size(), 3u + 8u);
  EXPECT_EQ(busy[3 + 6], sim::kCcNodeBusy);

  // A silent request leaves nothing in the queue to read.
  lcp.Faults().silentRequests = 1;
  host.Exchange(SendMessage(0x22, 0x06, 0x01, {}));
  EXPECT_EQ(board->Bmc()->QueuedMessages(), 0u);

  lcp.Faults().answerLength = 5;  // a Get Message answer with fewer than 8 data bytes
  host.Exchange(SendMessage(0x22, 0x06, 0x01, {}));
  // With answerLength 5 the answer holds the channel byte and five message bytes after the 3-byte
  // header.
  EXPECT_EQ(host.Exchange(kGetMessage).size(), 3u + 1u + 5u);
}

// What the system software sees of the receive queue: the message flags and
// the attention they raise, as a bridged answer arrives, waits and is taken.
TEST_F(BmcTest, MessageFlagsAndAttentionFollowTheReceiveQueue) {
  const Bytes kGetFlags{0x18, 0x31};
  sim::BmcController& bmc = *board->Bmc();
  bmc.Bridge().answerDelayUs = 20000;
  // The flags byte is 0 while nothing is readable.
  EXPECT_EQ(host.Exchange(kGetFlags), (Bytes{0x1C, 0x31, sim::kCcOk, 0x00}));
  EXPECT_FALSE(bmc.Attention());

  host.Exchange(SendMessage(0x22, 0x06, 0x01, {}));
  // Queued but not readable yet: no flag, and the time it will be.
  EXPECT_EQ(host.Exchange(kGetFlags), (Bytes{0x1C, 0x31, sim::kCcOk, 0x00}));
  // While an answer is delayed, NextAnswerAtUs gives a future time; once it is readable the value
  // is cleared and the flag and attention go up.
  ASSERT_TRUE(bmc.NextAnswerAtUs().has_value());
  EXPECT_GT(*bmc.NextAnswerAtUs(), board->NowUs());
  board->DelayMs(20);
  EXPECT_EQ(host.Exchange(kGetFlags), (Bytes{0x1C, 0x31, sim::kCcOk, sim::kFlagReceiveMessageAvailable}));
  EXPECT_TRUE(bmc.Attention());
  EXPECT_FALSE(bmc.NextAnswerAtUs().has_value());

  // Taking the only message clears both the flag and attention.
  EXPECT_EQ(host.Exchange(kGetMessage)[2], sim::kCcOk);
  EXPECT_EQ(host.Exchange(kGetFlags), (Bytes{0x1C, 0x31, sim::kCcOk, 0x00}));
  EXPECT_FALSE(bmc.Attention());
}

TEST_F(BmcTest, ClearMessageFlagsFlushesTheQueueOnlyForItsBit) {
  host.Exchange(SendMessage(0x22, 0x06, 0x01, {}));
  host.Exchange(SendMessage(0x22, 0x06, 0x01, {}));
  // The event buffer and watchdog bits: nothing of the queue goes.
  EXPECT_EQ(host.Exchange({0x18, 0x30, 0x0A}), (Bytes{0x1C, 0x30, sim::kCcOk}));
  EXPECT_EQ(board->Bmc()->QueuedMessages(), 2u);
  // Only bit 0 flushes the receive queue, and it drops both queued answers at once.
  EXPECT_EQ(host.Exchange({0x18, 0x30, 0x01}), (Bytes{0x1C, 0x30, sim::kCcOk}));
  EXPECT_EQ(board->Bmc()->QueuedMessages(), 0u);
  EXPECT_FALSE(board->Bmc()->Attention());
  // Without its flags byte the request is too short.
  EXPECT_EQ(host.Exchange({0x18, 0x30}), (Bytes{0x1C, 0x30, sim::kCcRequestTooShort}));
}

TEST_F(BmcTest, GlobalEnablesAndTheEventBuffer) {
  struct Case {
    const char* name;
    Bytes request;
    Bytes answer;
  };
  // The cases run in order on one board: 0x05 sets bits 0 and 2. 0x15 adds reserved bit 4 and 0x20
  // sets OEM bit 5; both are refused and leave 0x05 in place.
  const Case cases[] = {
      {"logging is on from power-up", {0x18, 0x2F}, {0x1C, 0x2F, sim::kCcOk, sim::kEnableSystemEventLogging}},
      {"enable the buffer and the receive interrupt", {0x18, 0x2E, 0x05}, {0x1C, 0x2E, sim::kCcOk}},
      {"read back", {0x18, 0x2F}, {0x1C, 0x2F, sim::kCcOk, 0x05}},
      {"a reserved bit is refused", {0x18, 0x2E, 0x15}, {0x1C, 0x2E, sim::kCcInvalidField}},
      {"an OEM bit is refused", {0x18, 0x2E, 0x20}, {0x1C, 0x2E, sim::kCcInvalidField}},
      {"and nothing changed", {0x18, 0x2F}, {0x1C, 0x2F, sim::kCcOk, 0x05}},
      {"the setting needs its byte", {0x18, 0x2E}, {0x1C, 0x2E, sim::kCcRequestTooShort}},
      {"no event ever waits", {0x18, 0x35}, {0x1C, 0x35, sim::kCcMessageQueueEmpty}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(host.Exchange(c.request), c.answer) << c.name;
  }
  EXPECT_EQ(board->Bmc()->GlobalEnables(), 0x05);
}

TEST_F(BmcTest, SystemResetDropsTheQueueAndTheEnables) {
  // With no bridge delay the answer is readable at once, so attention is up before the reset.
  host.Exchange({0x18, 0x2E, 0x01});
  host.Exchange(SendMessage(0x22, 0x06, 0x01, {}));
  ASSERT_TRUE(board->Bmc()->Attention());
  board->Bmc()->SystemReset();
  EXPECT_FALSE(board->Bmc()->Attention());
  EXPECT_EQ(board->Bmc()->QueuedMessages(), 0u);
  EXPECT_EQ(board->Bmc()->GlobalEnables(), sim::BmcController::kDefaultGlobalEnables);
}

}  // namespace
