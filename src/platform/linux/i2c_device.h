// The kernel's SMBus device (/dev/i2c-N) of the chipset's SMBus adapter: SMBus
// block writes and block reads through the I2C_SMBUS ioctl, each after
// I2C_SLAVE for its address. Used when a kernel driver owns the host
// controller. An address another kernel driver holds (I2C_SLAVE refused with
// EBUSY) is left alone: forcing it would interleave with that driver's
// transfers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

// True for the name the kernel gives the chipset's SMBus adapter
// ("SMBus I801 adapter at 0700").
bool IsChipsetSmbusAdapter(std::string_view name);

class CI2cDevice {
 public:
  CI2cDevice() = default;
  ~CI2cDevice();
  CI2cDevice(const CI2cDevice&) = delete;
  CI2cDevice& operator=(const CI2cDevice&) = delete;

  // Opens /dev/i2c-N of the first adapter whose name is the chipset's SMBus
  // adapter's (once; later calls report the same outcome).
  bool Open(std::string& name);
  SmbusDeviceResult BlockWrite(uint8_t address, uint8_t command, const std::vector<uint8_t>& block);
  SmbusDeviceResult BlockRead(uint8_t address, uint8_t command, std::vector<uint8_t>& block);

 private:
  SmbusDeviceResult Select(uint8_t address);

  int fd_ = -1;
  bool tried_ = false;
  std::string name_;
  int selected_ = -1;  // the 7-bit address I2C_SLAVE last took
};
