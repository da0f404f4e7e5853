// The KCS interface model against the IPMI v2.0 system-interface state machine.
#include "kcs_interface.h"

#include <gtest/gtest.h>

#include "sim_test_support.h"

namespace {

using simtest::Bytes;
using simtest::KcsHost;

const Bytes kGetDeviceId{0x18, 0x01};

class KcsTest : public testing::Test {
 protected:
  std::unique_ptr<sim::VirtualBoard> board = simtest::Board(R"({"kcs": {}, "bmc": {}})");
  KcsHost host{*board};
  sim::KcsFaults& faults = board->Kcs()->Faults();
};

TEST_F(KcsTest, WriteAndReadTransfersFollowTheStateMachine) {
  EXPECT_EQ(host.Status(), 0x00);  // IDLE, both buffers empty
  // Each write step leaves a dummy byte in the output buffer, which the host
  // reads to clear OBF before the next step.
  host.Command(sim::kKcsWriteStart);
  EXPECT_EQ(host.Status(), sim::kKcsStateWrite | sim::kKcsCommandData | sim::kKcsObf);
  EXPECT_EQ(host.ReadData(), 0x00);
  EXPECT_EQ(host.Status(), sim::kKcsStateWrite | sim::kKcsCommandData);
  host.Data(0x18);
  EXPECT_EQ(host.Status(), sim::kKcsStateWrite | sim::kKcsObf);
  EXPECT_TRUE(host.ClearObf());
  EXPECT_EQ(host.Status(), sim::kKcsStateWrite);
  host.Command(sim::kKcsWriteEnd);
  EXPECT_EQ(host.Status(), sim::kKcsStateWrite | sim::kKcsCommandData | sim::kKcsObf);
  EXPECT_TRUE(host.ClearObf());
  host.Data(0x01);
  // The request is taken: READ with the first answer byte in the output buffer.
  EXPECT_EQ(host.Status(), sim::kKcsStateRead | sim::kKcsObf);
  EXPECT_EQ(host.ReadData(), 0x1C);
  EXPECT_EQ(host.Status(), sim::kKcsStateRead);  // reading emptied the output buffer
  host.Data(sim::kKcsRead);

  Bytes answer{0x1C};
  const Bytes rest = host.Read();
  answer.insert(answer.end(), rest.begin(), rest.end());
  const Bytes expected{0x1C, 0x01, 0x00, 0x20, 0x01, 0x01, 0x20, 0x02, 0x0F,
                       0x00, 0x00, 0x00, 0x02, 0x01, 0x01, 0x05, 0x01, 0x02};
  EXPECT_EQ(answer, expected);
  EXPECT_EQ(host.Status(), 0x00);  // the dummy byte was taken
  EXPECT_EQ(board->Kcs()->LastRequest(), kGetDeviceId);
}

TEST(KcsWithoutWriteDummyBytes, WritePhaseLeavesTheOutputBufferEmpty) {
  auto board = simtest::Board(R"({"kcs": {"writeDummyBytes": false}})");
  KcsHost host(*board);
  host.Command(sim::kKcsWriteStart);
  EXPECT_EQ(host.Status(), sim::kKcsStateWrite | sim::kKcsCommandData);
  host.Data(0x18);
  EXPECT_EQ(host.Status(), sim::kKcsStateWrite);
  host.Command(sim::kKcsWriteEnd);
  EXPECT_EQ(host.Status(), sim::kKcsStateWrite | sim::kKcsCommandData);
  host.Data(0x01);
  EXPECT_EQ(host.Status(), sim::kKcsStateRead | sim::kKcsObf);
  EXPECT_EQ(host.Read().size(), 18u);
}

TEST_F(KcsTest, AHostThatDoesNotClearTheDummyTakesItForTheAnswer) {
  // Without clearing OBF during the write, a BMC that takes its time leaves
  // the dummy byte of WRITE_END in the output buffer, and it reads as the
  // answer's first byte instead of the NetFn/LUN (0x1C).
  board->Kcs()->SetResponseDelayUs(500);
  host.Command(sim::kKcsWriteStart);
  host.Data(0x18);
  host.Command(sim::kKcsWriteEnd);
  host.Data(0x01);
  EXPECT_EQ(host.Status(), sim::kKcsStateRead | sim::kKcsObf);
  EXPECT_EQ(host.ReadData(), 0x00);
  EXPECT_EQ(host.Status(), sim::kKcsStateRead);
  board->DelayUs(500);
  EXPECT_EQ(host.Status(), sim::kKcsStateRead | sim::kKcsObf);
  EXPECT_EQ(host.ReadData(), 0x1C);
}

TEST_F(KcsTest, OneByteRequestIsALengthError) {
  host.Command(sim::kKcsWriteStart);
  host.Command(sim::kKcsWriteEnd);
  host.Data(0x18);
  EXPECT_EQ(host.State(), sim::kKcsStateError);
  EXPECT_EQ(host.Abort(), sim::kKcsLengthError);
  EXPECT_EQ(host.Exchange(kGetDeviceId).size(), 18u);  // usable again after the error exit
}

TEST_F(KcsTest, ErrorExitReportsStatusAndReturnsToIdle) {
  EXPECT_EQ(host.Abort(), sim::kKcsNoError);

  host.Command(sim::kKcsWriteStart);
  host.Data(0x18);
  EXPECT_EQ(host.Abort(), sim::kKcsAborted);

  host.Command(sim::kKcsWriteEnd);  // WRITE_END outside a write
  EXPECT_EQ(host.State(), sim::kKcsStateError);
  EXPECT_EQ(host.Abort(), sim::kKcsIllegalControlCode);

  host.Write(kGetDeviceId);
  host.ReadData();
  host.Data(0x55);  // anything but READ during the read transfer
  EXPECT_EQ(host.State(), sim::kKcsStateError);
  EXPECT_EQ(host.Abort(), sim::kKcsIllegalControlCode);
}

TEST_F(KcsTest, WriteStartDropsAPendingAnswer) {
  host.Write({0x18, 0x02});  // unknown command: answer 0xC1 left unread
  EXPECT_EQ(host.State(), sim::kKcsStateRead);
  host.Command(sim::kKcsWriteStart);
  EXPECT_EQ(host.State(), sim::kKcsStateWrite);
  host.ReadData();  // the host clears OBF after WRITE_START
  host.Data(0x18);
  host.Command(sim::kKcsWriteEnd);
  host.Data(0x01);
  const Bytes answer = host.Read();
  ASSERT_GE(answer.size(), 3u);
  EXPECT_EQ(answer[1], 0x01);
  EXPECT_EQ(answer[2], sim::kCcOk);
}

TEST_F(KcsTest, AnswerLengthsUpToAndBeyondTheProgramsBuffer) {
  for (int length : {1, 2, 3, 127, 128, 200}) {
    board->Bmc()->Faults().answerLength = length;
    EXPECT_EQ(host.Exchange(kGetDeviceId).size(), static_cast<size_t>(length)) << length;
  }
  board->Bmc()->Faults().answerLength = 0;  // nothing but the dummy byte
  host.Write(kGetDeviceId);
  EXPECT_EQ(host.Status(), sim::kKcsStateIdle | sim::kKcsObf);
}

TEST_F(KcsTest, ResponseDelayHoldsTheOutputBufferEmpty) {
  board->Kcs()->SetResponseDelayUs(500);
  host.Write(kGetDeviceId);
  EXPECT_EQ(host.Status(), sim::kKcsStateRead);
  board->DelayUs(500);
  EXPECT_EQ(host.Status(), sim::kKcsStateRead | sim::kKcsObf);
}

TEST_F(KcsTest, SilentBmcLeavesReadStateWithoutData) {
  board->Bmc()->Faults().silentRequests = 1;
  host.Write(kGetDeviceId);
  board->DelayMs(10000);
  EXPECT_EQ(host.Status(), sim::kKcsStateRead);
  host.Abort();
  EXPECT_EQ(host.Exchange(kGetDeviceId).size(), 18u);  // only the first request went unanswered
}

TEST_F(KcsTest, InputBufferStuckFromTheStartOrMidRequest) {
  faults.ibfStuckAfterWrites = 0;
  EXPECT_EQ(host.Status(), sim::kKcsIbf);
  host.Command(sim::kKcsWriteStart);
  EXPECT_EQ(host.Status(), sim::kKcsIbf);  // the command was never taken

  auto other = simtest::Board(R"({"kcs": {"faults": {"ibfStuckAfterWrites": 2}}})");
  KcsHost second(*other);
  second.Command(sim::kKcsWriteStart);
  second.Data(0x18);
  EXPECT_EQ(second.Status(), sim::kKcsStateWrite | sim::kKcsIbf | sim::kKcsObf);
  other->DelayMs(60000);
  EXPECT_TRUE(second.Status() & sim::kKcsIbf);
}

TEST_F(KcsTest, ErrorStateInjections) {
  faults.errorAfterWriteBytes = 1;
  host.Command(sim::kKcsWriteStart);
  host.Data(0x18);
  EXPECT_EQ(host.State(), sim::kKcsStateWrite);
  host.Command(sim::kKcsWriteEnd);
  EXPECT_EQ(host.State(), sim::kKcsStateError);
  EXPECT_EQ(host.Abort(), sim::kKcsUnspecifiedError);
  faults.errorAfterWriteBytes = -1;

  faults.errorAtReadStart = 1;
  host.Write(kGetDeviceId);
  EXPECT_EQ(host.State(), sim::kKcsStateError);
  host.Abort();
  EXPECT_EQ(host.Exchange(kGetDeviceId).size(), 18u);

  faults.errorAfterReadBytes = 3;
  host.Write(kGetDeviceId);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(host.State(), sim::kKcsStateRead);
    host.ReadData();
    host.Data(sim::kKcsRead);
  }
  EXPECT_EQ(host.State(), sim::kKcsStateError);
}

TEST_F(KcsTest, AbortThatNeverReachesRead) {
  faults.abortNeverReads = 2;
  for (int attempt = 0; attempt < 2; ++attempt) {
    host.Command(sim::kKcsGetStatusAbort);
    host.Data(0x00);
    EXPECT_EQ(host.State(), sim::kKcsStateError);
    EXPECT_FALSE(host.Status() & sim::kKcsObf);
  }
  EXPECT_EQ(host.Abort(), sim::kKcsAborted);  // the third attempt gets through
}

TEST(KcsAbsent, StatusAndDataReadAllOnes) {
  auto board = simtest::Board(R"({"smbus": {}})");
  EXPECT_EQ(board->InPort(sim::KcsInterface::kStatusPort), 0xFF);
  EXPECT_EQ(board->InPort(sim::KcsInterface::kDataPort), 0xFF);
}

}  // namespace
