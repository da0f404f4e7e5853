/*
 * Talks to IPMI controllers through the kernel's /dev/ipmiN character devices. ListIpmiDevices
 * finds the nodes present and reads each one's type and params attributes. A CIpmiDevice holds one
 * open node: Send hands a request to the kernel in the address form its target needs. Receive
 * waits up to a timeout for the next answer, whose msgid lets the caller pair it with its request.
 */
#include "platform/linux/ipmi_device.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/ipmi.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <utility>

#include "platform/linux/sysfs.h"

namespace {

// Nodes ipmi0 to ipmi15 are looked for.
constexpr int kMaxDevices = 16;
// Send routes requests for this address through the system interface rather than over IPMB.
constexpr uint8_t kBmcAddress = 0x20;

uint64_t NowMs() {
  timespec now{};
  // Monotonic time, so a change of the wall clock neither stretches nor cuts a wait.
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

}  // namespace

std::vector<IpmiDeviceInfo> ListIpmiDevices(const std::string& devFolder, const std::string& classFolder) {
  std::vector<IpmiDeviceInfo> devices;
  for (int n = 0; n < kMaxDevices; ++n) {
    // Numbers are given as interfaces come; one that went leaves a gap.
    const std::string node = "ipmi" + std::to_string(n);
    IpmiDeviceInfo device;
    device.name = devFolder + "/" + node;
    // A number is listed only when its node exists in devFolder; its type and params come from
    // classFolder and are stored as read.
    if (access(device.name.c_str(), F_OK) != 0) continue;
    const std::string attributes = classFolder + "/" + node + "/device/";
    device.type = ReadAttribute(attributes + "type");
    device.params = ReadAttribute(attributes + "params");
    devices.push_back(std::move(device));
  }
  return devices;
}

CIpmiDevice::~CIpmiDevice() {
  if (fd_ >= 0) close(fd_);
}

bool CIpmiDevice::Open(const std::string& path) {
  // Only the first successful open sticks. A failed open leaves fd_ at -1, so a later call tries
  // again.
  if (fd_ < 0) {
    fd_ = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ >= 0) path_ = path;
  }
  // A call naming another path while one is open returns false and keeps the first file open.
  return fd_ >= 0 && path_ == path;
}

bool CIpmiDevice::Send(const IpmiDeviceMessage& request) {
  // Oversized data is refused before anything is built, since it would not fit the copy buffer
  // below.
  if (fd_ < 0 || request.data.size() > IPMI_MAX_MSG_LENGTH) return false;
  ipmi_system_interface_addr bmc{};
  ipmi_ipmb_addr ipmb{};
  ipmi_req req{};
  // Requests to the BMC go to the system interface on its own channel and ignore request.channel.
  // Any other address is sent over IPMB on request.channel.
  if (request.address == kBmcAddress) {
    bmc.addr_type = IPMI_SYSTEM_INTERFACE_ADDR_TYPE;
    bmc.channel = IPMI_BMC_CHANNEL;
    bmc.lun = request.lun;
    req.addr = reinterpret_cast<unsigned char*>(&bmc);
    req.addr_len = sizeof bmc;
  } else {
    ipmb.addr_type = IPMI_IPMB_ADDR_TYPE;
    ipmb.channel = request.channel;
    ipmb.slave_addr = request.address;
    ipmb.lun = request.lun;
    req.addr = reinterpret_cast<unsigned char*>(&ipmb);
    req.addr_len = sizeof ipmb;
  }
  // The kernel takes a non-const data pointer, so the request's bytes are copied into a local
  // buffer that lives until the ioctl returns.
  std::array<unsigned char, IPMI_MAX_MSG_LENGTH> data{};
  std::copy(request.data.begin(), request.data.end(), data.begin());
  req.msgid = request.msgid;
  req.msg.netfn = request.netFn;
  req.msg.cmd = request.command;
  req.msg.data = data.data();
  req.msg.data_len = static_cast<unsigned short>(request.data.size());
  int rc = 0;
  do {
    rc = ioctl(fd_, IPMICTL_SEND_COMMAND, &req);
  } while (rc < 0 && errno == EINTR);
  return rc == 0;
}

IpmiDeviceWait CIpmiDevice::Receive(IpmiDeviceMessage& answer, uint32_t timeoutMs) {
  if (fd_ < 0) return IpmiDeviceWait::kFailed;
  // The deadline is fixed once, so retries and skipped messages do not lengthen the total wait.
  // With 500 ms, an event skipped after 200 ms leaves 300 ms for the next poll.
  const uint64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    const uint64_t now = NowMs();
    // Once the deadline has passed, poll is given 0, which still takes a message that is already
    // waiting.
    const int wait = now >= deadline ? 0 : static_cast<int>(deadline - now);
    pollfd ready{fd_, POLLIN, 0};
    const int polled = poll(&ready, 1, wait);
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) return IpmiDeviceWait::kFailed;
    if (polled == 0) return IpmiDeviceWait::kTimeout;

    std::array<unsigned char, IPMI_MAX_MSG_LENGTH> data{};
    ipmi_addr from{};
    ipmi_recv recv{};
    recv.addr = reinterpret_cast<unsigned char*>(&from);
    recv.addr_len = sizeof from;
    recv.msg.data = data.data();
    recv.msg.data_len = static_cast<unsigned short>(data.size());
    if (ioctl(fd_, IPMICTL_RECEIVE_MSG_TRUNC, &recv) < 0) {
      // Another reader of the same file took it first: wait on.
      if (errno == EINTR || errno == EAGAIN) continue;
      return IpmiDeviceWait::kFailed;
    }
    // Only answers are ours; events and commands are not asked for, but a
    // shared file may see them.
    if (recv.recv_type != IPMI_RESPONSE_RECV_TYPE) continue;
    answer.msgid = recv.msgid;
    answer.netFn = static_cast<uint8_t>(recv.msg.netfn);
    answer.command = recv.msg.cmd;
    // An answer from an IPMB address reports its sender's slave address; any other is reported as
    // the BMC's.
    answer.address = from.addr_type == IPMI_IPMB_ADDR_TYPE
                         ? reinterpret_cast<const ipmi_ipmb_addr*>(&from)->slave_addr
                         : kBmcAddress;
    answer.channel = static_cast<uint8_t>(from.channel);
    // The copy is bounded by data_len as the kernel set it.
    answer.data.assign(data.begin(), data.begin() + recv.msg.data_len);
    return IpmiDeviceWait::kMessage;
  }
}
