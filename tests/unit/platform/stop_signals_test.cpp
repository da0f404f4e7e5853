// The stop signals only note a request while the program takes them, and the
// Linux platform hands that request to the flows until the part of a run that
// must not be broken off begins.
#include "platform/linux/stop_signals.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <array>

#include "platform/linux/linux_platform.h"

namespace {

using Handler = void (*)(int);

Handler Disposition(int signal) {
  struct sigaction current {};
  sigaction(signal, nullptr, &current);
  return current.sa_handler;
}

// Each test starts with the four at their defaults, whatever the test runner
// was started with (nohup ignores SIGHUP), and leaves them as it found them.
class StopSignals : public testing::Test {
 protected:
  void SetUp() override {
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (size_t i = 0; i < CStopSignals::kSignals.size(); ++i)
      sigaction(CStopSignals::kSignals[i], &defaults, &found_[i]);
  }
  void TearDown() override {
    for (size_t i = 0; i < CStopSignals::kSignals.size(); ++i)
      sigaction(CStopSignals::kSignals[i], &found_[i], nullptr);
  }

 private:
  std::array<struct sigaction, CStopSignals::kSignals.size()> found_{};
};

TEST_F(StopSignals, EachIsNotedAndTheProcessGoesOnThenTheOldDispositionIsBack) {
  for (const int signal : CStopSignals::kSignals) {
    SCOPED_TRACE(signal);
    const Handler before = Disposition(signal);
    {
      const CStopSignals stops;
      EXPECT_FALSE(CStopSignals::Requested());
      raise(signal);
      EXPECT_TRUE(CStopSignals::Requested());
    }
    EXPECT_EQ(Disposition(signal), before);
  }
}

TEST_F(StopSignals, OneTheProcessWasStartedWithIgnoredStaysIgnored) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGHUP, &ignore, nullptr);  // as nohup starts a program
  {
    const CStopSignals stops;
    raise(SIGHUP);
    EXPECT_FALSE(CStopSignals::Requested());
    EXPECT_EQ(Disposition(SIGHUP), SIG_IGN);
    raise(SIGTERM);
    EXPECT_TRUE(CStopSignals::Requested());
  }
  EXPECT_EQ(Disposition(SIGHUP), SIG_IGN);
}

TEST_F(StopSignals, IgnoringForgetsARequestAndTakesNoMore) {
  const CStopSignals stops;
  raise(SIGTERM);
  ASSERT_TRUE(CStopSignals::Requested());
  CStopSignals::Ignore();
  EXPECT_FALSE(CStopSignals::Requested());
  for (const int signal : CStopSignals::kSignals) raise(signal);
  EXPECT_FALSE(CStopSignals::Requested());
}

TEST_F(StopSignals, AWriteToAPipeNobodyReadsFailsInsteadOfEndingTheProcess) {
  const CStopSignals stops;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  errno = 0;
  EXPECT_EQ(write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  close(fds[1]);
  EXPECT_FALSE(CStopSignals::Requested());
}

TEST_F(StopSignals, OnTheLinuxPlatformTheyReachTheFlowsUntilTheConsoleInterruptIsIgnored) {
  LinuxPlatform platform;
  EXPECT_FALSE(platform.StopRequested());
  raise(SIGHUP);
  EXPECT_TRUE(platform.StopRequested());
  platform.IgnoreConsoleInterrupt();
  EXPECT_FALSE(platform.StopRequested());
  raise(SIGINT);
  EXPECT_FALSE(platform.StopRequested());
}

}  // namespace
