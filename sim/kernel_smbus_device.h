// The kernel's SMBus device as a Linux machine offers it once its SMBus
// controller driver owns the host controller (i2c_i801 with i2c-dev): SMBus
// block writes and block reads of at most 32 bytes to the devices on the bus,
// taking the bus time of their bytes. An address held by another kernel
// driver (ipmi_ssif on the mini BMC) is refused as the kernel refuses
// I2C_SLAVE for it. A device that does not acknowledge fails the transfer; so
// does a block read whose count is 0 or more than 32, which the controller
// driver does not take.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "board_context.h"
#include "ipmi_controller.h"
#include "platform/platform.h"
#include "smbus_host.h"

namespace sim {

class KernelSmbusDevice {
 public:
  KernelSmbusDevice(BoardContext& context, SmbusHost& host);

  // A kernel driver holds this 8-bit address.
  void HoldAddress(uint8_t address) { held_.insert(address); }

  SmbusDeviceResult BlockWrite(uint8_t address, uint8_t command, const std::vector<uint8_t>& block);
  SmbusDeviceResult BlockRead(uint8_t address, uint8_t command, std::vector<uint8_t>& block);

 private:
  // The device that acknowledges the address and command, or nullptr.
  SmbusSlave* Acknowledging(uint8_t address, uint8_t command, bool read);
  void BusTime(size_t bytes);

  BoardContext& context_;
  SmbusHost& host_;
  std::set<uint8_t> held_;
};

}  // namespace sim
