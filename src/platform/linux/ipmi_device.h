// The kernel's IPMI device (/dev/ipmiN): requests go out with IPMICTL_SEND_COMMAND
// and answers come back with IPMICTL_RECEIVE_MSG_TRUNC once poll() says one is
// there. Used when a kernel driver owns the BMC's system interface.
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"

class CIpmiDevice {
 public:
  CIpmiDevice() = default;
  ~CIpmiDevice();
  CIpmiDevice(const CIpmiDevice&) = delete;
  CIpmiDevice& operator=(const CIpmiDevice&) = delete;

  // Opens the first of /dev/ipmi0 .. /dev/ipmi15 that opens (once; later calls
  // report the same outcome). `name` is its path.
  bool Open(std::string& name);
  bool Send(const IpmiDeviceMessage& request);
  IpmiDeviceWait Receive(IpmiDeviceMessage& answer, uint32_t timeoutMs);

 private:
  int fd_ = -1;
  bool tried_ = false;
  std::string name_;
};
