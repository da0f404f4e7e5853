// The board's BMC behind the external-BMC link: the VM codec's framing,
// escaping and checksums, answers under the emulator's sequence numbers, and
// the control commands for attention, interrupts and resets.
#include "extern_link.h"

#include <gtest/gtest.h>

#include "sim_test_support.h"

namespace {

using simtest::Bytes;

constexpr uint8_t kEnd = sim::kVmMessageEnd;
constexpr uint8_t kCmdEnd = sim::kVmCommandEnd;

// A request as the emulator sends it: [sequence][NetFn/LUN][command][data][checksum] 0xA0.
Bytes Request(uint8_t sequence, uint8_t netFnLun, uint8_t command, const Bytes& data = {}) {
  Bytes body{sequence, netFnLun, command};
  body.insert(body.end(), data.begin(), data.end());
  body.push_back(sim::IpmbChecksum(body));
  Bytes wire;
  sim::VmEncode(body, kEnd, wire);
  return wire;
}

// Send Message of Get Device ID to the controller at 0x22, from the BMC's LUN 2.
Bytes BridgedGetDeviceId(uint8_t sequence) {
  Bytes frame{0x22, 0x06 << 2};
  frame.push_back(sim::IpmbChecksum(frame));
  Bytes tail{0x20, 0x05 << 2 | 2, 0x01};
  tail.push_back(sim::IpmbChecksum(tail));
  Bytes data{0x00};
  data.insert(data.end(), frame.begin(), frame.end());
  data.insert(data.end(), tail.begin(), tail.end());
  return Request(sequence, 0x18, 0x34, data);
}

const Bytes kCapabilities{sim::kVmCapabilities, sim::kVmCanAttention | sim::kVmCanInterrupt, kCmdEnd};

std::vector<sim::VmFrame> Decode(const Bytes& wire) {
  sim::VmDecoder decoder;
  std::vector<sim::VmFrame> frames;
  decoder.Feed(wire, frames);
  return frames;
}

class ExternLinkTest : public testing::Test {
 protected:
  std::unique_ptr<sim::VirtualBoard> board = simtest::Board(
      R"({"bmc": {"deviceId": {"productId": "0xA1AA", "manufacturerId": "0x0000A0"},
                  "ipmb": [{"type": "controller", "address": "0x22"}]}})");
  sim::ExternLink link{board->Context(), *board->Bmc()};
};

TEST(VmCodec, EscapesTheFramingBytesBothWays) {
  const Bytes bytes{0xA0, 0x01, 0xA1, 0xAA, 0xB0, 0x10};
  Bytes wire;
  sim::VmEncode(bytes, kEnd, wire);
  EXPECT_EQ(wire, (Bytes{0xAA, 0xB0, 0x01, 0xAA, 0xB1, 0xAA, 0xBA, 0xB0, 0x10, kEnd}));
  sim::VmEncode(Bytes{0x04}, kCmdEnd, wire);

  // Byte by byte, as the emulator reads its socket.
  sim::VmDecoder decoder;
  std::vector<sim::VmFrame> frames;
  for (const uint8_t byte : wire) decoder.Feed(Bytes{byte}, frames);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_FALSE(frames[0].command);
  EXPECT_EQ(frames[0].bytes, bytes);
  EXPECT_TRUE(frames[1].command);
  EXPECT_EQ(frames[1].bytes, Bytes{0x04});
  EXPECT_EQ(decoder.Dropped(), 0u);
}

TEST(VmCodec, DropsBrokenFramesAndKeepsTheNext) {
  struct Case {
    const char* name;
    Bytes wire;
    uint64_t dropped;
  };
  Bytes tooLong(sim::kVmMaxFrame + 1, 0x11);
  tooLong.push_back(kEnd);
  const Case cases[] = {
      {"an escape left open", {0x01, 0xAA, kEnd}, 1},
      {"an escape left open before a command end", {0xAA, kCmdEnd}, 1},
      {"longer than the emulator's messages", tooLong, 1},
      {"empty frames are nothing", {kEnd, kCmdEnd, kEnd}, 0},
  };
  for (const Case& c : cases) {
    sim::VmDecoder decoder;
    std::vector<sim::VmFrame> frames;
    decoder.Feed(c.wire, frames);
    decoder.Feed(Bytes{0x05, kEnd}, frames);
    EXPECT_EQ(decoder.Dropped(), c.dropped) << c.name;
    ASSERT_EQ(frames.size(), 1u) << c.name;
    EXPECT_EQ(frames[0].bytes, Bytes{0x05}) << c.name;
  }
  Bytes longest(sim::kVmMaxFrame, 0x22);
  longest.push_back(kEnd);
  EXPECT_EQ(Decode(longest).size(), 1u);
}

TEST_F(ExternLinkTest, AnswersCarryTheSequenceTheCompletionCodeAndAChecksum) {
  // Without the capabilities announced, the link sends no commands at all.
  const Bytes out = link.Receive(Request(0x7E, 0x18, 0x01));
  const std::vector<sim::VmFrame> frames = Decode(out);
  ASSERT_EQ(frames.size(), 1u);
  ASSERT_FALSE(frames[0].command);
  const Bytes& answer = frames[0].bytes;
  ASSERT_EQ(answer.size(), 1u + 3u + 15u + 1u);
  EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 4), (Bytes{0x7E, 0x1C, 0x01, sim::kCcOk}));
  EXPECT_EQ(answer[4 + 6], 0xA0);  // manufacturer, low byte first: escaped on the wire
  EXPECT_EQ(answer[4 + 9], 0xAA);  // product id, low byte first
  EXPECT_EQ(answer[4 + 10], 0xA1);
  EXPECT_EQ(sim::IpmbChecksum(answer), 0);
  EXPECT_EQ(link.Messages(), 1u);

  // Each answer under its own request's sequence, the LUN kept.
  const std::vector<sim::VmFrame> second = Decode(link.Receive(Request(0x00, 0x19, 0x02)));
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(Bytes(second[0].bytes.begin(), second[0].bytes.end() - 1),
            (Bytes{0x00, 0x1D, 0x02, sim::kCcInvalidCommand}));
}

TEST_F(ExternLinkTest, BadMessagesGetNoAnswer) {
  Bytes corrupt = Request(0x01, 0x18, 0x01);
  corrupt[corrupt.size() - 2] ^= 0x01;  // the checksum
  EXPECT_TRUE(link.Receive(corrupt).empty());
  EXPECT_TRUE(link.Receive(Bytes{0x01, 0x18, 0xE7, kEnd}).empty());  // no command byte: too short
  EXPECT_EQ(link.BadFrames(), 2u);
  EXPECT_EQ(link.Messages(), 0u);
  EXPECT_EQ(board->Bmc()->RequestCount(), 0u);

  board->Bmc()->Faults().silentRequests = 1;
  EXPECT_TRUE(link.Receive(Request(0x02, 0x18, 0x01)).empty());
  EXPECT_EQ(link.BadFrames(), 2u);
}

TEST_F(ExternLinkTest, AttentionRisesWithABridgedAnswerAndFallsWhenItIsTaken) {
  EXPECT_TRUE(link.Receive(Bytes{0xFF, 0x01, kCmdEnd}).empty());  // the emulator's protocol version
  EXPECT_TRUE(link.Receive(kCapabilities).empty());

  // Send Message: the attention command comes before the answer.
  std::vector<sim::VmFrame> frames = Decode(link.Receive(BridgedGetDeviceId(0x10)));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_TRUE(frames[0].command);
  EXPECT_EQ(frames[0].bytes, Bytes{sim::kVmAttention});
  EXPECT_EQ(Bytes(frames[1].bytes.begin(), frames[1].bytes.begin() + 4),
            (Bytes{0x10, 0x1C, 0x34, sim::kCcOk}));

  // What the kernel's driver asks next: the flags, then the message.
  frames = Decode(link.Receive(Request(0x11, 0x18, 0x31)));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].bytes[4], sim::kFlagReceiveMessageAvailable);
  frames = Decode(link.Receive(Request(0x12, 0x18, 0x33)));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].bytes, Bytes{sim::kVmNoAttention});
  EXPECT_EQ(frames[1].bytes[3], sim::kCcOk);
  EXPECT_EQ(frames[1].bytes[4 + 3], 0x22);  // the answer frame's responder

  // Nothing changed: no command.
  frames = Decode(link.Receive(Request(0x13, 0x18, 0x33)));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].bytes[3], sim::kCcMessageQueueEmpty);
}

TEST_F(ExternLinkTest, TheReceiveInterruptEnableGoesToTheEmulator) {
  link.Receive(kCapabilities);
  std::vector<sim::VmFrame> frames = Decode(link.Receive(Request(0x20, 0x18, 0x2E, {0x01})));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].bytes, Bytes{sim::kVmEnableInterrupt});
  // Attention now comes with the interrupt.
  frames = Decode(link.Receive(BridgedGetDeviceId(0x21)));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].bytes, Bytes{sim::kVmAttentionInterrupt});
  frames = Decode(link.Receive(Request(0x22, 0x18, 0x2E, {0x00})));
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].bytes, Bytes{sim::kVmDisableInterrupt});
  EXPECT_EQ(frames[1].bytes, Bytes{sim::kVmAttention});
}

TEST_F(ExternLinkTest, ASystemResetTakesTheAttentionAway) {
  link.Receive(kCapabilities);
  link.Receive(BridgedGetDeviceId(0x30));
  ASSERT_TRUE(board->Bmc()->Attention());
  const std::vector<sim::VmFrame> frames = Decode(link.Receive(Bytes{sim::kVmReset, kCmdEnd}));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].bytes, Bytes{sim::kVmNoAttention});
  EXPECT_EQ(board->Bmc()->QueuedMessages(), 0u);
}

TEST_F(ExternLinkTest, ADelayedAnswerRaisesTheAttentionOnRefresh) {
  link.Receive(kCapabilities);
  board->Bmc()->Bridge().answerDelayUs = 5000;
  const std::vector<sim::VmFrame> frames = Decode(link.Receive(BridgedGetDeviceId(0x40)));
  ASSERT_EQ(frames.size(), 1u);  // the Send Message answer alone
  EXPECT_TRUE(link.Refresh().empty());
  board->DelayMs(5);
  EXPECT_EQ(link.Refresh(), (Bytes{sim::kVmAttention, kCmdEnd}));
  EXPECT_TRUE(link.Refresh().empty());
}

}  // namespace
