// The Linux hardware platform: raw ports, the PCI device's sysfs config file,
// /dev/mem, the terminal and the monotonic clock. It opens nothing but those
// device nodes, the kernel's listings of them and its lock file, and runs no
// other program.
#pragma once

#include <time.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/linux/firmware_view.h"
#include "platform/linux/i2c_device.h"
#include "platform/linux/ioports.h"
#include "platform/linux/ipmi_device.h"
#include "platform/linux/key_reader.h"
#include "platform/linux/run_lock.h"
#include "platform/linux/stop_signals.h"
#include "platform/platform.h"

class LinuxPlatform : public Platform {
 public:
  LinuxPlatform();
  ~LinuxPlatform() override;

  LinuxPlatform(const LinuxPlatform&) = delete;
  LinuxPlatform& operator=(const LinuxPlatform&) = delete;

  // A port of an interface that cannot be reached (no privilege, or a kernel
  // driver holds it) reads 0xFF and drops writes, as an absent device would.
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
  bool StopRequested() override;
  void IgnoreConsoleInterrupt() override;
  RunLockState LockControllers() override;
  std::vector<IpmiDeviceInfo> IpmiDevices() override;
  bool OpenIpmiDevice(const std::string& name) override;
  bool SendIpmiDevice(const IpmiDeviceMessage& request) override;
  IpmiDeviceWait ReceiveIpmiDevice(IpmiDeviceMessage& answer, uint32_t timeoutMs) override;
  bool OpenSmbusDevice(std::string& name) override;
  SmbusDeviceResult SmbusDeviceBlockWrite(uint8_t address, uint8_t command,
                                          const std::vector<uint8_t>& block) override;
  SmbusDeviceResult SmbusDeviceBlockRead(uint8_t address, uint8_t command,
                                         std::vector<uint8_t>& block) override;

 private:
  enum class PortState : uint8_t { Unchecked, Open, Absent };
  enum class PortAccess : uint8_t { Unchecked, Instructions, DevPort, None };
  enum class Verdict : uint8_t { Unchecked, Yes, No };

  bool PortOpen(uint16_t port);
  void InterfaceRange(uint16_t port, uint32_t& first, uint32_t& last) const;
  bool GrantPort(uint16_t port);
  PortAccess ChoosePortAccess(uint16_t port);
  const std::vector<IoPortEntry>& IoPortTable();
  // True (after telling the user once) when a kernel driver holds any of the ports.
  bool HeldByDriver(uint32_t first, uint32_t last);

  bool SmbusFunction();
  bool SmbusPortsFree();
  bool ReadPciConfig(uint8_t reg, uint8_t* buffer, size_t length);

  bool ReadDevMem(uint64_t address, uint8_t* buffer, size_t length);
  const std::vector<uint8_t>& BiosArea();
  const CFirmwareView& FirmwareView();

  timespec start_{};
  // The stop signals are the program's while it runs on this platform.
  CStopSignals stopSignals_;

  std::vector<PortState> ports_;
  PortAccess portAccess_ = PortAccess::Unchecked;
  int devPort_ = -1;
  bool ioportsRead_ = false;
  std::vector<IoPortEntry> ioports_;
  std::vector<std::string> driversNoticed_;

  Verdict smbusFunction_ = Verdict::Unchecked;
  Verdict smbusPortsFree_ = Verdict::Unchecked;
  uint32_t smbusFirstPort_ = 0;  // 0 until the I/O base has been read

  int devMem_ = -1;
  bool devMemTried_ = false;
  bool biosAreaRead_ = false;
  std::vector<uint8_t> biosArea_;
  bool firmwareViewRead_ = false;
  CFirmwareView firmwareView_;

  // Declared first of the devices, so that it is released after them.
  CRunLock runLock_;
  CKeyReader keys_;
  CIpmiDevice ipmiDevice_;
  CI2cDevice i2cDevice_;
};
