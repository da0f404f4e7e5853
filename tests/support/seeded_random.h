// The random numbers of the seeded schedules. A seed must draw the same
// numbers on every compiler and standard library, so that a failing seed
// replays anywhere; the standard library's distributions do not promise
// that, so every draw is made here from splitmix64 (Steele, Lea and Flood,
// "Fast splittable pseudorandom number generators", OOPSLA 2014), whose
// whole definition is the three lines of Next.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

class SeededRandom {
 public:
  explicit SeededRandom(uint64_t seed) : state_(seed) {}

  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

  // A number from `low` to `high`, both included. The remainder's slight bias
  // towards small numbers does not matter to a test schedule.
  uint32_t Between(uint32_t low, uint32_t high) {
    return low + static_cast<uint32_t>(Next() % (uint64_t{high} - low + 1));
  }

  // True `percent` times in a hundred.
  bool Percent(uint32_t percent) { return Next() % 100 < percent; }

  template <class T>
  T OneOf(std::initializer_list<T> choices) {
    return choices.begin()[Between(0, static_cast<uint32_t>(choices.size() - 1))];
  }

  template <class T>
  const T& OneOf(const std::vector<T>& choices) {
    return choices[Between(0, static_cast<uint32_t>(choices.size() - 1))];
  }

 private:
  uint64_t state_;
};
