// tolvanex-sim on a pseudo-terminal, as a person runs it: the usage screen
// pauses, and the key typed at the terminal decides whether the examples follow.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace {

constexpr int kReadTimeoutMs = 10000;
constexpr const char* kPause = "Press any key for examples, [ESC] to quit";

class TerminalRun {
 public:
  explicit TerminalRun(const char* option) {
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      execl(TOLVANEX_SIM_PATH, TOLVANEX_SIM_PATH, "--", option, static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~TerminalRun() {
    if (master_ >= 0) close(master_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }

  bool Started() const { return pid_ > 0 && master_ >= 0; }

  // Reads what the program writes until `text` has appeared, the program has
  // ended, or the time is up; returns everything read so far.
  const std::string& ReadUntil(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadTimeoutMs);
    while (screen_.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd fd{master_, POLLIN, 0};
      if (poll(&fd, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t got = read(master_, buffer, sizeof buffer);
      if (got <= 0) break;  // the program has ended and closed the terminal
      screen_.append(buffer, static_cast<size_t>(got));
    }
    return screen_;
  }

  void Type(const std::string& keys) {
    ASSERT_EQ(write(master_, keys.data(), keys.size()), ssize_t(keys.size()));
  }

  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  std::string screen_;
};

TEST(TerminalE2e, UsagePausesAndAnyKeyShowsTheExamples) {
  TerminalRun run("-help");
  ASSERT_TRUE(run.Started());
  ASSERT_NE(run.ReadUntil(kPause).find(kPause), std::string::npos);
  EXPECT_EQ(run.ReadUntil(kPause).find("Example file inventory command"), std::string::npos);
  run.Type("x");
  EXPECT_NE(run.ReadUntil("[-errlog=file] [hexfile]").find("Example file inventory command"),
            std::string::npos);
  EXPECT_NE(run.ReadUntil("[clear screen]").find("[clear screen]"), std::string::npos);
  EXPECT_EQ(run.Wait(), 0);
}

TEST(TerminalE2e, EscapeAtThePauseEndsTheScreen) {
  TerminalRun run("-help");
  ASSERT_TRUE(run.Started());
  ASSERT_NE(run.ReadUntil(kPause).find(kPause), std::string::npos);
  run.Type("\x1b");
  EXPECT_EQ(run.Wait(), 0);
  EXPECT_EQ(run.ReadUntil("Example").find("Example"), std::string::npos);
}

}  // namespace
