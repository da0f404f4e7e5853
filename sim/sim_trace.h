// Debug trace of a virtual-board run: every port access (optional, chatty) and
// every message the device models see. Payload bytes that may carry a protocol
// key are written as "**", never as their values.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <span>
#include <string>

namespace sim {

// How the trace shows a value the program wrote to a port. Hold defers the
// decision until the device knows what the byte is for (ResolveHeld).
enum class TraceView { Show, Conceal, Hold };

class SimTrace {
 public:
  SimTrace() = default;
  SimTrace(const SimTrace&) = delete;
  SimTrace& operator=(const SimTrace&) = delete;
  ~SimTrace();

  // Starts writing to `path` (truncated); port accesses only when `ports`.
  bool Open(const std::string& path, bool ports);
  void Close();
  bool Active() const { return file_ != nullptr; }
  bool PortsTraced() const { return file_ != nullptr && ports_; }

  void Port(uint64_t timeUs, bool write, uint16_t port, uint8_t value, TraceView view);
  // Decides every held port value, then writes what waited behind it.
  void ResolveHeld(bool conceal);
  void Event(uint64_t timeUs, const std::string& text);

  // "18 01 **": the first `revealed` bytes shown, the rest concealed.
  static std::string Bytes(std::span<const uint8_t> bytes, size_t revealed);
  // One byte as two hex digits.
  static std::string Hex2(uint8_t value);

 private:
  struct Line {
    std::string text;  // a held port line ends where its value goes
    bool undecided = false;
    uint8_t value = 0;
  };

  void Write(const std::string& text);
  void FlushRepeats();
  static std::string Stamp(uint64_t timeUs);

  std::FILE* file_ = nullptr;
  bool ports_ = false;
  std::deque<Line> held_;
  // Polling loops read one port thousands of times: identical lines fold into
  // one with a count.
  std::string lastPort_;
  uint64_t repeats_ = 0;
};

}  // namespace sim
