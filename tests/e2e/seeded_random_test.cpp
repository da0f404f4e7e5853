// The seeded schedules' numbers: splitmix64's published outputs, so that a
// seed draws the same numbers wherever the tests are built.
#include "seeded_random.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(SeededRandom, DrawsSplitmix64sNumbers) {
  const struct {
    uint64_t seed;
    std::vector<uint64_t> outputs;
  } cases[] = {
      {0, {0xE220A8397B1DCDAFull, 0x6E789E6AA1B965F4ull, 0x06C45D188009454Full}},
      {1234567, {0x599ED017FB08FC85ull, 0x2C73F08458540FA5ull, 0x883EBCE5A3F27C77ull}},
  };
  for (const auto& c : cases) {
    SeededRandom random(c.seed);
    for (const uint64_t expected : c.outputs) EXPECT_EQ(random.Next(), expected) << c.seed;
  }
}

TEST(SeededRandom, BetweenStaysInItsBoundsAndReachesThem) {
  SeededRandom random(7);
  bool low = false, high = false;
  for (int i = 0; i < 1000; ++i) {
    const uint32_t n = random.Between(3, 9);
    ASSERT_GE(n, 3u);
    ASSERT_LE(n, 9u);
    low = low || n == 3;
    high = high || n == 9;
  }
  EXPECT_TRUE(low && high);
  EXPECT_EQ(random.Between(5, 5), 5u);
}

}  // namespace
