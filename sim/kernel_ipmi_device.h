// The kernel's IPMI device as a Linux machine offers it once a kernel driver
// owns a system interface of a BMC (ipmi_si the KCS interface, ipmi_ssif an
// SSIF one): a request to the BMC goes through the system interface; one to an
// IPMB address is wrapped in Send Message by the kernel, which then collects
// the target's answer from the BMC's receive queue (Get Message) and hands it
// back under the request's message id. A bridged request without an answer is
// sent again after the retry time and, once the retries are used up, answered
// with the timeout code 0xC3; a refused Send Message is answered with its own
// completion code. Answers wait in the device until they are read. The device
// carries the kernel's description of its interface (the type and params
// attributes of /sys/class/ipmi/ipmiN/device).
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "bmc.h"
#include "platform/platform.h"

namespace sim {

inline constexpr uint8_t kCcTimeout = 0xC3;

// The kernel's names of the interface types; ipmi_ssif publishes no params.
inline constexpr const char* kKcsDeviceType = "kcs";
inline constexpr const char* kSsifDeviceType = "ssif";
// ipmi_si's params of the BMC's KCS interface at I/O port `dataPort`, the
// status register one port above it.
std::string KcsDeviceParams(uint16_t dataPort);

class KernelIpmiDevice {
 public:
  // The kernel's defaults for requests that name none of their own.
  static constexpr uint64_t kRetryTimeUs = 1000000;
  static constexpr int kRetries = 4;
  // A system interface that never answers is given up after this long.
  static constexpr uint64_t kInterfaceTimeoutUs = 5000000;
  // How often the kernel looks for what the BMC has queued.
  static constexpr uint64_t kPollUs = 1000;
  static constexpr uint8_t kRequesterLun = 2;

  KernelIpmiDevice(BoardContext& context, IpmiController& bmc, std::string type, std::string params = "");

  const std::string& Type() const { return type_; }
  const std::string& Params() const { return params_; }

  bool Send(const IpmiDeviceMessage& request);
  IpmiDeviceWait Receive(IpmiDeviceMessage& answer, uint32_t timeoutMs);

  size_t WaitingAnswers() const { return ready_.size(); }

 private:
  struct Outstanding {
    IpmiDeviceMessage request;
    uint8_t sequence = 0;
    uint64_t sentAtUs = 0;
    int retriesLeft = 0;
  };
  struct Ready {
    uint64_t readyAtUs = 0;
    IpmiDeviceMessage answer;
  };

  // Sends the bridged request; false (and the error answer queued) when the
  // BMC refuses it.
  bool Bridge(Outstanding& request);
  // Takes what the BMC has queued, and retries or gives up what waited too long.
  void Pump();
  void Answer(const IpmiDeviceMessage& request, uint64_t readyAtUs, uint8_t netFn, uint8_t command,
              std::vector<uint8_t> data);

  BoardContext& context_;
  IpmiController& bmc_;
  std::string type_;
  std::string params_;
  uint8_t nextSequence_ = 0;
  std::vector<Outstanding> outstanding_;
  std::deque<Ready> ready_;
};

}  // namespace sim
