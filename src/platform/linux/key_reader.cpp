#include "platform/linux/key_reader.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include "platform/linux/stop_signals.h"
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

// Raw mode without echo for one read. Ctrl+C keeps raising SIGINT, so that a
// question can still be broken off (unless the interrupt is ignored); the
// stop signals only note the request (CStopSignals), so the terminal is put
// back here whatever ends the read.
class CRawTerminal {
 public:
  explicit CRawTerminal(int fd) : fd_(fd) {
    if (tcgetattr(fd, &saved_) != 0) return;
    termios raw = saved_;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | IEXTEN);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    active_ = tcsetattr(fd, TCSANOW, &raw) == 0;
  }

  ~CRawTerminal() {
    if (active_) tcsetattr(fd_, TCSANOW, &saved_);
  }

  CRawTerminal(const CRawTerminal&) = delete;
  CRawTerminal& operator=(const CRawTerminal&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

// Waits until `fd` has something to read (or its end or an error, which the
// read then reports); false when a stop was asked for first. The stop signals
// are blocked around the test of the request and unblocked only inside ppoll,
// so that one arriving just before the wait still ends it.
bool WaitForInput(int fd) {
  const sigset_t stops = CStopSignals::Set();
  sigset_t unblocked;
  sigprocmask(SIG_BLOCK, &stops, &unblocked);
  bool ready = false;
  while (!CStopSignals::Requested()) {
    pollfd input{fd, POLLIN, 0};
    const int polled = ppoll(&input, 1, nullptr, &unblocked);
    if (polled > 0 || (polled < 0 && errno != EINTR)) {
      ready = true;
      break;
    }
  }
  sigprocmask(SIG_SETMASK, &unblocked, nullptr);
  return ready;
}

// read() once input is there; 0 at end of input, on an error or after a stop
// request.
size_t ReadSome(int fd, uint8_t* buffer, size_t capacity) {
  for (;;) {
    if (!WaitForInput(fd)) return 0;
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
  // After a stop request no question waits for an answer, typed ahead or not.
  if (CStopSignals::Requested()) return kKeyEndOfInput;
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
