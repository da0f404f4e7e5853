// tolvanex-sim on a pseudo-terminal, as a person runs it: what it writes is
// read as the screen shows it, and keys are typed at the terminal.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

class TerminalRun {
 public:
  static constexpr int kReadTimeoutMs = 10000;

  // Starts tolvanex-sim with `words` after its name, in `folder` (or here when empty).
  explicit TerminalRun(const std::vector<std::string>& words, const std::string& folder = "") {
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      if (!folder.empty() && chdir(folder.c_str()) != 0) _exit(127);
      std::vector<char*> argv{const_cast<char*>(TOLVANEX_SIM_PATH)};
      for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
      argv.push_back(nullptr);
      execv(TOLVANEX_SIM_PATH, argv.data());
      _exit(127);
    }
  }
  ~TerminalRun() {
    if (master_ >= 0) close(master_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  TerminalRun(const TerminalRun&) = delete;
  TerminalRun& operator=(const TerminalRun&) = delete;

  bool Started() const { return pid_ > 0 && master_ >= 0; }
  pid_t Pid() const { return pid_; }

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
  bool Shows(const std::string& text) { return ReadUntil(text).find(text) != std::string::npos; }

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
