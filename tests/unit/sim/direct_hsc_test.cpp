// Hot-swap controllers from the host side: bridged through the BMC's Send
// Message / Get Message, and directly on the SMBus with the HSC protocol
// (sequence byte, busy 0xC0, nothing pending 0x7E, reset 0x36).
#include "direct_hsc.h"

#include <gtest/gtest.h>

#include <fstream>

#include "sim_test_support.h"

namespace {

using simtest::Bytes;
using simtest::KcsHost;
using simtest::SmbusDriver;

// Tests that drive hot-swap controllers two ways: over KCS to the BMC, which bridges Send Message
// to IPMB controllers and queues their answers for Get Message, and directly as an SMBus device
// that takes a block write of [sequence][data] and returns [command][status][sequence][data] on a
// block read. BridgedHscTest's Bridged helper sends one request and collects its answer.
// DirectHscTest's Send, Fetch and Request helpers split or combine the write, the wait and the
// read. A result is only ready once the device's busy time has passed on the board clock, so
// DelayMs must come between Send and Fetch. Tests switch transfer mode on the firmware object
// directly, or enter it with the key from its settings.
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Send Message to `target` with requester sequence `seq`.
Bytes SendMessage(uint8_t target, uint8_t netFn, uint8_t command, const Bytes& data, uint8_t seq) {
  // The target's header is its address, then NetFn shifted up two with LUN 0, then a checksum over
  // those two bytes.
  Bytes frame{target, static_cast<uint8_t>(netFn << 2)};
  frame.push_back(sim::IpmbChecksum(frame));
  // 0x20 is the BMC as requester; the sequence sits above requester LUN 2, so seq 0x2A gives 0xA8
  // | 2 = 0xAA.
  Bytes tail{0x20, static_cast<uint8_t>(seq << 2 | 2), command};
  tail.insert(tail.end(), data.begin(), data.end());
  tail.push_back(sim::IpmbChecksum(tail));
  // 0x18 0x34 is the KCS NetFn and the Send Message command; channel 0x00 comes before the IPMB
  // frame.
  return Cat(Cat({0x18, 0x34, 0x00}, frame), tail);
}

class BridgedHscTest : public testing::Test {
 protected:
  // Controller 0xC0 has last segment 1 and 0xC2 keeps the defaults, so the two can be told apart
  // by mode and segment range.
  std::unique_ptr<sim::VirtualBoard> board = simtest::Board(R"({"kcs": {}, "bmc": {"ipmb": [
      {"type": "controller", "address": "0xC0", "firmware": {"lastSegment": 1}},
      {"type": "controller", "address": "0xC2", "firmware": {}}]}})");
  KcsHost host{*board};
  sim::FirmwareTransfer& hsc = *board->IpmbController(0xC0)->Firmware();

  // The Get Message data of the answer to one bridged request.
  Bytes Bridged(uint8_t target, uint8_t command, const Bytes& data, uint8_t seq) {
    // Send Message completes at once with completion code 0; the controller's answer waits in the
    // queue for Get Message (0x18 0x33).
    EXPECT_EQ(host.Exchange(SendMessage(target, 0x08, command, data, seq)), (Bytes{0x1C, 0x34, 0x00}));
    const Bytes answer = host.Exchange({0x18, 0x33});
    EXPECT_GE(answer.size(), 3u);
    // Drops Get Message's NetFn, command and completion code, leaving the channel byte and the
    // IPMB answer.
    return Bytes(answer.begin() + 3, answer.end());
  }
};

TEST_F(BridgedHscTest, AnswersCarryTheResponderNetFnPlusOneTheCommandAndTheSequence) {
  hsc.SetTransferMode(true);
  const Bytes answer = Bridged(0xC0, 0x02, {0x00, 0x00, 0x04}, 0x2A);
  // [channel][NetFn/rqLUN][chk][rsSA][seq/rsLUN][cmd][cc][data][chk]: the IPMB answer without the
  // requester address, which is the BMC's own
  const uint8_t netFnLun = 0x09 << 2 | 2;
  // After cc 0 come the offset 0x00 0x00 echoed and four erased bytes, as in the direct read
  // below.
  const Bytes body{0xC0, 0x2A << 2, 0x02, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
  // Response NetFn 0x09 with LUN 2, which the requester put in its sequence byte: 0x24 | 2 = 0x26.
  Bytes expected{0x00, netFnLun, sim::IpmbChecksum(Bytes{0x20, netFnLun})};
  expected.insert(expected.end(), body.begin(), body.end());
  expected.push_back(sim::IpmbChecksum(body));
  EXPECT_EQ(answer, expected);
}

TEST_F(BridgedHscTest, EachControllerHasItsOwnFlashAndMode) {
  hsc.SetTransferMode(true);
  // Index 6 is the completion code: channel, NetFn, checksum, rsSA, sequence, command, then cc.
  EXPECT_EQ(Bridged(0xC0, 0x01, {0x00, 0x00, 0x5A}, 1).at(6), 0x00);
  EXPECT_EQ(Bridged(0xC2, 0x01, {0x00, 0x00, 0x5A}, 2).at(6), sim::kCcNotInPresentState);
  EXPECT_EQ(hsc.Flash().At(0), 0x5A);
  EXPECT_EQ(board->IpmbController(0xC2)->Firmware()->Flash().At(0), 0xFF);
  // Segment 2 is refused because this controller's last segment is 1.
  EXPECT_EQ(Bridged(0xC0, 0x05, {0x02, 0x00}, 3).at(6), sim::kCcParameterOutOfRange);  // last segment 1
}

TEST_F(BridgedHscTest, StaleAnswerIsQueuedBeforeTheRealOne) {
  hsc.SetTransferMode(true);
  Bridged(0xC0, 0x02, {0x00, 0x00, 0x01}, 7);
  // One stale answer makes the bridge queue the previous answer again ahead of the next one, so
  // two Get Messages are needed.
  board->Bmc()->Bridge().staleAnswers = 1;
  ASSERT_EQ(host.Exchange(SendMessage(0xC0, 0x08, 0x03, {0x00, 0x00, 0x01, 0x00}, 8)),
            (Bytes{0x1C, 0x34, 0x00}));
  const Bytes stale = host.Exchange({0x18, 0x33});
  const Bytes fresh = host.Exchange({0x18, 0x33});
  ASSERT_GE(stale.size(), 9u);
  ASSERT_GE(fresh.size(), 9u);
  // 3 + 4 skips Get Message's header, then channel, NetFn, checksum and rsSA, to reach the
  // sequence byte.
  EXPECT_EQ(stale[3 + 4] >> 2, 7);  // the earlier request's sequence and command
  EXPECT_EQ(stale[3 + 5], 0x02);
  EXPECT_EQ(fresh[3 + 4] >> 2, 8);
  EXPECT_EQ(fresh[3 + 5], 0x03);
}

class DirectHscTest : public testing::Test {
 protected:
  // Zero enter and exit latency makes mode changes take effect at once, so only busyMs and
  // checksumBusyMs govern timing.
  std::unique_ptr<sim::VirtualBoard> board = simtest::Board(R"({"smbus": {"devices": [
      {"type": "hsc", "address": "0xC0", "busyMs": 20, "checksumBusyMs": 200,
       "firmware": {"enterLatencyMs": 0, "exitLatencyMs": 0}}]}})");
  SmbusDriver bus{*board};
  sim::DirectHsc& hsc = *board->SmbusDeviceAs<sim::DirectHsc>(0xC0);

  Bytes Fetch(uint8_t command = sim::DirectHsc::kFetch) {
    uint8_t status = 0;
    Bytes block = bus.BlockRead(0xC0, command, status);
    // Any of the status bits 0x1C set marks the block read as failed.
    EXPECT_EQ(status & 0x1C, 0) << "fetch failed";
    return block;
  }
  void Send(uint8_t command, uint8_t seq, const Bytes& data) {
    EXPECT_EQ(bus.BlockWrite(0xC0, command, Cat({seq}, data)) & 0x1E, sim::SmbusHost::kStatusInterrupt);
  }
  // Sends, waits out the busy time and fetches the result.
  Bytes Request(uint8_t command, uint8_t seq, const Bytes& data = {}) {
    Send(command, seq, data);
    // The range checksum 0x3A takes checksumBusyMs; every other command here takes busyMs.
    board->DelayMs(command == 0x3A ? 200 : 20);
    return Fetch();
  }
  Bytes Key() const {
    return Bytes(hsc.Firmware().Settings().transferKey.begin(), hsc.Firmware().Settings().transferKey.end());
  }
};

TEST_F(DirectHscTest, BusyUntilReadyThenTheResultOnceThenNothingPending) {
  // With nothing sent, a fetch returns command 0, 0x7E and sequence 0.
  EXPECT_EQ(Fetch(), (Bytes{0x00, 0x7E, 0x00}));
  Send(0x3F, 0x11, {});
  EXPECT_EQ(Fetch(), (Bytes{0x3F, 0xC0, 0x11}));
  // At 19 ms the request is still busy; one more millisecond reaches busyMs.
  board->DelayMs(19);
  EXPECT_EQ(Fetch(), (Bytes{0x3F, 0xC0, 0x11}));
  board->DelayMs(1);
  const Bytes result = Fetch();
  ASSERT_EQ(result.size(), 3u + 15);
  EXPECT_EQ(Bytes(result.begin(), result.begin() + 3), (Bytes{0x3F, 0x00, 0x11}));
  EXPECT_EQ(result[3 + 2] & 0x80, 0);  // operational
  // A result is handed out only once.
  EXPECT_EQ(Fetch(), (Bytes{0x00, 0x7E, 0x00}));
}

TEST_F(DirectHscTest, TransferCommandsInTheHscForm) {
  EXPECT_EQ(Request(0x3C, 1, {0x00, 0x00, 0x12}), (Bytes{0x3C, sim::kCcNotInPresentState, 1}));
  Bytes wrong = Key();
  wrong[0] ^= 1;
  // A key with one bit flipped is refused with invalid field, and the mode stays operational.
  EXPECT_EQ(Request(0x3D, 2, wrong), (Bytes{0x3D, sim::kCcInvalidField, 2}));
  EXPECT_EQ(Request(0x3D, 3, Key()), (Bytes{0x3D, 0x00, 3}));
  EXPECT_EQ(Request(0x3F, 4).at(3 + 2) & 0x80, 0x80);
  EXPECT_EQ(Request(0x38, 5, {0x01, 0x00}), (Bytes{0x38, 0x00, 5}));
  // The offset is low byte first, so 0x00 0x10 is 0x1000 in segment 1, and 0x12 0x34 land at
  // 0x11000 and 0x11001, as checked at the end.
  EXPECT_EQ(Request(0x3C, 6, {0x00, 0x10, 0x12, 0x34}), (Bytes{0x3C, 0x00, 6}));
  EXPECT_EQ(Request(0x3B, 7, {0x00, 0x10, 0x03}), (Bytes{0x3B, 0x00, 7, 0x00, 0x10, 0x12, 0x34, 0xFF}));
  EXPECT_EQ(Request(0x3A, 8, {0x00, 0x10, 0x01, 0x10}), (Bytes{0x3A, 0x00, 8, 0x00, 0x10, 0x00, 0x46}));
  EXPECT_EQ(Request(0x3B, 9, {0x00, 0x00}), (Bytes{0x3B, sim::kCcRequestTooShort, 9}));
  // More than 32 bytes cannot be returned in one read.
  EXPECT_EQ(Request(0x3B, 9, {0x00, 0x00, 33}), (Bytes{0x3B, sim::kCcCannotReturnCount, 9}));  // above 32
  EXPECT_EQ(Request(0x3B, 9, {0xE0, 0x10, 32}).size(), 3u + 2 + 32);
  // 0x39 leaves transfer mode, so the status bit 0x80 clears again.
  EXPECT_EQ(Request(0x39, 10), (Bytes{0x39, 0x00, 10}));
  EXPECT_EQ(Request(0x3F, 11).at(3 + 2) & 0x80, 0);
  EXPECT_EQ(hsc.Firmware().Flash().At(0x11001), 0x34);
}

TEST_F(DirectHscTest, RangeChecksumTakesLongerThanOtherRequests) {
  hsc.Firmware().SetTransferMode(true);
  Send(0x3A, 1, {0x00, 0x00, 0x0F, 0x00});
  board->DelayMs(199);
  EXPECT_EQ(Fetch().at(1), sim::kCcNodeBusy);
  board->DelayMs(1);
  EXPECT_EQ(Fetch().at(1), 0x00);
}

TEST_F(DirectHscTest, ResetDropsAHungRequestAndTheSegmentRegister) {
  hsc.Firmware().SetTransferMode(true);
  EXPECT_EQ(Request(0x38, 1, {0x01, 0x00}), (Bytes{0x38, 0x00, 1}));
  hsc.Firmware().Faults().hangWriteData.armed = true;
  // The hang hits the first WriteData request, so no time lets it finish.
  hsc.Firmware().Faults().hangWriteData.requests = {1};
  Send(0x3C, 2, {0x00, 0x00, 0x77});
  board->DelayMs(60000);
  EXPECT_EQ(Fetch(), (Bytes{0x3C, 0xC0, 2}));
  // Reading with the reset command answers at once and drops the hung request.
  EXPECT_EQ(Fetch(sim::DirectHsc::kReset), (Bytes{0x36, 0x00}));
  EXPECT_EQ(Fetch(), (Bytes{0x00, 0x7E, 0x00}));
  // Reset also clears the segment register from 1 to 0, so the resent write lands at 0x00000
  // rather than 0x10000.
  EXPECT_EQ(hsc.Firmware().SegmentRegister(), 0);
  EXPECT_EQ(hsc.Firmware().Flash().At(0x10000), 0xFF);  // the hung write wrote nothing
  EXPECT_EQ(hsc.Resets(), 1u);
  // The write sent again is the second WriteData request and goes through.
  EXPECT_EQ(Request(0x3C, 3, {0x00, 0x00, 0x77}), (Bytes{0x3C, 0x00, 3}));
  EXPECT_EQ(hsc.Firmware().Flash().At(0x00000), 0x77);

  hsc.Firmware().Faults().hangSetSegment.armed = true;
  Send(0x38, 4, {0x02, 0x00});
  board->DelayMs(60000);
  EXPECT_EQ(Fetch().at(1), sim::kCcNodeBusy);
}

TEST_F(DirectHscTest, PowerOnStatesTheSynchronisationMustClear) {
  // No address is given, yet reads at 0xC0 reach this HSC; its first two fetches return stale
  // status 0 before 0x7E.
  auto stale = simtest::Board(R"({"smbus": {"devices": [{"type": "hsc", "staleResults": 2}]}})");
  SmbusDriver staleBus(*stale);
  uint8_t status = 0;
  EXPECT_EQ(staleBus.BlockRead(0xC0, 0x37, status).at(1), 0x00);
  EXPECT_EQ(staleBus.BlockRead(0xC0, 0x37, status).at(1), 0x00);
  EXPECT_EQ(staleBus.BlockRead(0xC0, 0x37, status).at(1), 0x7E);

  auto hung =
      simtest::Board(R"({"smbus": {"devices": [{"type": "hsc", "address": "0xC2", "hungAtStart": true}]}})");
  SmbusDriver hungBus(*hung);
  // A controller hung at power-on stays busy on every fetch until it is reset.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(hungBus.BlockRead(0xC2, 0x37, status).at(1), 0xC0);
  EXPECT_EQ(hungBus.BlockRead(0xC2, 0x36, status), (Bytes{0x36, 0x00}));
  EXPECT_EQ(hungBus.BlockRead(0xC2, 0x37, status).at(1), 0x7E);
}

TEST_F(DirectHscTest, ANewRequestReplacesTheOneInProgress) {
  Send(0x3F, 1, {});
  Send(0x3F, 2, {});
  board->DelayMs(20);
  // Only the second request's sequence comes back, and after it nothing is pending.
  EXPECT_EQ(Fetch().at(2), 2);
  EXPECT_EQ(Fetch().at(1), 0x7E);
}

TEST_F(DirectHscTest, TraceShowsTheRequestsButNotTheKey) {
  const std::string path = testing::TempDir() + "/tvx_hsc_trace.txt";
  ASSERT_TRUE(board->OpenTrace(path, false));
  Request(0x3D, 0x21, Key());
  Request(0x3F, 0x22);
  // The trace is closed before the file is read, so the read sees everything the trace wrote.
  board->Context().trace.Close();
  std::ifstream file(path);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::remove(path.c_str());
  // The key's data bytes are written as ** in the trace.
  EXPECT_NE(text.find("hsc C0 <- cmd 3D seq 21 data ** ** ** ** **"), std::string::npos) << text;
  EXPECT_NE(text.find("hsc C0 -> cmd 3D cc 00 seq 21"), std::string::npos);
  EXPECT_NE(text.find("hsc C0 <- cmd 3F seq 22 data -"), std::string::npos);
  std::string keyBytes;
  for (uint8_t b : Key()) keyBytes += (keyBytes.empty() ? "" : " ") + sim::SimTrace::Hex2(b);
  // The key's bytes in hex must appear nowhere in the trace.
  EXPECT_EQ(text.find(keyBytes), std::string::npos);
}

}  // namespace
