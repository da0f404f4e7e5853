// The seeds of the seeded schedules: TOLVANEX_FAULT_SEEDS=FIRST:COUNT picks
// them (scripts/fault_seeds.sh sets it), else the CI's `count` seeds from 1.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

inline std::pair<uint32_t, uint32_t> FaultSeeds(unsigned count) {
  const char* text = std::getenv("TOLVANEX_FAULT_SEEDS");
  unsigned first = 1;
  if (text != nullptr && std::sscanf(text, "%u:%u", &first, &count) < 1)
    ADD_FAILURE() << "TOLVANEX_FAULT_SEEDS=" << text;
  return {first, count};
}
