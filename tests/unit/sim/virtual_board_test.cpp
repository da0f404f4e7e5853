// The board as a platform: clock, console, memory.
#include "virtual_board.h"

#include <gtest/gtest.h>
#include <signal.h>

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
