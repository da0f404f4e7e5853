// Only the parts of the platform that touch no hardware: the clock and stdout.
#include "platform/linux/linux_platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace {

using std::chrono::steady_clock;

// Each delay is checked against steady_clock, not against the platform's own tick. TickMs is then
// checked on its own terms. The tick difference is unsigned 32-bit subtraction, so a tick that
// wraps between the two reads still gives the elapsed count modulo 2^32.
TEST(LinuxPlatformClock, DelaysLastAtLeastWhatTheyAskAndTheTickFollows) {
  LinuxPlatform platform;
  constexpr uint32_t kDelayMs = 20;
  constexpr uint32_t kDelayUs = 3000;

  const auto startedAt = steady_clock::now();
  const uint32_t startTick = platform.TickMs();
  platform.DelayMs(kDelayMs);
  EXPECT_GE(steady_clock::now() - startedAt, std::chrono::milliseconds(kDelayMs));
  EXPECT_GE(platform.TickMs() - startTick, kDelayMs);

  const auto usStartedAt = steady_clock::now();
  platform.DelayUs(kDelayUs);
  EXPECT_GE(steady_clock::now() - usStartedAt, std::chrono::microseconds(kDelayUs));

  const auto zeroStartedAt = steady_clock::now();
  platform.DelayMs(0);
  platform.DelayUs(0);
  // Zero delays only have to return well inside one 20 ms delay, a loose bound so scheduler noise
  // cannot fail the test.
  EXPECT_LT(steady_clock::now() - zeroStartedAt, std::chrono::milliseconds(kDelayMs));
}

// Points stdout at another file for the length of a test.
class StdoutRedirect {
 public:
  // Flushing before the swap sends anything already buffered to the old stdout instead of letting
  // it leak into the redirect target.
  explicit StdoutRedirect(int fd) {
    std::fflush(stdout);
    // saved_ keeps a duplicate of the original descriptor 1 so the destructor can put it back
    // after dup2 has replaced it.
    saved_ = dup(STDOUT_FILENO);
    dup2(fd, STDOUT_FILENO);
  }
  ~StdoutRedirect() {
    // Flushes again so what the test printed through stdio lands in the redirect target before
    // descriptor 1 is restored.
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }

 private:
  int saved_ = -1;
};

// /dev/null is a character device and a pipe is not, so the two blocks expect opposite answers
// from the same call.
TEST(LinuxPlatformConsole, TellsACharacterDeviceFromAPipe) {
  LinuxPlatform platform;
  const int null = open("/dev/null", O_WRONLY);
  ASSERT_GE(null, 0);
  {
    StdoutRedirect redirect(null);
    EXPECT_TRUE(platform.StdoutIsCharDevice());
  }
  close(null);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    StdoutRedirect redirect(fds[1]);
    EXPECT_FALSE(platform.StdoutIsCharDevice());
  }
  close(fds[0]);
  close(fds[1]);
}

// What ClearScreen writes with standard output on `fd`.
std::string ClearScreenOutput(int writeFd, int readFd) {
  LinuxPlatform platform;
  {
    StdoutRedirect redirect(writeFd);
    platform.ClearScreen();
  }
  // Both ends are closed by this helper, so callers pass ownership of the pair.
  close(writeFd);
  pollfd ready{readFd, POLLIN, 0};
  char got[32] = {};
  // poll with a zero timeout reports at once whether anything was written, so the redirected case
  // that writes nothing returns 0 instead of blocking in read.
  const ssize_t count = poll(&ready, 1, 0) > 0 ? read(readFd, got, sizeof got) : 0;
  close(readFd);
  return std::string(got, count > 0 ? static_cast<size_t>(count) : 0);
}

TEST(LinuxPlatformConsole, ClearsATerminalAndLeavesRedirectedOutputAlone) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  // The pty slave is a terminal, so ClearScreen sends cursor-home followed by erase-display.
  EXPECT_EQ(ClearScreenOutput(slave, master), "\x1b[H\x1b[2J");

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_EQ(ClearScreenOutput(fds[1], fds[0]), "");
}

}  // namespace
