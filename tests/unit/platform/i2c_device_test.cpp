/*
 * Checks IsChipsetSmbusAdapter: an I801 adapter name followed by its address is taken, while other
 * adapters, the bare I801 name and an empty name are refused.
 */
#include "platform/linux/i2c_device.h"

#include <gtest/gtest.h>

namespace {

TEST(ChipsetSmbusAdapter, OnlyTheI801AdapterIsTaken) {
  struct Case {
    const char* name;
    bool taken;
  };
  const Case cases[] = {
      {"SMBus I801 adapter at 0700", true},  // as QEMU's ICH9 function shows it
      {"SMBus I801 adapter at efa0", true},
      {"SMBus PIIX4 adapter port 0 at 0b00", false},
      {"i915 gmbus dpb", false},
      {"Synopsys DesignWare I2C adapter", false},
      {"SMBus I801", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsChipsetSmbusAdapter(c.name), c.taken) << c.name;
}

}  // namespace
