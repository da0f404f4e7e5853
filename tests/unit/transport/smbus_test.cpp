// The SMBus host-controller driver against the virtual board's host
// controller, a mini BMC at 0x84 and the -useKVH3 responder at 0xC0.
#include "transport/smbus.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "board_file.h"
#include "idle_platform.h"
#include "platform/platform.h"
#include "smbus_devices.h"
#include "smbus_host.h"
#include "transport/hwaccess.h"
#include "transport/shared_state.h"
#include "virtual_board.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kMiniBmc = 0x84;
constexpr uint8_t kResponder = 0xC0;
constexpr uint8_t kMiniRequest = 0x02;
constexpr uint8_t kMiniAnswer = 0x03;
constexpr uint16_t kBase = 0x0400;
constexpr uint8_t kDeviceError = 0x04;
constexpr uint8_t kBusError = 0x08;
constexpr uint8_t kFailed = 0x10;

class SmbusTest : public testing::Test {
 protected:
  void SetUp() override { NewBoard(); }

  void NewBoard() {
    installed.reset();
    std::string error;
    board =
        sim::MakeBoard(R"({"smbus": {"devices": [{"type": "miniBmc"}, {"type": "kvh3Responder"}]}})", error);
    ASSERT_NE(board, nullptr) << error;
    installed = std::make_unique<sim::BoardInstallation>(*board);
    ASSERT_EQ(ReadSmbusBase(), 0);
    ASSERT_EQ(smbusBasePort, kBase);
  }

  sim::SmbusHost& Host() { return *board->Smbus(); }
  sim::SmbusHostFaults& HostFaults() { return Host().Faults(); }
  sim::SmbusSlave& Mini() { return *board->SmbusDevice(kMiniBmc); }
  sim::Kvh3Responder& Responder() { return *board->SmbusDeviceAs<sim::Kvh3Responder>(kResponder); }
  uint64_t ElapsedMs() const { return board->NowUs() / 1000; }

  // Get Device ID to the mini BMC, as its SMBus request block.
  SmbusResult WriteGetDeviceId() {
    const Bytes frame{kMiniRequest, kMiniBmc, 0x18, 0x01};
    return SmbusBlockWrite(frame, 2);
  }

  SmbusResult ReadAnswer(Bytes& block, size_t room = kSmbusMaxReadBlock) {
    Bytes frame(kSmbusFrameHeader + room, 0xEE);
    frame[0] = kMiniAnswer;
    frame[1] = kMiniBmc;
    size_t count = 99;
    const SmbusResult rc = SmbusBlockRead(frame, count);
    EXPECT_LE(count, room);
    block.assign(frame.begin() + kSmbusFrameHeader, frame.begin() + kSmbusFrameHeader + count);
    return rc;
  }

  // The mini BMC's whole Get Device ID answer: NetFn/LUN, command, code, identity.
  Bytes DeviceIdAnswer() {
    Bytes answer{0x1C, 0x01, 0x00};
    const Bytes identity =
        board->SmbusDeviceAs<sim::SmbusIpmiSlave>(kMiniBmc)->Controller().Identity().Encode();
    answer.insert(answer.end(), identity.begin(), identity.end());
    return answer;
  }

  std::unique_ptr<sim::VirtualBoard> board;
  std::unique_ptr<sim::BoardInstallation> installed;
};

TEST_F(SmbusTest, BlockWriteThenBlockReadCarryAnExchange) {
  ASSERT_EQ(WriteGetDeviceId(), SmbusResult::kOk);
  sim::IpmiController& controller = board->SmbusDeviceAs<sim::SmbusIpmiSlave>(kMiniBmc)->Controller();
  ASSERT_EQ(controller.RequestCount(), 1u);
  EXPECT_EQ(controller.RecentRequests().back().netFn, 0x06);
  EXPECT_EQ(controller.RecentRequests().back().command, 0x01);

  Bytes block;
  EXPECT_EQ(ReadAnswer(block), SmbusResult::kOk);
  EXPECT_EQ(block, DeviceIdAnswer());
  EXPECT_EQ(Host().Transactions(), 2u);
  // Every attempt ends with its pause, the successful one included.
  EXPECT_GE(ElapsedMs(), 2u * 50u);
}

TEST_F(SmbusTest, BlockWritesOfEveryShapeReachTheSlaveWhole) {
  for (size_t n : {1u, 2u, 32u, 62u}) {
    SCOPED_TRACE(n);
    Bytes frame{0x5A, kResponder};
    for (size_t i = 0; i < n; ++i) frame.push_back(static_cast<uint8_t>(0xA0 + i));
    ASSERT_EQ(SmbusBlockWrite(frame, n), SmbusResult::kOk);
    const sim::RecordedWrite& written = Responder().Writes().back();
    EXPECT_EQ(written.address, kResponder);
    EXPECT_EQ(written.command, 0x5A);
    EXPECT_EQ(written.block, Bytes(frame.begin() + 2, frame.end()));
  }
  EXPECT_EQ(Host().Transactions(), 4u);

  // Frames that cannot be sent are refused before any port is touched.
  const Bytes shortFrame{0x5A, kResponder, 0x01};
  const uint64_t accesses = board->PortAccesses();
  EXPECT_EQ(SmbusBlockWrite(shortFrame, 2), SmbusResult::kFailed);
  EXPECT_EQ(SmbusBlockWrite(shortFrame, 0), SmbusResult::kFailed);
  EXPECT_EQ(board->PortAccesses(), accesses);
}

TEST_F(SmbusTest, ControllerErrorsAreRetriedUpToFiftyAttempts) {
  struct Case {
    int errorTransactions;
    uint8_t errorBits;
    int errorAtByte;
    bool succeeds;
    size_t transactions;
  };
  const Case cases[] = {
      {3, kDeviceError, 0, true, 4},   {1, kBusError, 1, true, 2},       {2, kFailed, 0, true, 3},
      {49, kDeviceError, 0, true, 50}, {-1, kDeviceError, 0, false, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.errorTransactions);
    NewBoard();
    HostFaults().errorTransactions = c.errorTransactions;
    HostFaults().errorBits = c.errorBits;
    HostFaults().errorAtByte = c.errorAtByte;
    EXPECT_EQ(WriteGetDeviceId(), c.succeeds ? SmbusResult::kOk : SmbusResult::kFailed);
    EXPECT_EQ(Host().Transactions(), c.transactions);
    EXPECT_GE(ElapsedMs(), c.transactions * 50);

    // The same faults on the read of a pending answer.
    HostFaults().errorTransactions = 0;
    ASSERT_EQ(WriteGetDeviceId(), SmbusResult::kOk);
    HostFaults().errorTransactions = c.errorTransactions;
    const size_t before = Host().Transactions();
    Bytes block;
    EXPECT_EQ(ReadAnswer(block), SmbusResult::kOk);
    EXPECT_EQ(block, c.succeeds ? DeviceIdAnswer() : Bytes{});
    EXPECT_EQ(Host().Transactions() - before, c.transactions);
  }
}

TEST_F(SmbusTest, ReadPausesFollowTheTimingSettings) {
  SmbusTiming.readRetryPauseMs = 2;
  ASSERT_EQ(WriteGetDeviceId(), SmbusResult::kOk);
  HostFaults().errorTransactions = -1;
  const uint64_t start = ElapsedMs();
  Bytes block;
  EXPECT_EQ(ReadAnswer(block), SmbusResult::kOk);
  EXPECT_TRUE(block.empty());
  EXPECT_GE(ElapsedMs() - start, 50u * 2u);
  EXPECT_LT(ElapsedMs() - start, 50u * 50u);
}

TEST_F(SmbusTest, TransfersCutShortWithoutAnErrorBitAreNotSuccesses) {
  struct Case {
    const char* name;
    int byteDoneStopsAfter;
    size_t n;
  };
  // The controller hangs busy: the poll runs into its limit with no bit set.
  for (const Case& c : {Case{"first poll", 0, 1}, Case{"second byte", 1, 4}, Case{"last byte", 3, 4}}) {
    SCOPED_TRACE(c.name);
    NewBoard();
    SmbusTiming.pollLimit = 20;
    HostFaults().byteDoneStopsAfter = c.byteDoneStopsAfter;
    Bytes frame{0x5A, kResponder, 1, 2, 3, 4};
    frame.resize(c.n + 2);
    EXPECT_EQ(SmbusBlockWrite(frame, c.n), SmbusResult::kFailed);
    EXPECT_EQ(Host().Transactions(), 1u);
    EXPECT_TRUE(Responder().Writes().empty());
  }
  for (int stopsAfter : {0, 5, 17}) {
    SCOPED_TRACE(stopsAfter);
    NewBoard();
    SmbusTiming.pollLimit = 20;
    ASSERT_EQ(WriteGetDeviceId(), SmbusResult::kOk);
    HostFaults().byteDoneStopsAfter = stopsAfter;
    Bytes block;
    EXPECT_EQ(ReadAnswer(block), SmbusResult::kOk);
    EXPECT_TRUE(block.empty()) << block.size();
    EXPECT_EQ(Host().Transactions(), 2u);
  }
}

// The polled transfers never kill: one that ran into its poll limit leaves
// the controller busy with it, and the controller takes no START while busy,
// so the next polled transfers fail the same way. Only an owned transfer's
// timeout kills it. The sequences are kept as specified; this pins it.
TEST_F(SmbusTest, HungPolledTransferKeepsTheControllerUntilAKill) {
  SmbusTiming.pollLimit = 20;
  HostFaults().byteDoneStopsAfter = 0;
  EXPECT_EQ(WriteGetDeviceId(), SmbusResult::kFailed);
  HostFaults().byteDoneStopsAfter = -1;
  EXPECT_EQ(WriteGetDeviceId(), SmbusResult::kFailed);
  Bytes block;
  EXPECT_EQ(ReadAnswer(block), SmbusResult::kOk);
  EXPECT_TRUE(block.empty());
  EXPECT_EQ(Host().Transactions(), 1u);

  const Bytes frame{0x20, 0x20, 0xC0, 0x44, 0x20, 0x02, 0x10, 0x3A};
  EXPECT_EQ(SmbusOwnedBlockWrite(frame), SmbusResult::kTimeout);
  EXPECT_EQ(WriteGetDeviceId(), SmbusResult::kOk);
  EXPECT_EQ(ReadAnswer(block), SmbusResult::kOk);
  EXPECT_EQ(block, DeviceIdAnswer());
}

// A host controller whose status reads follow a script, for the endings of a
// block write the board's controller never shows. Records every register write.
class ScriptedHost : public IdlePlatform {
 public:
  static constexpr uint16_t kScriptBase = 0x0500;

  std::deque<uint8_t> statuses;                      // one per status read; the last one repeats
  std::vector<std::pair<uint16_t, uint8_t>> writes;  // register offset, value
  uint32_t delayedMs = 0;
  uint64_t reads = 0;

  ScriptedHost() { InstallPlatform(this); }
  ~ScriptedHost() override { InstallPlatform(nullptr); }
  ScriptedHost(const ScriptedHost&) = delete;
  ScriptedHost& operator=(const ScriptedHost&) = delete;

  uint8_t InPort(uint16_t port) override {
    ++reads;
    if (port != kScriptBase) return 0;
    const uint8_t status = statuses.front();
    if (statuses.size() > 1) statuses.pop_front();
    return status;
  }
  void OutPort(uint16_t port, uint8_t value) override {
    writes.emplace_back(static_cast<uint16_t>(port - kScriptBase), value);
  }
  // A port read takes a microsecond, so that a wait on a status that never changes ends.
  uint32_t TickMs() override { return delayedMs + static_cast<uint32_t>(reads / 1000); }
  void DelayMs(uint32_t ms) override { delayedMs += ms; }
  bool PciPresent() override { return true; }
  bool PciReadWord(uint8_t reg, uint16_t& value) override {
    value = reg == kPciRegClass ? kSmbusClass : kScriptBase | 0x01;
    return true;
  }
  bool PciWriteByte(uint8_t, uint8_t) override { return true; }
};

TEST(SmbusBlockWriteEndings, InterruptAloneEndsWellOnlyAfterTheLastByte) {
  using Writes = std::vector<std::pair<uint16_t, uint8_t>>;
  // Start of every attempt: clear, block, address, command, count, first byte, start.
  const auto start = [](uint8_t n, uint8_t first) {
    return Writes{{0, 0x9E}, {2, 0x14}, {4, 0xC0}, {3, 0x5A}, {5, n}, {7, first}, {2, 0x54}};
  };
  const auto then = [](Writes w, const Writes& more) {
    w.insert(w.end(), more.begin(), more.end());
    return w;
  };
  struct Case {
    const char* name;
    size_t n;
    std::deque<uint8_t> statuses;
    SmbusResult expected;
    Writes writes;
  };
  const Case cases[] = {
      // One byte: byte done, the status cleared, nothing more sent.
      {"one byte, byte done", 1, {0x80}, SmbusResult::kOk, then(start(1, 0xA1), {{0, 0x80}})},
      // The transaction ended at once: host status is left as it is.
      {"one byte, interrupt only", 1, {0x02}, SmbusResult::kOk, start(1, 0xA1)},
      {"last byte, interrupt only",
       2,
       {0x80, 0x02},
       SmbusResult::kOk,
       then(start(2, 0xA1), {{7, 0xA2}, {0, 0x80}, {0, 0x02}})},
      {"second byte never sent", 2, {0x02}, SmbusResult::kFailed, start(2, 0xA1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHost host;
    ASSERT_EQ(ReadSmbusBase(), 0);
    host.statuses = c.statuses;
    const Bytes frame{0x5A, 0xC0, 0xA1, 0xA2};
    EXPECT_EQ(SmbusBlockWrite(std::span(frame).first(c.n + 2), c.n), c.expected);
    EXPECT_EQ(host.writes, c.writes);
    EXPECT_EQ(host.delayedMs, 50u) << "one attempt and its pause";
  }
}

TEST_F(SmbusTest, ExchangesAtEveryByteTimeDownToZero) {
  // With no bus time the controller loads the next byte the moment byte done
  // is cleared: a read that cleared before it took the byte would lose it.
  for (uint64_t byteTimeUs : {0u, 1u, 9u, 90u, 2000u}) {
    SCOPED_TRACE(byteTimeUs);
    NewBoard();
    Host().SetByteTimeUs(byteTimeUs);
    ASSERT_EQ(WriteGetDeviceId(), SmbusResult::kOk);
    Bytes block;
    EXPECT_EQ(ReadAnswer(block), SmbusResult::kOk);
    EXPECT_EQ(block, DeviceIdAnswer());
    EXPECT_EQ(ReadAnswer(block, 10), SmbusResult::kOk);
    const Bytes whole = DeviceIdAnswer();
    EXPECT_EQ(block, Bytes(whole.begin(), whole.begin() + 10));

    const Bytes frame{0x20, 0x20, 0xC0, 0x44, 0x20, 0x02, 0x10, 0x3A};
    ASSERT_EQ(SmbusOwnedBlockWrite(frame), SmbusResult::kOk);
    EXPECT_EQ(Responder().Writes().back().block, Bytes(frame.begin() + 2, frame.end()));
    Bytes answer(kSmbusI2cReadLength);
    for (size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<uint8_t>(0x30 + i);
    Responder().ScriptAnswer(answer);
    Bytes buffer(kSmbusI2cReadLength, 0);
    size_t count = 0;
    ASSERT_EQ(SmbusOwnedI2cRead(buffer, count), SmbusResult::kOk);
    EXPECT_EQ(buffer, answer);
    // Every transfer left the controller idle for the next one.
    EXPECT_EQ(board->InPort(kBase) & 0x01, 0);
  }
}

TEST_F(SmbusTest, ReadCountIsBoundedBy35AndByTheFrame) {
  struct Case {
    int reported;
    size_t room;
    size_t expected;
  };
  for (const Case& c :
       {Case{0, 35, 0}, Case{35, 35, 35}, Case{40, 35, 35}, Case{255, 35, 35}, Case{18, 10, 10}}) {
    SCOPED_TRACE(c.reported);
    NewBoard();
    ASSERT_EQ(WriteGetDeviceId(), SmbusResult::kOk);
    Mini().BusFaults().readCount = c.reported;
    Bytes block;
    EXPECT_EQ(ReadAnswer(block, c.room), SmbusResult::kOk);
    // The slave sends its 18 bytes; the bus reads 0xFF past them.
    Bytes expected = DeviceIdAnswer();
    expected.resize(c.expected, 0xFF);
    EXPECT_EQ(block, expected);
  }
}

TEST_F(SmbusTest, NothingTouchesPortsWithoutAHostController) {
  smbusBasePort = 0;
  const uint64_t accesses = board->PortAccesses();
  const Bytes frame{kMiniRequest, kMiniBmc, 0x18, 0x01};
  EXPECT_EQ(SmbusBlockWrite(frame, 2), SmbusResult::kFailed);
  Bytes readFrame(kSmbusFrameHeader + kSmbusMaxReadBlock);
  size_t count = 7;
  EXPECT_EQ(SmbusBlockRead(readFrame, count), SmbusResult::kFailed);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(SmbusOwnedBlockWrite(frame), SmbusResult::kOwnershipFailed);
  Bytes buffer(kSmbusI2cReadLength);
  EXPECT_EQ(SmbusOwnedI2cRead(buffer, count), SmbusResult::kOwnershipFailed);
  EXPECT_EQ(GetBusOwnership(), SmbusResult::kOwnershipFailed);
  EXPECT_EQ(board->PortAccesses(), accesses);
}

TEST_F(SmbusTest, OwnedWriteAndI2cRead) {
  // An IPMB frame as the -useKVH3 path sends it: address, command, block.
  const Bytes frame{0x20, 0x20, 0xC0, 0x44, 0x20, 0x02, 0x10, 0x3A};
  ASSERT_EQ(SmbusOwnedBlockWrite(frame), SmbusResult::kOk);
  const sim::RecordedWrite& written = Responder().Writes().back();
  EXPECT_EQ(written.address, 0x20);
  EXPECT_EQ(written.command, 0x20);
  EXPECT_EQ(written.block, Bytes(frame.begin() + 2, frame.end()));

  Bytes answer(kSmbusI2cReadLength);
  for (size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<uint8_t>(0x30 + i);
  Responder().ScriptAnswer(answer);
  Bytes buffer(kSmbusI2cReadLength, 0);
  buffer[0] = 0xAB;
  buffer[1] = 0xCD;
  size_t count = 0;
  ASSERT_EQ(SmbusOwnedI2cRead(buffer, count), SmbusResult::kOk);
  EXPECT_EQ(count, kSmbusI2cReadLength);
  EXPECT_EQ(buffer, answer);
  ASSERT_EQ(Responder().Reads().size(), 1u);
  EXPECT_EQ(Responder().Reads()[0], (std::array<uint8_t, 2>{0xAB, 0xCD}));

  Bytes small(kSmbusI2cReadLength - 1);
  EXPECT_EQ(SmbusOwnedI2cRead(small, count), SmbusResult::kFailed);
  EXPECT_EQ(count, 0u);
}

// The ownership check looks only at INTR. A controller that another agent
// holds shows HOST_BUSY and INUSE_STS, with INTR clear (INTR reports the
// completion of the host's own command), so the check claims it, the start is
// not taken while the other command runs, and the first byte times out (50)
// instead of the ownership failure (51). The sequence is kept as it is
// specified; this pins what it does against such a controller.
TEST_F(SmbusTest, ControllerHeldByAnotherAgentPassesTheOwnershipCheck) {
  HostFaults().ownershipHeld = true;
  const Bytes frame{0x20, 0x20, 0xC0, 0x44, 0x20, 0x02, 0x10, 0x3A};
  for (bool write : {true, false}) {
    SCOPED_TRACE(write);
    const uint64_t start = ElapsedMs();
    testing::internal::CaptureStderr();
    Bytes buffer(kSmbusI2cReadLength);
    size_t count = 0;
    EXPECT_EQ(write ? SmbusOwnedBlockWrite(frame) : SmbusOwnedI2cRead(buffer, count), SmbusResult::kTimeout);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_GE(ElapsedMs() - start, kOwnedByteTimeoutMs);
    EXPECT_LT(ElapsedMs() - start, kOwnedByteTimeoutMs + kBusOwnershipTimeoutMs);
    EXPECT_TRUE(board->InPort(kBase + 2) & 0x02) << "kill bit";
  }
  EXPECT_EQ(Host().Transactions(), 0u);
}

// INTR that stays set (another agent's commands completing one after another)
// is what the ownership check waits out.
TEST(SmbusOwnership, InterruptThatStaysSetKillsClearsAndSaysSoTwice) {
  for (bool write : {true, false}) {
    SCOPED_TRACE(write);
    ScriptedHost host;
    ASSERT_EQ(ReadSmbusBase(), 0);
    host.statuses = {0x02};
    testing::internal::CaptureStderr();
    const Bytes frame{0x20, 0x20, 0xC0, 0x44, 0x20, 0x02, 0x10, 0x3A};
    Bytes buffer(kSmbusI2cReadLength);
    size_t count = 0;
    EXPECT_EQ(write ? SmbusOwnedBlockWrite(frame) : SmbusOwnedI2cRead(buffer, count),
              SmbusResult::kOwnershipFailed);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "GetBusOwnership: bus busy\nCould not get bus ownership\n");
    // Clear all, then (after the wait) kill and clear all; nothing is started.
    using Writes = std::vector<std::pair<uint16_t, uint8_t>>;
    EXPECT_EQ(host.writes, (Writes{{0, 0xFF}, {2, 0x02}, {0, 0xFF}}));
  }
}

TEST_F(SmbusTest, OwnedTransferFailures) {
  struct Case {
    const char* name;
    int byteDoneStopsAfter;
    int errorTransactions;
    uint8_t errorBits;
    SmbusResult writeResult;
    SmbusResult readResult;
  };
  const Case cases[] = {
      {"byte timeout", 1, 0, 0, SmbusResult::kTimeout, SmbusResult::kTimeout},
      {"bus error", -1, 1, kBusError, SmbusResult::kBusError, SmbusResult::kBusError},
      // The write waits only for byte done or bus error.
      {"device error", -1, 1, kDeviceError, SmbusResult::kTimeout, SmbusResult::kDeviceError},
  };
  const Bytes frame{0x20, 0x20, 0xC0, 0x44, 0x20, 0x02, 0x10, 0x3A};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool write : {true, false}) {
      NewBoard();
      HostFaults().byteDoneStopsAfter = c.byteDoneStopsAfter;
      HostFaults().errorTransactions = c.errorTransactions;
      HostFaults().errorBits = c.errorBits;
      HostFaults().errorAtByte = 1;
      Bytes buffer(kSmbusI2cReadLength);
      size_t count = 0;
      EXPECT_EQ(write ? SmbusOwnedBlockWrite(frame) : SmbusOwnedI2cRead(buffer, count),
                write ? c.writeResult : c.readResult);
      EXPECT_EQ(count, 0u);
      EXPECT_TRUE(Responder().Writes().empty());
      // Killed and cleared: the controller is free for the next transfer.
      HostFaults().byteDoneStopsAfter = -1;
      EXPECT_EQ(SmbusOwnedBlockWrite(frame), SmbusResult::kOk);
    }
  }
}

}  // namespace
