// The stop signals only note a request while the program takes them, and the
// Linux platform hands that request to the flows until the part of a run that
// must not be broken off begins.
#include "platform/linux/stop_signals.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "platform/linux/linux_platform.h"

namespace {

using Handler = void (*)(int);

Handler Disposition(int signal) {
  struct sigaction current {};
  sigaction(signal, nullptr, &current);
  return current.sa_handler;
}

TEST(StopSignals, EachIsNotedAndTheProcessGoesOnThenTheOldDispositionIsBack) {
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

TEST(StopSignals, IgnoringForgetsARequestAndTakesNoMore) {
  const CStopSignals stops;
  raise(SIGTERM);
  ASSERT_TRUE(CStopSignals::Requested());
  CStopSignals::Ignore();
  EXPECT_FALSE(CStopSignals::Requested());
  for (const int signal : CStopSignals::kSignals) raise(signal);
  EXPECT_FALSE(CStopSignals::Requested());
}

TEST(StopSignals, AWriteToAPipeNobodyReadsFailsInsteadOfEndingTheProcess) {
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

TEST(LinuxPlatformStop, RequestsReachTheFlowsUntilTheConsoleInterruptIsIgnored) {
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
