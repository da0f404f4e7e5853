// The kernel's IPMI device (/dev/ipmiN): requests go out with IPMICTL_SEND_COMMAND
// and answers come back with IPMICTL_RECEIVE_MSG_TRUNC once poll() says one is
// there. Used when a kernel driver owns the BMC's system interface.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

// The devices /dev/ipmi0 .. /dev/ipmi15 that exist in `devFolder`, with the
// type and parameters of their interfaces from `classFolder`/ipmiN/device.
std::vector<IpmiDeviceInfo> ListIpmiDevices(const std::string& devFolder = "/dev",
                                            const std::string& classFolder = "/sys/class/ipmi");

class CIpmiDevice {
 public:
  CIpmiDevice() = default;
  ~CIpmiDevice();
  CIpmiDevice(const CIpmiDevice&) = delete;
  CIpmiDevice& operator=(const CIpmiDevice&) = delete;

  // Opens the device at `path` for the rest of the run (once: later calls
  // succeed only for the device already open).
  bool Open(const std::string& path);
  bool Send(const IpmiDeviceMessage& request);
  IpmiDeviceWait Receive(IpmiDeviceMessage& answer, uint32_t timeoutMs);

 private:
  int fd_ = -1;
  std::string path_;
};
