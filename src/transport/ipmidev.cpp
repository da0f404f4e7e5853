#include "transport/ipmidev.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "platform/platform.h"
#include "transport/hwaccess.h"

namespace {

// Ids only need to differ from those of the answers still on their way; a
// counter that wraps long after any of them could arrive does.
long lastMsgid = 0;

void DropWaitingAnswers() {
  IpmiDeviceMessage stale;
  while (CurrentPlatform().ReceiveIpmiDevice(stale, 0) == IpmiDeviceWait::kMessage) {
  }
}

}  // namespace

bool KernelIpmiOpen() {
  std::string name;
  if (!CurrentPlatform().OpenIpmiDevice(name)) return false;
  std::fprintf(stderr, "tolvanex: reaching the BMC through the kernel's IPMI device %s\n", name.c_str());
  return true;
}

IpmiResult KernelIpmiSend(const IpmiRequest& request) {
  if (request.dataLength > kIpmiDataMax) return IpmiResult::kSendFailed;
  DropWaitingAnswers();
  IpmiDeviceMessage message;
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
    const uint32_t left = DeadlinePassed(deadline) ? 0 : deadline - TickMs();
    IpmiDeviceMessage answer;
    const IpmiDeviceWait wait = CurrentPlatform().ReceiveIpmiDevice(answer, left);
    if (wait != IpmiDeviceWait::kMessage) return IpmiResult::kNoMessage;
    if (answer.msgid != lastMsgid) continue;  // late, or never read: not this request's
    if (answer.data.empty() || answer.data.size() - 1 > kIpmiDataMax) return IpmiResult::kNoMessage;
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
