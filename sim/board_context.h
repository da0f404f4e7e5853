// What every device model of the virtual board shares: the virtual clock, the
// trace and the power.
#pragma once

#include <cstdint>

#include "board_power.h"
#include "sim_trace.h"

namespace sim {

// The board's time in microseconds. Port accesses and delays advance it; the
// devices read it to decide when a byte or an answer is ready.
class VirtualClock {
 public:
  uint64_t NowUs() const { return nowUs_; }
  void Advance(uint64_t us) { nowUs_ += us; }
  void Set(uint64_t us) { nowUs_ = us; }

 private:
  uint64_t nowUs_ = 0;
};

struct BoardContext {
  VirtualClock clock;
  SimTrace trace;
  BoardPower power{*this};

  // A trace event stamped with the current time.
  void Trace(const std::string& text) { trace.Event(clock.NowUs(), text); }
};

}  // namespace sim
