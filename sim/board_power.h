// The board's power as its flash sees it. Every flash on the board is
// connected to it, so that the board can bring all of them to disk at once:
// before the program reports how the run went, and when the power is cut just
// after a chosen flash write, which leaves each flash with exactly what was
// written up to that write and ends the run as a machine that loses power.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct BoardContext;
class FlashStore;

// tolvanex-sim exits with this when its board or options cannot be set up, or
// when the board cannot keep a flash file.
inline constexpr int kSetupFailureStatus = 125;
// ... and with this when the board's power was cut: apart from 125 and every
// status tolvanex gives (0 to 81), and below the shell's own (126 and up).
inline constexpr int kPowerCutStatus = 122;

class BoardPower {
 public:
  explicit BoardPower(BoardContext& context) : context_(context) {}
  BoardPower(const BoardPower&) = delete;
  BoardPower& operator=(const BoardPower&) = delete;

  void Connect(FlashStore& flash);
  void Disconnect(FlashStore& flash);

  // Cuts the power just after the nth flash write of the run; 0 never.
  void CutAfterWrites(uint64_t n) { cutAfter_ = n; }
  // The flash writes of the run so far, every flash of the board counted.
  uint64_t Writes() const { return writes_; }
  // A flash has taken a write; the chosen one cuts the power.
  void FlashWritten();

  // Brings every flash whose file is behind (contents or mode) to disk. False
  // with the reason when one of them cannot be written.
  bool SaveAll(std::string& error);
  // Ends the process at once with `status`, after what was printed so far
  // and the trace are out: nothing of the run goes on.
  [[noreturn]] void Halt(int status);

 private:
  BoardContext& context_;
  std::vector<FlashStore*> flashes_;
  uint64_t writes_ = 0;
  uint64_t cutAfter_ = 0;
};

}  // namespace sim
