#include "platform/linux/stop_signals.h"

namespace {

// Written by the handler, read by the program: the only state a handler may
// touch safely.
volatile sig_atomic_t stopRequested = 0;

void NoteStop(int) { stopRequested = 1; }

void SetDisposition(int signal, void (*handler)(int), struct sigaction* previous) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  // Interrupted system calls resume: a write to the console must not be lost
  // to a signal. Waits that must wake (the key reader's) use ppoll, which
  // never resumes.
  action.sa_flags = SA_RESTART;
  sigaction(signal, &action, previous);
}

}  // namespace

CStopSignals::CStopSignals() {
  stopRequested = 0;
  for (size_t i = 0; i < kSignals.size(); ++i) {
    sigaction(kSignals[i], nullptr, &previous_[i]);
    // One ignored already stays ignored: whoever started the program (nohup,
    // a script's background job) meant it to go on.
    if (previous_[i].sa_handler != SIG_IGN) SetDisposition(kSignals[i], NoteStop, nullptr);
  }
  SetDisposition(SIGPIPE, SIG_IGN, &previousPipe_);
}

CStopSignals::~CStopSignals() {
  for (size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &previous_[i], nullptr);
  sigaction(SIGPIPE, &previousPipe_, nullptr);
  stopRequested = 0;
}

bool CStopSignals::Requested() { return stopRequested != 0; }

void CStopSignals::Ignore() {
  for (const int signal : kSignals) SetDisposition(signal, SIG_IGN, nullptr);
  stopRequested = 0;
}

sigset_t CStopSignals::Set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : kSignals) sigaddset(&set, signal);
  return set;
}
