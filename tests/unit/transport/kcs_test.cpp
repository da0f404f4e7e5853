// The KCS driver against the virtual board's KCS interface and BMC.
#include "transport/kcs.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "board_file.h"
#include "virtual_board.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kResponseCapacity = 128;
// Get Device ID to the BMC: NetFn 06h, command 01h.
const Bytes kGetDeviceId{0x18, 0x01};
// NetFn/LUN, command, completion code and 15 data bytes.
constexpr size_t kDeviceIdAnswerLength = 18;

class KcsTest : public testing::Test {
 protected:
  void SetUp() override { NewBoard(); }

  // A fresh BMC on KCS, installed as the platform.
  void NewBoard() {
    installed.reset();
    std::string error;
    board = sim::MakeBoard(R"({"kcs": {}, "bmc": {}})", error);
    ASSERT_NE(board, nullptr) << error;
    installed = std::make_unique<sim::BoardInstallation>(*board);
  }

  sim::KcsFaults& Faults() { return board->Kcs()->Faults(); }
  uint8_t State() { return board->InPort(sim::KcsInterface::kStatusPort) & 0xC0; }
  uint64_t ElapsedMs() const { return board->NowUs() / 1000; }

  KcsResult Read(Bytes& response) {
    response.assign(kResponseCapacity + 1, 0xEE);
    size_t count = 99;
    const KcsResult rc = KcsRead(response.data(), kResponseCapacity, count);
    EXPECT_LE(count, kResponseCapacity);
    response.resize(count);
    return rc;
  }

  // The BMC's whole Get Device ID answer, cut or padded with 0x00 as the
  // board's answer-length fault shapes it.
  Bytes DeviceIdAnswer(size_t length) {
    Bytes answer{0x1C, 0x01, 0x00};
    const Bytes identity = board->Bmc()->Identity().Encode();
    answer.insert(answer.end(), identity.begin(), identity.end());
    answer.resize(length, 0x00);
    return answer;
  }

  std::unique_ptr<sim::VirtualBoard> board;
  std::unique_ptr<sim::BoardInstallation> installed;
};

TEST_F(KcsTest, ExchangesEveryResponseLengthUpTo127Bytes) {
  for (size_t length = 1; length <= 127; ++length) {
    SCOPED_TRACE(length);
    board->Bmc()->Faults().answerLength = static_cast<int>(length);
    ASSERT_EQ(KcsWrite(kGetDeviceId.data(), kGetDeviceId.size()), KcsResult::kOk);
    EXPECT_EQ(board->Kcs()->LastRequest(), kGetDeviceId);
    Bytes response;
    ASSERT_EQ(Read(response), KcsResult::kOk);
    EXPECT_EQ(response, DeviceIdAnswer(length));
    EXPECT_EQ(State(), sim::kKcsStateIdle);
  }
}

TEST_F(KcsTest, WriteStepsTakeTheBmcsDummyBytes) {
  // The BMC leaves a dummy byte after WRITE_START, each request byte and
  // WRITE_END. Left in the output buffer, the last one would read as the
  // answer's first byte while a slow BMC is still working on it.
  for (bool dummies : {true, false}) {
    SCOPED_TRACE(dummies);
    board->Kcs()->SetWriteDummyBytes(dummies);
    board->Kcs()->SetResponseDelayUs(500);
    const Bytes request{0x18, 0x01, 0x00, 0x00};  // Get Device ID with two bytes of padding
    ASSERT_EQ(KcsWrite(request.data(), request.size()), KcsResult::kOk);
    EXPECT_EQ(board->InPort(sim::KcsInterface::kStatusPort) & 0xC1, sim::kKcsStateRead) << "no byte waiting";
    Bytes response;
    ASSERT_EQ(Read(response), KcsResult::kOk);
    EXPECT_EQ(response, DeviceIdAnswer(18));
  }
}

TEST_F(KcsTest, ResponseOf128BytesOrMoreOverflowsTheBuffer) {
  for (int length : {128, 129, 300}) {
    SCOPED_TRACE(length);
    board->Bmc()->Faults().answerLength = length;
    ASSERT_EQ(KcsWrite(kGetDeviceId.data(), kGetDeviceId.size()), KcsResult::kOk);
    Bytes response;
    EXPECT_EQ(Read(response), KcsResult::kOverflow);
    ASSERT_EQ(response.size(), kResponseCapacity);
    EXPECT_EQ(response, DeviceIdAnswer(kResponseCapacity));
  }
  // The next request starts over the unread rest.
  board->Bmc()->Faults().answerLength = -1;
  ASSERT_EQ(KcsWrite(kGetDeviceId.data(), kGetDeviceId.size()), KcsResult::kOk);
  Bytes response;
  EXPECT_EQ(Read(response), KcsResult::kOk);
  EXPECT_EQ(response.size(), kDeviceIdAnswerLength);
}

TEST_F(KcsTest, OneByteRequestIsStartEndThenTheByte) {
  const uint8_t only = 0x18;
  ASSERT_EQ(KcsWrite(&only, 1), KcsResult::kOk);
  EXPECT_EQ(board->Kcs()->LastRequest(), Bytes{only});
  // The BMC refuses a request without a command: ERROR, then the error exit.
  Bytes response;
  EXPECT_EQ(Read(response), KcsResult::kBadState);
  EXPECT_EQ(State(), sim::kKcsStateIdle);
  EXPECT_EQ(KcsWrite(nullptr, 0), KcsResult::kBadState);
}

TEST_F(KcsTest, WritePhaseFailures) {
  struct Case {
    const char* name;
    int ibfStuckAfterWrites;
    int errorAfterWriteBytes;
    KcsResult expected;
    uint64_t minElapsedMs;
  };
  const Case cases[] = {
      {"IBF set before the transfer", 0, -1, KcsResult::kInputStuck, kKcsTimeoutMs},
      {"IBF stuck after WRITE_START", 1, -1, KcsResult::kTimeout, kKcsTimeoutMs},
      {"ERROR after the first byte", -1, 1, KcsResult::kBadState, 0},
      {"ERROR at WRITE_END", -1, 2, KcsResult::kBadState, 0},
  };
  const Bytes request{0x18, 0x01, 0x55};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewBoard();
    Faults().ibfStuckAfterWrites = c.ibfStuckAfterWrites;
    Faults().errorAfterWriteBytes = c.errorAfterWriteBytes;
    EXPECT_EQ(KcsWrite(request.data(), request.size()), c.expected);
    EXPECT_GE(ElapsedMs(), c.minElapsedMs);
  }
}

TEST_F(KcsTest, ReadCutByTheErrorExitIsAFailure) {
  // ERROR at the start of the read and ERROR after three bytes: the error exit
  // brings the interface back to IDLE, yet no response counts as complete.
  struct Case {
    int errorAtReadStart;
    int errorAfterReadBytes;
    size_t bytesKept;
  };
  for (const Case& c : {Case{1, -1, 0}, Case{0, 3, 3}}) {
    SCOPED_TRACE(c.bytesKept);
    NewBoard();
    Faults().errorAtReadStart = c.errorAtReadStart;
    Faults().errorAfterReadBytes = c.errorAfterReadBytes;
    ASSERT_EQ(KcsWrite(kGetDeviceId.data(), kGetDeviceId.size()), KcsResult::kOk);
    Bytes response;
    EXPECT_EQ(Read(response), KcsResult::kBadState);
    Bytes kept = DeviceIdAnswer(kDeviceIdAnswerLength);
    kept.resize(c.bytesKept);
    EXPECT_EQ(response, kept);
    EXPECT_EQ(State(), sim::kKcsStateIdle);

    Faults().errorAfterReadBytes = -1;
    ASSERT_EQ(KcsWrite(kGetDeviceId.data(), kGetDeviceId.size()), KcsResult::kOk);
    EXPECT_EQ(Read(response), KcsResult::kOk);
    EXPECT_EQ(response, DeviceIdAnswer(kDeviceIdAnswerLength));
  }
}

TEST_F(KcsTest, ErrorExitGivesUpAfterFiveAttempts) {
  Faults().errorAtReadStart = 1;
  ASSERT_EQ(KcsWrite(kGetDeviceId.data(), kGetDeviceId.size()), KcsResult::kOk);
  ASSERT_EQ(State(), sim::kKcsStateError);

  Faults().abortNeverReads = 5;
  EXPECT_EQ(KcsAbort(), KcsResult::kBadState);
  EXPECT_EQ(Faults().abortNeverReads, 0);

  Faults().abortNeverReads = 4;
  EXPECT_EQ(KcsAbort(), KcsResult::kOk);
  EXPECT_EQ(State(), sim::kKcsStateIdle);
}

TEST_F(KcsTest, SilentBmcTimesOutTheRead) {
  board->Bmc()->Faults().silentRequests = 1;
  ASSERT_EQ(KcsWrite(kGetDeviceId.data(), kGetDeviceId.size()), KcsResult::kOk);
  const uint64_t start = ElapsedMs();
  Bytes response;
  EXPECT_EQ(Read(response), KcsResult::kTimeout);
  EXPECT_GE(ElapsedMs() - start, kKcsTimeoutMs);
  EXPECT_TRUE(response.empty());
}

TEST(KcsPresence, BoardWithAndWithoutTheInterface) {
  for (const auto& [json, present] : {std::pair{R"({"kcs": {}, "bmc": {}})", true}, std::pair{"{}", false}}) {
    std::string error;
    auto board = sim::MakeBoard(json, error);
    ASSERT_NE(board, nullptr) << error;
    sim::BoardInstallation installed(*board);
    EXPECT_EQ(KcsPresent(), present) << json;
  }
}

}  // namespace
