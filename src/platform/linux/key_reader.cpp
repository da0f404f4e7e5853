#include "platform/linux/key_reader.h"

#include <errno.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>

#include "platform/platform.h"

namespace {

constexpr uint8_t kEsc = 0x1B;
constexpr uint8_t kCsiIntroducer = '[';
constexpr uint8_t kSs3Introducer = 'O';
constexpr size_t kSs3Bytes = 3;
// The Linux console sends ESC [ [ A .. ESC [ [ E for F1..F5.
constexpr size_t kConsoleFunctionKeyBytes = 4;

bool IsCsiParameter(uint8_t byte) { return byte >= 0x20 && byte <= 0x3F; }
bool IsCsiFinal(uint8_t byte) { return byte >= 0x40 && byte <= 0x7E; }

// Signals that end the process while the terminal is raw; each of them first
// puts the terminal back as the user had it.
constexpr std::array<int, 4> kEndingSignals = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

// What the signal handler needs to undo raw mode. Set only while a read runs.
struct RawModeRecord {
  int fd = -1;
  termios saved{};
  std::array<struct sigaction, kEndingSignals.size()> previous{};
  std::array<bool, kEndingSignals.size()> installed{};
};
RawModeRecord rawMode;

void RestoreTerminalAndResignal(int signal) {
  tcsetattr(rawMode.fd, TCSANOW, &rawMode.saved);
  for (size_t i = 0; i < kEndingSignals.size(); ++i) {
    if (kEndingSignals[i] == signal) sigaction(signal, &rawMode.previous[i], nullptr);
  }
  // Delivered with its former disposition once this handler returns.
  raise(signal);
}

// Raw mode without echo for one read. Ctrl+C keeps raising SIGINT so that a
// question can still be interrupted (unless the interrupt is ignored).
class CRawTerminal {
 public:
  explicit CRawTerminal(int fd) {
    if (tcgetattr(fd, &rawMode.saved) != 0) return;
    rawMode.fd = fd;
    for (size_t i = 0; i < kEndingSignals.size(); ++i) {
      struct sigaction current {};
      sigaction(kEndingSignals[i], nullptr, &current);
      rawMode.installed[i] = current.sa_handler != SIG_IGN;
      if (!rawMode.installed[i]) continue;
      struct sigaction restore {};
      restore.sa_handler = RestoreTerminalAndResignal;
      sigemptyset(&restore.sa_mask);
      sigaction(kEndingSignals[i], &restore, &rawMode.previous[i]);
    }
    termios raw = rawMode.saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | IEXTEN);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    active_ = tcsetattr(fd, TCSANOW, &raw) == 0;
  }

  ~CRawTerminal() {
    if (rawMode.fd < 0) return;
    if (active_) tcsetattr(rawMode.fd, TCSANOW, &rawMode.saved);
    for (size_t i = 0; i < kEndingSignals.size(); ++i) {
      if (rawMode.installed[i]) sigaction(kEndingSignals[i], &rawMode.previous[i], nullptr);
      rawMode.installed[i] = false;
    }
    rawMode.fd = -1;
  }

  CRawTerminal(const CRawTerminal&) = delete;
  CRawTerminal& operator=(const CRawTerminal&) = delete;

 private:
  bool active_ = false;
};

// read() that resumes after a signal; 0 at end of input or on an error.
size_t ReadSome(int fd, uint8_t* buffer, size_t capacity) {
  for (;;) {
    const ssize_t got = read(fd, buffer, capacity);
    if (got > 0) return static_cast<size_t>(got);
    if (got < 0 && errno == EINTR) continue;
    return 0;
  }
}

}  // namespace

size_t KeyLength(const uint8_t* bytes, size_t count) {
  if (count == 0) return 0;
  if (bytes[0] != kEsc || count == 1 || bytes[1] == kEsc) return 1;
  if (bytes[1] == kSs3Introducer) return count < kSs3Bytes ? count : kSs3Bytes;
  if (bytes[1] != kCsiIntroducer) return 2;  // Alt (meta) with a key
  if (count >= kConsoleFunctionKeyBytes && bytes[2] == kCsiIntroducer) return kConsoleFunctionKeyBytes;
  size_t length = 2;
  while (length < count && IsCsiParameter(bytes[length])) ++length;
  if (length < count && IsCsiFinal(bytes[length])) ++length;
  return length;
}

bool CKeyReader::ReadTerminal() {
  CRawTerminal raw(fd_);
  pendingStart_ = 0;
  pendingEnd_ = ReadSome(fd_, pending_, sizeof pending_);
  return pendingEnd_ != 0;
}

int CKeyReader::ReadKey() {
  if (pendingStart_ == pendingEnd_) {
    if (isatty(fd_)) {
      if (!ReadTerminal()) return kKeyEndOfInput;
    } else {
      // A pipe or a file gives one byte per key; reading ahead would take
      // input that is not ours yet.
      uint8_t byte = 0;
      if (ReadSome(fd_, &byte, 1) == 0) return kKeyEndOfInput;
      return DecodeKeyBytes(&byte, 1);
    }
  }
  const uint8_t* key = pending_ + pendingStart_;
  const size_t length = KeyLength(key, pendingEnd_ - pendingStart_);
  pendingStart_ += length;
  return DecodeKeyBytes(key, length);
}
