// The Linux hardware platform: raw ports, the PCI device's sysfs config file,
// /dev/mem, the terminal and the monotonic clock.
#pragma once

#include "platform/platform.h"

class LinuxPlatform : public Platform {
public:
  LinuxPlatform();
  ~LinuxPlatform() override;

  uint8_t InPort(uint16_t port) override;
  void OutPort(uint16_t port, uint8_t value) override;
  uint32_t TickMs() override;
  void DelayMs(uint32_t ms) override;
  void DelayUs(uint32_t us) override;
  bool PciPresent() override;
  bool PciReadWord(uint8_t reg, uint16_t& value) override;
  bool PciWriteByte(uint8_t reg, uint8_t value) override;
  bool ReadPhysical(uint64_t address, uint8_t* buffer, size_t length) override;
  int ReadKey() override;
  bool StdoutIsCharDevice() override;
  void ClearScreen() override;
  void IgnoreConsoleInterrupt() override;
};
