// Waits on a port that cannot change, cut short without the program seeing a
// difference. A program that waits for a device reads one status port over
// and over, with the same pause between reads. When the board knows that the
// port reads the same until a given time, every read before then would return
// what the last one did, so the board moves its clock on over them in whole
// pauses, and the program's next read falls exactly when it would have: it
// reads the same values and ticks at the same virtual times, only fewer times.
// A wait is taken for one once the port has read alike three times, with the
// same pause and the same looks at the tick between each two (a wait that
// ends on its deadline and a new one on the same port look at it twice in
// between: once to end the first, once to set the second's deadline). So
// that the number of reads cannot matter either:
// - a wait that reads the tick between its reads is moved on only while the
//   tick stays at the value the program already read and carried on after;
// - a wait that counts its reads instead is moved on only when the read that
//   sees the change is at most the kMaxCountedReads-th of the wait, so that a
//   program that allows at least that many reads ends the wait as it would
//   have (tolvanex allows 5,000).
#pragma once

#include <cstdint>
#include <limits>

namespace sim {

class QuietPolls {
 public:
  static constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();
  static constexpr uint64_t kMaxCountedReads = 1000;

  // The program read `value` from `port` and the clock now shows `nowUs`;
  // nothing can change what the port reads before `quietUntilUs` (kNever:
  // nothing will). Returns how far to move the clock on.
  uint64_t Read(uint16_t port, uint8_t value, uint64_t nowUs, uint64_t quietUntilUs);
  // The program read the tick (at `nowUs`).
  void TickRead(uint64_t nowUs) {
    if (ticks_ < kManyTicks) ++ticks_;
    tickUs_ = nowUs;
  }
  // The program did something else at the board: whatever wait there was is over.
  void Interrupt() { reads_ = 0; }

 private:
  static constexpr uint8_t kManyTicks = 2;

  // What happens between two reads of a wait.
  struct Gap {
    uint64_t us = 0;            // from one read to the next
    uint8_t ticks = 0;          // looks at the tick in between (kManyTicks: that many or more) ...
    uint64_t tickOffsetUs = 0;  // ... the last this long after the first read
    bool operator==(const Gap&) const = default;
  };

  uint16_t port_ = 0;
  uint8_t value_ = 0;
  uint64_t reads_ = 0;   // of the wait so far, those moved over included; 0: no wait
  uint64_t made_ = 0;    // of them, those the program made
  uint64_t lastUs_ = 0;  // when the last of them was (or would have been) made
  Gap gap_;              // between the last two
  uint8_t ticks_ = 0;    // since the last read
  uint64_t tickUs_ = 0;
};

}  // namespace sim
