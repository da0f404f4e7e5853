// Runs a piece of a test in a child process with a time limit, for code that
// must not wait (opening a named pipe): if it does wait, the test fails
// instead of hanging.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>

// The exit status `body` returns in a child process, or -1 when the child has
// not ended within `limit` (it is then killed) or did not exit normally.
inline int ExitStatusWithin(const std::function<int()>& body, std::chrono::milliseconds limit) {
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) _exit(body());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return -1;
    }
    usleep(10000);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
