// What every device model of the virtual board shares: the virtual clock, the
// trace and the power.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "board_power.h"
#include "sim_trace.h"

namespace sim {

// The board's time in microseconds. Port accesses and delays advance it; the
// devices read it to decide when a byte or an answer is ready.
class VirtualClock {
 public:
  uint64_t NowUs() const { return nowUs_; }
  void Advance(uint64_t us) {
    nowUs_ += us;
    if (nowUs_ >= alarmUs_) Ring();
  }
  void Set(uint64_t us) { nowUs_ = us; }
  // Calls `alarm` once, at the first advance that reaches `atUs`; replaces an
  // alarm set before.
  void SetAlarm(uint64_t atUs, std::function<void()> alarm) {
    alarmUs_ = atUs;
    alarm_ = std::move(alarm);
  }

 private:
  static constexpr uint64_t kNoAlarm = UINT64_MAX;

  void Ring() {
    alarmUs_ = kNoAlarm;
    // Moved out first: the alarm may set the next one.
    const std::function<void()> alarm = std::move(alarm_);
    alarm();
  }

  uint64_t nowUs_ = 0;
  uint64_t alarmUs_ = kNoAlarm;
  std::function<void()> alarm_;
};

struct BoardContext {
  VirtualClock clock;
  SimTrace trace;
  BoardPower power{*this};

  // A trace event stamped with the current time.
  void Trace(const std::string& text) { trace.Event(clock.NowUs(), text); }
};

}  // namespace sim
