/*
 * Reaches the BMC through the kernel's IPMI device. KernelIpmiOpen uses IsKcsDeviceAt to pick the
 * device whose published parameters describe the KCS interface at kcsBasePort, opens it, and says
 * on stderr what happened. KernelIpmiSend empties the receive queue, stamps the request with the
 * next message id and hands it to the platform. KernelIpmiReceive then waits for the answer
 * carrying that id and turns it into a KCS-style response. Send and receive share lastMsgid, so
 * each receive must follow the send it answers, with no other send in between.
 */
#include "transport/ipmidev.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "transport/hwaccess.h"
#include "transport/kcs.h"

namespace {

// What the kernel's system interface driver publishes for a KCS interface.
constexpr std::string_view kKcsType = "kcs";
constexpr std::string_view kIoSpace = "i/o";
constexpr std::string_view kSpacingKey = "rsp=";
constexpr std::string_view kAdjacentRegisters = "rsp=1";

// Ids only need to differ from those of the answers still on their way; a
// counter that wraps long after any of them could arrive does.
long lastMsgid = 0;

// Polls with a zero wait, so it stops as soon as the queue is empty; every message it reads is
// thrown away.
void DropWaitingAnswers() {
  IpmiDeviceMessage stale;
  while (CurrentPlatform().ReceiveIpmiDevice(stale, 0) == IpmiDeviceWait::kMessage) {
  }
}

}  // namespace

bool IsKcsDeviceAt(const IpmiDeviceInfo& device, uint16_t basePort) {
  if (device.type != kKcsType) return false;
  std::vector<std::string_view> fields;
  std::string_view params = device.params;
  // The last field (the text after the final comma, or the whole string when there is no comma) is
  // pushed after the loop: "kcs,i/o,0xca2,rsp=1" gives four fields.
  for (size_t comma = params.find(','); comma != std::string_view::npos; comma = params.find(',')) {
    fields.push_back(params.substr(0, comma));
    params.remove_prefix(comma + 1);
  }
  fields.push_back(params);
  if (fields.size() < 3 || fields[0] != kKcsType || fields[1] != kIoSpace || !fields[2].starts_with("0x"))
    return false;
  const std::string_view base = fields[2].substr(2);
  unsigned long port = 0;
  // The base must parse as hex to its very end: "0xca2" gives 0xCA2, while "0xca2x" fails because
  // end stops before the x.
  const auto [end, ec] = std::from_chars(base.data(), base.data() + base.size(), port, 16);
  if (ec != std::errc() || end != base.data() + base.size() || port != basePort) return false;
  // Registers further apart than one port are not the interface probed.
  return std::find_if(fields.begin() + 3, fields.end(), [](std::string_view field) {
           return field.starts_with(kSpacingKey) && field != kAdjacentRegisters;
         }) == fields.end();
}

bool KernelIpmiOpen() {
  const std::vector<IpmiDeviceInfo> devices = CurrentPlatform().IpmiDevices();
  if (devices.empty()) return false;
  const auto kcs = std::find_if(devices.begin(), devices.end(), [](const IpmiDeviceInfo& device) {
    return IsKcsDeviceAt(device, kcsBasePort);
  });
  char ports[16];
  std::snprintf(ports, sizeof ports, "%04X-%04X", unsigned{kcsBasePort}, kcsBasePort + 1u);
  if (kcs == devices.end()) {
    std::string seen;
    for (const IpmiDeviceInfo& device : devices) {
      // Uses params, falls back to the type, and writes "type unknown" when both are empty.
      const std::string& what = !device.params.empty() ? device.params : device.type;
      seen += (seen.empty() ? "" : "; ") + device.name + ": " + (what.empty() ? "type unknown" : what);
    }
    std::fprintf(stderr,
                 "tolvanex: none of the kernel's IPMI devices is the KCS interface at I/O ports %s (%s); "
                 "treating the BMC as absent\n",
                 ports, seen.c_str());
    return false;
  }
  if (!CurrentPlatform().OpenIpmiDevice(kcs->name)) {
    std::fprintf(stderr,
                 "tolvanex: the kernel's IPMI device %s of the KCS interface at I/O ports %s does not open; "
                 "treating the BMC as absent\n",
                 kcs->name.c_str(), ports);
    return false;
  }
  std::fprintf(stderr, "tolvanex: reaching the BMC through the kernel's IPMI device %s\n", kcs->name.c_str());
  return true;
}

IpmiResult KernelIpmiSend(const IpmiRequest& request) {
  if (request.dataLength > kIpmiDataMax) return IpmiResult::kSendFailed;
  DropWaitingAnswers();
  IpmiDeviceMessage message;
  // Wraps from 0x7FFFFFFF back to 1, so the id never overflows and never returns to 0, its
  // starting value.
  lastMsgid = lastMsgid == 0x7FFFFFFF ? 1 : lastMsgid + 1;
  message.msgid = lastMsgid;
  message.address = request.slaveAddress;
  message.channel = 0;
  message.netFn = request.netFn;
  message.lun = request.lun;
  message.command = request.command;
  message.data.assign(request.data.begin(), request.data.begin() + request.dataLength);
  return CurrentPlatform().SendIpmiDevice(message) ? IpmiResult::kOk : IpmiResult::kSendFailed;
}

IpmiResult KernelIpmiReceive(uint8_t address, IpmiResponse& response, const IpmiRequest& request) {
  const uint32_t deadline = DeadlineAfter(kKernelAnswerTimeoutMs);
  for (;;) {
    // Once the deadline has passed, the wait is 0: answers already queued are still drained, and
    // the first empty poll ends with kNoMessage.
    const uint32_t left = DeadlinePassed(deadline) ? 0 : deadline - TickMs();
    IpmiDeviceMessage answer;
    const IpmiDeviceWait wait = CurrentPlatform().ReceiveIpmiDevice(answer, left);
    if (wait != IpmiDeviceWait::kMessage) return IpmiResult::kNoMessage;
    if (answer.msgid != lastMsgid) continue;  // late, or never read: not this request's
    // data[0] is the completion code. An empty answer has none, and more than kIpmiDataMax further
    // bytes would not fit response.data.
    if (answer.data.empty() || answer.data.size() - 1 > kIpmiDataMax) return IpmiResult::kNoMessage;
    // Only bridged targets are judged by this code; the BMC's own answer with it is returned as a
    // normal response.
    if (address != kBmcAddress && answer.data.size() == 1 && answer.data[0] == kKernelTimeoutCompletion) {
      return IpmiResult::kNoMessage;
    }
    response.slaveAddress = address;
    response.netFn = answer.netFn;
    response.lun = request.lun;
    response.command = answer.command;
    response.completionCode = answer.data[0];
    response.dataLength = static_cast<uint16_t>(answer.data.size() - 1);
    std::copy(answer.data.begin() + 1, answer.data.end(), response.data.begin());
    return IpmiResult::kOk;
  }
}
