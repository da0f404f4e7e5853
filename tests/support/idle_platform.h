// A platform with nothing behind it, for tests that reach only part of the
// machine: ports read 0xFF, time stands still, PCI and memory are absent and
// every key is ESC. Tests override what they script.
#pragma once

#include "platform/platform.h"

class IdlePlatform : public Platform {
 public:
  uint8_t InPort(uint16_t) override { return 0xFF; }
  void OutPort(uint16_t, uint8_t) override {}
  uint32_t TickMs() override { return 0; }
  void DelayMs(uint32_t) override {}
  void DelayUs(uint32_t) override {}
  bool PciPresent() override { return false; }
  bool PciReadWord(uint8_t, uint16_t&) override { return false; }
  bool PciWriteByte(uint8_t, uint8_t) override { return false; }
  bool ReadPhysical(uint64_t, uint8_t*, size_t) override { return false; }
  int ReadKey() override { return kKeyEscape; }
  bool StdoutIsCharDevice() override { return false; }
  void ClearScreen() override {}
  void IgnoreConsoleInterrupt() override {}
  RunLockState LockControllers() override { return {}; }
  std::vector<IpmiDeviceInfo> IpmiDevices() override { return {}; }
  bool OpenIpmiDevice(const std::string&) override { return false; }
  bool SendIpmiDevice(const IpmiDeviceMessage&) override { return false; }
  IpmiDeviceWait ReceiveIpmiDevice(IpmiDeviceMessage&, uint32_t) override { return IpmiDeviceWait::kFailed; }
  bool OpenSmbusDevice(std::string&) override { return false; }
  SmbusDeviceResult SmbusDeviceBlockWrite(uint8_t, uint8_t, const std::vector<uint8_t>&) override {
    return SmbusDeviceResult::kFailed;
  }
  SmbusDeviceResult SmbusDeviceBlockRead(uint8_t, uint8_t, std::vector<uint8_t>&) override {
    return SmbusDeviceResult::kFailed;
  }
};
