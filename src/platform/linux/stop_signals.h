// The signals that ask a run to end: Ctrl+C (SIGINT), a terminate request
// (SIGTERM), the session closing (SIGHUP) and SIGQUIT. Ended by one of them
// at an arbitrary moment, the program would leave a controller in transfer
// mode or the SMBus host controller in I2C mode; so their handlers only note
// the request, and the program asks at its safe points whether to end.
#pragma once

#include <signal.h>

#include <array>

class CStopSignals {
 public:
  static constexpr std::array<int, 4> kSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

  // Takes the four signals for as long as this object lives (those the
  // process was started with ignored stay ignored), and ignores SIGPIPE: a
  // console or pipe that went away makes writes fail (their output is
  // dropped) instead of ending the process.
  CStopSignals();
  // Puts back the dispositions it found.
  ~CStopSignals();
  CStopSignals(const CStopSignals&) = delete;
  CStopSignals& operator=(const CStopSignals&) = delete;

  // True once one of the four has arrived and was not ignored.
  static bool Requested();
  // From now on the four are ignored, and a request noted before is
  // forgotten: for the part of a run that must not be broken off.
  static void Ignore();
  // The four, for a wait that must wake when one of them arrives (ppoll).
  static sigset_t Set();

 private:
  std::array<struct sigaction, kSignals.size()> previous_{};
  struct sigaction previousPipe_ {};
};
