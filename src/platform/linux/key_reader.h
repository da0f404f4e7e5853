// Single keys from the console without echo: the terminal in raw mode for the
// length of one read, plain bytes from anything else.
#pragma once

#include <cstddef>
#include <cstdint>

// The number of bytes at the front of `bytes` that make up one key: 1 for a
// plain byte or a lone ESC, the whole of an escape sequence otherwise.
size_t KeyLength(const uint8_t* bytes, size_t count);

class CKeyReader {
 public:
  explicit CKeyReader(int fd) : fd_(fd) {}

  // One key code as Platform::ReadKey hands it out; end of input (or a read
  // error, or a stop request of CStopSignals) yields kKeyEndOfInput.
  int ReadKey();

 private:
  static constexpr size_t kReadBytes = 64;

  // Fills pending_ from the terminal in raw mode; false at end of input.
  bool ReadTerminal();

  int fd_;
  uint8_t pending_[kReadBytes] = {};
  size_t pendingStart_ = 0;
  size_t pendingEnd_ = 0;
};
