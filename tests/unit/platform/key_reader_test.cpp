/*
 * Tests the console key reader. KeyLength measures one key or escape sequence at the start of a
 * buffer, and CKeyReader returns keys one at a time from a pipe or a pseudo-terminal. On a pipe
 * each byte is its own key. On a terminal the reader puts the slave in raw mode for a read,
 * reports whole escape sequences as kKeySequence, keeps later bytes for the next call and restores
 * the cooked settings. While CStopSignals handles them, stop signals end a waiting read as end of
 * input unless they are ignored; tests that need a signal during a read run the reader in a forked
 * child and judge it by its exit status.
 */
#include "platform/linux/key_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/linux/stop_signals.h"
#include "platform/platform.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Upper bound for waiting on the terminal; the polling loops give up after it and leave the
// following assertion to fail.
constexpr milliseconds kTerminalWait{5000};
constexpr milliseconds kPollStep{1};

TEST(KeyLength, SplitsOneKeyFromTheFrontOfARead) {
  struct Case {
    std::string bytes;
    size_t length;
  };
  // A sequence cut off before its final byte counts as all the bytes present, so \x1b[12 gives 4,
  // and ESC followed by a plain key makes a two-byte Alt combination.
  const Case cases[] = {
      {"y", 1},         {"yn", 1},       {"\x1b", 1},         // a lone ESC
      {"\x1b\x1b", 1},  {"\x1b[A", 3},   {"\x1b[Ay", 3},      // arrow, then a key
      {"\x1b[1;5C", 6}, {"\x1b[15~", 5}, {"\x1bOP", 3},       // modified arrow, F5, F1
      {"\x1bOPq", 3},   {"\x1b[[A", 4},  {"\x1by", 2},        // console F1, Alt+y
      {"\x1bO", 2},     {"\x1b[12", 4},  {std::string(), 0},  // cut short
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KeyLength(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()), c.length)
        << testing::PrintToString(c.bytes);
  }
}

TEST(KeyReader, AfterAStopRequestKeysTypedAheadAreNotTaken) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Both keys are in the pipe before the stop, so the second ReadKey could be answered without
  // waiting, yet it still returns end of input.
  ASSERT_EQ(write(fds[1], "yy", 2), 2);
  close(fds[1]);
  CKeyReader reader(fds[0]);
  const CStopSignals stops;
  EXPECT_EQ(reader.ReadKey(), 'y');
  // With stops alive, SIGTERM does not end the process; the reader sees it as a stop request.
  raise(SIGTERM);
  EXPECT_EQ(reader.ReadKey(), kKeyEndOfInput);
  EXPECT_EQ(reader.ReadKey(), kKeyEndOfInput);
  close(fds[0]);
}

TEST(KeyReader, ReadsPlainBytesFromAPipeAndTheEndOfInputAtItsEnd) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string input = "y\r\n\x7f\x1b[A";
  ASSERT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(fds[1]);
  CKeyReader reader(fds[0]);
  // Not a terminal: every byte is a key of its own, nothing is read ahead.
  for (const int expected : {int{'y'}, kKeyEnter, kKeyEnter, kKeyBackspace, kKeyEscape, int{'['}, int{'A'}}) {
    EXPECT_EQ(reader.ReadKey(), expected);
  }
  EXPECT_EQ(reader.ReadKey(), kKeyEndOfInput);
  EXPECT_EQ(reader.ReadKey(), kKeyEndOfInput);
  close(fds[0]);
}

// A pseudo-terminal pair; the reader reads the slave side as it would the console.
class KeyReaderTerminal : public testing::Test {
 protected:
  void SetUp() override {
    // O_NOCTTY keeps either side from becoming the controlling terminal of the test process.
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    char name[128];
    ASSERT_EQ(ptsname_r(master_, name, sizeof name), 0);
    slave_ = open(name, O_RDWR | O_NOCTTY);
    ASSERT_GE(slave_, 0);
    ASSERT_EQ(tcgetattr(slave_, &cooked_), 0);
    // The tests compare against these settings, so the slave must start canonical with echo for
    // SlaveIsCooked and WaitForRawMode to tell the modes apart.
    ASSERT_TRUE((cooked_.c_lflag & ICANON) && (cooked_.c_lflag & ECHO));
  }

  void TearDown() override {
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }

  // Types `keys` and waits until the line discipline holds them all, so that
  // the reader gets them in one read.
  void Type(const std::string& keys) {
    ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    termios peek = cooked_;
    // In canonical mode FIONREAD counts only bytes of completed lines, and the keys hold no
    // newline, so canonical input is off while the count is taken.
    peek.c_lflag &= ~static_cast<tcflag_t>(ICANON);
    ASSERT_EQ(tcsetattr(slave_, TCSANOW, &peek), 0);
    int held = 0;
    const auto deadline = steady_clock::now() + kTerminalWait;
    while (ioctl(slave_, FIONREAD, &held) == 0 && held < static_cast<int>(keys.size()) &&
           steady_clock::now() < deadline) {
      std::this_thread::sleep_for(kPollStep);
    }
    // The cooked settings go back before the count is checked, so a failed wait does not leave the
    // terminal non-canonical.
    ASSERT_EQ(tcsetattr(slave_, TCSANOW, &cooked_), 0);
    ASSERT_EQ(held, static_cast<int>(keys.size()));
  }

  bool SlaveIsCooked() {
    termios now{};
    // Only c_lflag is compared, the field that holds ICANON and ECHO.
    return tcgetattr(slave_, &now) == 0 && now.c_lflag == cooked_.c_lflag;
  }

  // Waits until a reader in another process has put the terminal in raw mode.
  bool WaitForRawMode() {
    const auto deadline = steady_clock::now() + kTerminalWait;
    termios now{};
    while (steady_clock::now() < deadline) {
      // Raw here means both ICANON and ECHO are cleared; the loop polls because the child changes
      // the mode in its own time.
      if (tcgetattr(slave_, &now) == 0 && (now.c_lflag & (ICANON | ECHO)) == 0) return true;
      std::this_thread::sleep_for(kPollStep);
    }
    return false;
  }

  // Runs one ReadKey in a child process that takes the stop signals as the
  // program does; its exit status is the key, or kEndOfInputStatus.
  pid_t ReadKeyInChild(bool ignoreStops) {
    const pid_t child = fork();
    if (child == 0) {
      alarm(kChildLimitSeconds);  // a read that never ends fails the test instead of hanging it
      // Each stop signal is reset to its default before CStopSignals is built, whatever the test
      // runner had set.
      for (const int stop : CStopSignals::kSignals) signal(stop, SIG_DFL);
      const CStopSignals stops;
      if (ignoreStops) CStopSignals::Ignore();
      CKeyReader reader(slave_);
      const int key = reader.ReadKey();
      // An exit status holds eight bits, so the key must fit in them; end of input maps to 0,
      // which no key typed here uses.
      _exit(key == kKeyEndOfInput ? kEndOfInputStatus : key);
    }
    return child;
  }

  static constexpr int kEndOfInputStatus = 0;
  static constexpr unsigned kChildLimitSeconds = 10;

  int master_ = -1;
  int slave_ = -1;
  termios cooked_{};
};

TEST_F(KeyReaderTerminal, SplitsSequencesFromKeysAndKeepsTheRest) {
  // All five bytes arrive in one read, so the reader must split them itself: 'y', the three-byte
  // arrow, 'n', then a lone ESC.
  Type("y\x1b[An\x1b");
  CKeyReader reader(slave_);
  EXPECT_EQ(reader.ReadKey(), 'y');
  // The terminal is cooked again after the first key, even though the reader still holds buffered
  // bytes.
  EXPECT_TRUE(SlaveIsCooked());
  EXPECT_EQ(reader.ReadKey(), kKeySequence);
  EXPECT_EQ(reader.ReadKey(), 'n');
  EXPECT_EQ(reader.ReadKey(), kKeyEscape);
  Type("\x1bOP");
  EXPECT_EQ(reader.ReadKey(), kKeySequence);
  EXPECT_TRUE(SlaveIsCooked());
}

TEST_F(KeyReaderTerminal, HangupIsTheEndOfInput) {
  CKeyReader reader(slave_);
  // Closing the master hangs up the slave; the reader returns end of input, and again on the next
  // call.
  close(master_);
  master_ = -1;
  EXPECT_EQ(reader.ReadKey(), kKeyEndOfInput);
  EXPECT_EQ(reader.ReadKey(), kKeyEndOfInput);
}

TEST_F(KeyReaderTerminal, StopSignalEndsTheWaitAsTheEndOfInputAndRestoresTheTerminal) {
  for (const int signal : CStopSignals::kSignals) {
    SCOPED_TRACE(signal);
    const pid_t child = ReadKeyInChild(false);
    ASSERT_GT(child, 0);
    // The signal goes only once the child waits in raw mode, so it interrupts a read in progress;
    // raw is asserted after waitpid so the child is reaped even when the wait failed.
    const bool raw = WaitForRawMode();
    kill(child, signal);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(raw);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), kEndOfInputStatus);
    // The child that ended through the stop path still restored the terminal before it exited.
    EXPECT_TRUE(SlaveIsCooked());
  }
}

TEST_F(KeyReaderTerminal, IgnoredStopSignalsLeaveTheReadWaitingForItsKey) {
  const pid_t child = ReadKeyInChild(true);
  ASSERT_GT(child, 0);
  const bool raw = WaitForRawMode();
  // With the signals ignored, the read keeps waiting, and the key written afterwards becomes the
  // exit status.
  for (const int signal : CStopSignals::kSignals) kill(child, signal);
  ASSERT_EQ(write(master_, "k", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(raw);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 'k');
  EXPECT_TRUE(SlaveIsCooked());
}

}  // namespace
