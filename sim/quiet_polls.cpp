#include "quiet_polls.h"

#include <algorithm>
#include <utility>

namespace sim {

namespace {

constexpr uint64_t kUsPerMs = 1000;
// How many alike reads make a wait.
constexpr uint64_t kReadsOfAWait = 3;

}  // namespace

uint64_t QuietPolls::Read(uint16_t port, uint8_t value, uint64_t nowUs, uint64_t quietUntilUs) {
  const uint8_t ticks = std::exchange(ticks_, 0);
  const Gap gap{nowUs - lastUs_, ticks, ticks != 0 ? tickUs_ - lastUs_ : 0};
  const bool sameWait =
      reads_ != 0 && port == port_ && value == value_ && gap.us != 0 && (made_ == 1 || gap == gap_);
  lastUs_ = nowUs;
  gap_ = gap;
  if (!sameWait) {
    port_ = port;
    value_ = value;
    reads_ = made_ = 1;
    return 0;
  }
  ++reads_;
  ++made_;
  if (made_ < kReadsOfAWait || quietUntilUs <= nowUs) return 0;
  // The reads still to come before the port can change.
  uint64_t skipped = (quietUntilUs - nowUs - 1) / gap.us;
  if (gap.ticks != 0) {
    // The tick this round reads must be the one the last round read and went on after.
    const uint64_t nextTickMsUs = (tickUs_ / kUsPerMs + 1) * kUsPerMs;
    if (nowUs + gap.tickOffsetUs >= nextTickMsUs) return 0;
    skipped = std::min(skipped, (nextTickMsUs - 1 - gap.tickOffsetUs - nowUs) / gap.us);
  } else if (quietUntilUs == kNever || reads_ + skipped + 1 > kMaxCountedReads) {
    return 0;
  }
  reads_ += skipped;
  lastUs_ += skipped * gap.us;
  return skipped * gap.us;
}

}  // namespace sim
