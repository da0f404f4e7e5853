// The board as a platform: clock, console, memory.
#include "virtual_board.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "key_script.h"
#include "sim_test_support.h"

namespace {

TEST(VirtualClock, PortAccessesAndDelaysAdvanceIt) {
  auto board = simtest::Board("{}");
  EXPECT_EQ(board->TickMs(), 0u);
  board->InPort(0x80);
  board->OutPort(0x80, 1);
  EXPECT_EQ(board->NowUs(), 2u);
  EXPECT_EQ(board->PortAccesses(), 2u);
  board->DelayUs(998);
  EXPECT_EQ(board->TickMs(), 1u);
  board->DelayMs(45000);
  EXPECT_EQ(board->TickMs(), 45001u);
  board->SetPortAccessCostUs(0);
  board->InPort(0x80);
  EXPECT_EQ(board->TickMs(), 45001u);
}

// Waits on a port that cannot change are cut short: the program reads the
// same values and ticks and ends its wait at the same virtual time as when
// every read is made, also when a wait that ended on its deadline is followed
// by another on the same port, which the same status ends at once. A board
// whose trace shows every port access makes them all, and is the reference.
TEST(VirtualClock, WaitsOnAQuietPortEndAsTheyWouldWithEveryRead) {
  struct Wait {
    const char* name;
    uint64_t answerUs;     // when the answer comes after the request; 0: never
    bool watchesTheClock;  // a deadline on the tick, or a count of reads 10 µs apart
    uint32_t limit;        // ms, or reads
    int rounds;            // waits one after the other, each with its own limit
    bool answered;
    bool fewerReads;  // whether the board can cut it short
  };
  const Wait waits[] = {
      {"answer before the deadline", 3000, true, 10, 1, true, true},
      {"answer after the deadline", 25000, true, 10, 1, false, true},
      {"no answer at all, two deadlines", 0, true, 10, 2, false, true},
      {"answer within the counted reads", 2000, false, 5000, 1, true, true},
      {"answer after a thousand reads", 30000, false, 5000, 1, true, false},
      {"no answer before the count ends", 90000, false, 5000, 1, false, false},
  };
  struct Seen {
    bool answered = false;
    std::vector<uint64_t> endsUs;  // of each round
    uint64_t reads = 0;
  };
  const auto run = [](const Wait& wait, bool everyRead) {
    auto board = simtest::Board(R"({"kcs": {"responseDelayUs": )" + std::to_string(wait.answerUs) + "}}");
    if (wait.answerUs == 0) board->Bmc()->Faults().silentRequests = -1;
    const std::string trace = testing::TempDir() + "/tvx_quiet_polls.trace";
    if (everyRead) {
      EXPECT_TRUE(board->OpenTrace(trace, true));
    }
    simtest::KcsHost host(*board);
    host.Write({0x18, 0x01});  // Get Device ID: the answer's first byte comes after the delay
    Seen seen;
    for (int round = 0; round < wait.rounds && !seen.answered; ++round) {
      const uint32_t deadline = board->TickMs() + wait.limit;
      for (uint64_t reads = 1;; ++reads) {
        const uint8_t status = board->InPort(sim::KcsInterface::kStatusPort);
        ++seen.reads;
        if (!wait.watchesTheClock) board->DelayUs(10);
        seen.answered = (status & sim::kKcsObf) != 0;
        if (seen.answered) break;
        const bool over =
            wait.watchesTheClock ? static_cast<int32_t>(board->TickMs() - deadline) >= 0 : reads > wait.limit;
        if (over) break;
      }
      seen.endsUs.push_back(board->NowUs());
    }
    // A wait for the input buffer to be empty, which it is: over at its first read.
    const uint32_t deadline = board->TickMs() + wait.limit;
    EXPECT_EQ(board->InPort(sim::KcsInterface::kStatusPort) & sim::kKcsIbf, 0);
    EXPECT_LT(board->TickMs(), deadline);
    seen.endsUs.push_back(board->NowUs());
    std::remove(trace.c_str());
    return seen;
  };
  for (const Wait& wait : waits) {
    SCOPED_TRACE(wait.name);
    const Seen cut = run(wait, false);
    const Seen reference = run(wait, true);
    EXPECT_EQ(reference.answered, wait.answered);
    EXPECT_EQ(cut.answered, reference.answered);
    EXPECT_EQ(cut.endsUs, reference.endsUs);
    EXPECT_LE(cut.reads, reference.reads);
    EXPECT_EQ(cut.reads < reference.reads / 10, wait.fewerReads) << cut.reads << " of " << reference.reads;
  }
}

// Two reads alike, a look at the tick between them, are no wait yet: a
// driver that checks a status and then the state in it reads the port twice
// and goes on whatever the tick says.
TEST(VirtualClock, TwoReadsAlikeAreNoWait) {
  auto board = simtest::Board(R"({"kcs": {}})");
  board->TickMs();
  const uint8_t first = board->InPort(sim::KcsInterface::kStatusPort);
  board->TickMs();
  EXPECT_EQ(board->InPort(sim::KcsInterface::kStatusPort), first);
  EXPECT_EQ(board->NowUs(), 2u);
}

TEST(VirtualClock, TickWrapsLikeA32BitCounter) {
  auto board = simtest::Board(R"({"clock": {"startMs": 4294967290}})");
  EXPECT_EQ(board->TickMs(), 4294967290u);
  board->DelayMs(10);
  EXPECT_EQ(board->TickMs(), 4u);
}

TEST(KeyScript, TextBecomesKeysInOrderThenTheEndOfInput) {
  std::vector<std::string> keys;
  std::string error;
  ASSERT_TRUE(sim::ParseKeyText("aY\\e\\r\\n\\b\\\\\\{{up}\x7F", keys, error)) << error;
  auto board = simtest::Board("{}");
  board->SetKeys(keys);
  const int expected[] = {'a',  'Y', kKeyEscape,   kKeyEnter,     kKeyEnter,      kKeyBackspace,
                          '\\', '{', kKeySequence, kKeyBackspace, kKeyEndOfInput, kKeyEndOfInput};
  for (int key : expected) EXPECT_EQ(board->ReadKey(), key);
}

TEST(KeyScript, UnknownEscapesAndNamesAreErrors) {
  for (const char* text : {"\\q", "ab\\", "{nope}", "{up", "x{}"}) {
    std::vector<std::string> keys;
    std::string error;
    EXPECT_FALSE(sim::ParseKeyText(text, keys, error)) << text;
    EXPECT_FALSE(error.empty());
  }
}

TEST(Console, ClearScreenMarkerAndFlags) {
  auto board = simtest::Board("{}");
  testing::internal::CaptureStdout();
  board->ClearScreen();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n[clear screen]\n");
  EXPECT_EQ(board->ScreensCleared(), 1);
  EXPECT_FALSE(board->StdoutIsCharDevice());
  board->SetStdoutIsCharDevice(true);
  EXPECT_TRUE(board->StdoutIsCharDevice());
  EXPECT_FALSE(board->ConsoleInterruptIgnored());
  board->IgnoreConsoleInterrupt();
  EXPECT_TRUE(board->ConsoleInterruptIgnored());
}

TEST(BoardSignals, AScheduledSignalArrivesAtItsTimeOrKeyUnlessIgnored) {
  struct Case {
    const char* name;
    bool byKey;
    bool ignoredFirst;
    std::vector<int> keys;  // what the three key reads give
    bool stopped;
  };
  const Case cases[] = {
      {"at a time", false, false, {kKeyEndOfInput, kKeyEndOfInput, kKeyEndOfInput}, true},
      {"at the second key", true, false, {'a', kKeyEndOfInput, kKeyEndOfInput}, true},
      {"ignored, at a time", false, true, {'a', 'b', kKeyEndOfInput}, false},
      {"ignored, at a key", true, true, {'a', 'b', kKeyEndOfInput}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto board = simtest::Board("{}");
    board->SetKeys({"a", "b"});
    if (c.ignoredFirst) board->IgnoreConsoleInterrupt();
    const uint64_t at = board->NowUs() + 1000;
    if (c.byKey) {
      board->ScheduleSignalAtKey(SIGTERM, 2);
    } else {
      board->ScheduleSignal(SIGTERM, at);
      board->DelayUs(999);
      EXPECT_FALSE(board->StopRequested());
      board->InPort(0x80);  // the clock reaches the time in the middle of an access
    }
    std::vector<int> keys;
    for (int i = 0; i < 3; ++i) keys.push_back(board->ReadKey());
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(board->StopRequested(), c.stopped);
  }
}

TEST(BoardSignals, IgnoringTheConsoleInterruptForgetsAStopAlreadyNoted) {
  auto board = simtest::Board("{}");
  board->ScheduleSignal(SIGINT, board->NowUs() + 5);
  board->ScheduleSignal(SIGHUP, board->NowUs() + 10);
  board->DelayUs(5);
  ASSERT_TRUE(board->StopRequested());
  board->IgnoreConsoleInterrupt();
  board->DelayUs(5);
  EXPECT_FALSE(board->StopRequested());
}

TEST(PhysicalMemory, SparseBytesLowMemoryAndUnmappedHighMemory) {
  auto board = simtest::Board("{}");
  const uint8_t table[] = {1, 2, 3};
  board->Memory().Write(0x7FFFE, table);
  board->Memory().Write(0x10000000, table);
  uint8_t bytes[5] = {9, 9, 9, 9, 9};
  ASSERT_TRUE(board->ReadPhysical(0x7FFFD, bytes, 5));  // across a page boundary
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 5), (std::vector<uint8_t>{0, 1, 2, 3, 0}));
  ASSERT_TRUE(board->ReadPhysical(0x10000000, bytes, 3));
  EXPECT_EQ(bytes[2], 3);
  EXPECT_FALSE(board->ReadPhysical(0x0FFFFFFF, bytes, 2));
  EXPECT_FALSE(board->ReadPhysical(0xFFFFE, bytes, 4));  // runs past 1 MiB into nothing
  EXPECT_FALSE(board->ReadPhysical(UINT64_MAX, bytes, 2));
}

}  // namespace
