#include "transport/ipmi.h"

#include <algorithm>
#include <numeric>

#include "front/args.h"
#include "transport/hsc.h"
#include "transport/hwaccess.h"
#include "transport/kcs.h"
#include "transport/shared_state.h"
#include "transport/smbus.h"

namespace {

// Send Message data in front of and behind the bridged request's own data.
constexpr size_t kBridgeOverhead = 8;
constexpr uint8_t kBridgeChannel = 0x00;     // channel 0, no tracking
constexpr uint8_t kRequesterLunBridged = 2;  // answers come back to the BMC's LUN 2
constexpr size_t kGetMessageHeader = 7;      // channel .. completion code, before the data
constexpr size_t kGetMessageMinimum = 8;     // header plus the closing checksum
constexpr uint8_t kSequenceMask = 0x3F;      // IPMB carries six bits of it

// The -useKVH3 frame: requester address and the layout of the 26-byte answer.
constexpr size_t kKvh3FrameOverhead = 7;
constexpr uint8_t kKvh3RequesterAddress = 0x44;
constexpr size_t kKvh3AnswerCommand = 5;
constexpr size_t kKvh3AnswerCompletion = 6;
constexpr size_t kKvh3AnswerData = 7;
constexpr size_t kKvh3AnswerDataLength = 18;
constexpr uint8_t kKvh3ReadFailedCompletion = 0xCB;

// The SMBus transport: 64-byte frames, five attempts each way.
constexpr size_t kSmbusFrameBytes = 64;
constexpr int kSmbusSendAttempts = 5;
constexpr int kSmbusReceiveAttempts = 5;
constexpr uint8_t kMiniCrcStatusRead = 0xB1;  // answers one status byte
constexpr uint8_t kMiniCommandsWithoutAnswer[] = {0x30, 0x32, 0x33};

constexpr uint8_t kMiniGetDeviceIdWrite = 0x02;
constexpr uint8_t kMiniGetDeviceIdRead = 0x03;
constexpr uint16_t kMinDeviceIdBytes = 4;

constexpr size_t kKcsResponseMax = 128;
constexpr size_t kResponseHeader = 3;  // NetFn/LUN, command, completion code

// A six-bit field (NetFn, sequence number) over a two-bit LUN.
uint8_t PackLun(uint8_t upper, uint8_t lun) { return static_cast<uint8_t>((upper << 2) | (lun & 0x03)); }

void SetNetFnLun(IpmiResponse& response, uint8_t netFnLun) {
  response.netFn = static_cast<uint8_t>(netFnLun >> 2);
  response.lun = netFnLun & 0x03;
}

int KcsWriteMessage(const IpmiRequest& message) {
  if (message.dataLength > kIpmiDataMax) return kIpmiFailed;
  std::array<uint8_t, kIpmiDataMax + 2> bytes{};
  bytes[0] = PackLun(message.netFn, message.lun);
  bytes[1] = message.command;
  std::copy_n(message.data.begin(), message.dataLength, bytes.begin() + 2);
  return KcsWrite(bytes.data(), message.dataLength + 2u);
}

int KcsReadMessage(IpmiResponse& response) {
  std::array<uint8_t, kKcsResponseMax> bytes{};
  size_t count = 0;
  if (const int rc = KcsRead(bytes.data(), bytes.size(), count); rc != 0) return rc;
  if (count < kResponseHeader) return kIpmiFailed;
  SetNetFnLun(response, bytes[0]);
  response.command = bytes[1];
  response.completionCode = bytes[2];
  response.dataLength = static_cast<uint16_t>(count - kResponseHeader);
  std::copy_n(bytes.begin() + kResponseHeader, response.dataLength, response.data.begin());
  return 0;
}

IpmiRequest GetMessageRequest() {
  IpmiRequest request{};
  request.slaveAddress = kBmcAddress;
  request.netFn = kNetFnApp;
  request.command = kCmdGetMessage;
  return request;
}

// A Get Message answer is the target's response only when it is complete and
// comes from the target with the response NetFn, the command and the sequence
// number of the request; anything else (an empty queue, an answer to a request
// whose answer was never read, a late answer to one that timed out) is not ours.
bool IsAnswerFor(const IpmiResponse& answer, uint8_t address, const IpmiRequest& request, uint8_t sequence) {
  if (answer.completionCode != 0 || answer.command != kCmdGetMessage) return false;
  if (answer.dataLength < kGetMessageMinimum) return false;
  const uint8_t responseNetFn = static_cast<uint8_t>((request.netFn + 1) & kSequenceMask);
  return answer.data[3] == address && (answer.data[1] >> 2) == responseNetFn &&
         (answer.data[4] >> 2) == sequence && answer.data[5] == request.command;
}

// [channel][NetFn/LUN][checksum][responder][seq/LUN][command][completion][data...][checksum]
void UnpackGetMessage(const IpmiResponse& answer, IpmiResponse& response) {
  response.slaveAddress = answer.data[3];
  response.command = answer.data[5];
  response.completionCode = answer.data[6];
  response.dataLength = static_cast<uint16_t>(answer.dataLength - kGetMessageMinimum);
  std::copy_n(answer.data.begin() + kGetMessageHeader, response.dataLength, response.data.begin());
}

int Kvh3Send(const IpmiRequest& request) {
  const size_t n = request.dataLength;
  if (n > kIpmiDataMax) return kIpmiFailed;
  std::array<uint8_t, kIpmiDataMax + kKvh3FrameOverhead> frame{};
  const uint8_t netFnLun = PackLun(request.netFn, request.lun);
  frame[0] = request.slaveAddress;
  frame[1] = netFnLun;
  frame[2] = CIpmi::Checksum(std::span(frame).first(2));
  frame[3] = kKvh3RequesterAddress;
  frame[4] = netFnLun;
  frame[5] = request.command;
  std::copy_n(request.data.begin(), n, frame.begin() + 6);
  frame[6 + n] = CIpmi::Checksum(std::span(frame).subspan(3, n + 3));
  return SmbusOwnedBlockWrite(std::span(frame).first(n + kKvh3FrameOverhead));
}

int Kvh3Receive(IpmiResponse& response, const IpmiRequest& request) {
  std::array<uint8_t, kSmbusI2cReadLength> answer{};
  answer[0] = request.data[0];
  answer[1] = request.data[1];
  size_t count = 0;
  if (SmbusOwnedI2cRead(answer, count) != 0) return kIpmiKvh3ReadError;
  response.command = answer[kKvh3AnswerCommand];
  response.completionCode = answer[kKvh3AnswerCompletion];
  std::copy_n(answer.begin() + kKvh3AnswerData, kKvh3AnswerDataLength, response.data.begin());
  response.dataLength = kKvh3AnswerDataLength;
  return response.completionCode == kKvh3ReadFailedCompletion ? kIpmiKvh3ReadError : 0;
}

int SmbusSend(const IpmiRequest& request) {
  std::array<uint8_t, kSmbusFrameBytes> frame{};
  frame[0] = request.writeCommand;
  frame[1] = request.slaveAddress;
  const bool framed = request.netFn != 0 && request.command != 0;
  const size_t header = framed ? 2 : 0;
  const size_t block = request.dataLength + header;
  if (block > frame.size() - kSmbusFrameHeader) return kSmbusFailed;
  if (framed) {
    frame[2] = PackLun(request.netFn, request.lun);
    frame[3] = request.command;
  }
  std::copy_n(request.data.begin(), request.dataLength, frame.begin() + kSmbusFrameHeader + header);

  int rc = kSmbusFailed;
  for (int attempt = 0; attempt < kSmbusSendAttempts && rc != 0; ++attempt) {
    rc = SmbusBlockWrite(std::span(frame).first(block + kSmbusFrameHeader), block);
  }
  return rc;
}

int SmbusReceive(IpmiResponse& response) {
  std::array<uint8_t, kSmbusFrameHeader + kSmbusMaxReadBlock> frame{};
  frame[0] = response.readCommand;
  frame[1] = response.slaveAddress;
  size_t count = 0;
  for (int attempt = 0; attempt < kSmbusReceiveAttempts && count == 0; ++attempt) {
    SmbusBlockRead(frame, count);
  }
  if (count == 0) return kIpmiFailed;

  const auto block = std::span(frame).subspan(kSmbusFrameHeader, count);
  if (response.readCommand == kMiniCrcStatusRead) {
    response.netFn = block[0];
    return 0;
  }
  if (count <= kResponseHeader) {
    response.dataLength = 0;
    return kIpmiFailed;
  }
  SetNetFnLun(response, block[0]);
  response.command = block[1];
  response.completionCode = block[2];
  response.dataLength = static_cast<uint16_t>(count - kResponseHeader);
  std::copy_n(block.begin() + kResponseHeader, response.dataLength, response.data.begin());
  return 0;
}

// The mini BMC's SMBus exchange: one write, and a read unless the command
// has no answer.
int SmbusExchange(const IpmiRequest& request, IpmiResponse& response) {
  if (SmbusSend(request) != 0) return kIpmiSmbusSendFailure;
  for (const uint8_t command : kMiniCommandsWithoutAnswer) {
    if (request.writeCommand == command) return 0;
  }
  return SmbusReceive(response) == 0 ? 0 : kIpmiSmbusReadFailure;
}

std::unique_ptr<CIpmi>& Holder() {
  static std::unique_ptr<CIpmi> instance;
  return instance;
}

}  // namespace

CIpmi& CIpmi::Instance() {
  auto& instance = Holder();
  if (!instance) instance = std::make_unique<CIpmi>();
  return *instance;
}

void CIpmi::Release() { Holder().reset(); }

uint8_t CIpmi::Checksum(std::span<const uint8_t> bytes) {
  const uint8_t sum = std::accumulate(bytes.begin(), bytes.end(), uint8_t{0},
                                      [](uint8_t acc, uint8_t b) { return static_cast<uint8_t>(acc + b); });
  return static_cast<uint8_t>(-sum);
}

int CIpmi::SendMessage(IpmiRequest& request, IpmiResponse& response, int retries) {
  for (int pass = 0; pass <= retries; ++pass) {
    if (directHsc) {
      if (const int rc = HscPass(request, response, hscSyncPending); rc != kHscPassEnded) return rc;
    } else if (activeInterface == InterfaceKcs || kvh3Path) {
      if (const int rc = KcsPass(request, response); rc != kPassEnded) return rc;
    } else if (activeInterface == InterfaceSmbus) {
      return SmbusExchange(request, response);
    }
  }
  return kIpmiCompletionError;
}

int CIpmi::KcsPass(const IpmiRequest& request, IpmiResponse& response) {
  // On the -useKVH3 path the request goes out only when no answer is awaited.
  if (!kvh3Path || noResponse) {
    if (KcsSend(request) != 0) return kPassEnded;
  }
  if (noResponse) {
    response.completionCode = 0;
    response.slaveAddress = request.slaveAddress;
    response.lun = request.lun;
    response.command = request.command;
    response.netFn = static_cast<uint8_t>(request.netFn + 1);
    DelayMs(kNoResponseSettleMs);
    return 0;
  }
  if (kvh3Path) DelayMs(kKvh3ResponseDelayMs);
  if (KcsReceive(request.slaveAddress, response, request) != 0) return kIpmiNoMessage;
  if (response.completionCode == kCompletionNodeBusy) return kPassEnded;
  return response.command == request.command ? 0 : kIpmiUnexpectedCommand;
}

int CIpmi::KcsSend(const IpmiRequest& request) {
  if (kvh3Path) return Kvh3Send(request);
  if (request.slaveAddress == kBmcAddress) return KcsWriteMessage(request);

  const size_t n = request.dataLength;
  if (n > kIpmiDataMax - kBridgeOverhead) return kIpmiFailed;
  IpmiRequest bridge{};
  bridge.slaveAddress = kBmcAddress;
  bridge.netFn = kNetFnApp;
  bridge.command = kCmdSendMessage;
  auto& d = bridge.data;
  d[0] = kBridgeChannel;
  d[1] = request.slaveAddress;
  d[2] = PackLun(request.netFn, request.lun);
  d[3] = Checksum(std::span(d).subspan(1, 2));
  d[4] = kBmcAddress;
  bridgedSeq_ = requesterSeq;
  requesterSeq = static_cast<uint8_t>((requesterSeq + 1) & kSequenceMask);
  d[5] = PackLun(bridgedSeq_, kRequesterLunBridged);
  d[6] = request.command;
  std::copy_n(request.data.begin(), n, d.begin() + 7);
  d[7 + n] = Checksum(std::span(d).subspan(4, n + 3));
  bridge.dataLength = static_cast<uint16_t>(n + kBridgeOverhead);

  if (const int rc = KcsWriteMessage(bridge); rc != 0) return rc;
  IpmiResponse answer{};
  if (const int rc = KcsReadMessage(answer); rc != 0) return rc;
  // The Send Message completion code says nothing of the target; a target
  // that never answers shows up as the Get Message timeout.
  return answer.command == kCmdSendMessage ? 0 : kIpmiUnexpectedCommand;
}

int CIpmi::KcsReceive(uint8_t address, IpmiResponse& response, const IpmiRequest& request) {
  if (kvh3Path) return Kvh3Receive(response, request);
  if (address == kBmcAddress) return KcsReadMessage(response);

  const IpmiRequest getMessage = GetMessageRequest();
  if (const int rc = KcsWriteMessage(getMessage); rc != 0) return rc;
  const uint32_t deadline = DeadlineAfter(kGetMessageTimeoutMs);
  for (;;) {
    if (!fastPoll) DelayMs(kGetMessagePollPauseMs);
    IpmiResponse answer{};
    if (KcsReadMessage(answer) == 0 && IsAnswerFor(answer, address, request, bridgedSeq_)) {
      UnpackGetMessage(answer, response);
      return 0;
    }
    if (const int rc = KcsWriteMessage(getMessage); rc != 0) return rc;
    if (DeadlinePassed(deadline)) return kIpmiNoMessage;
  }
}

int CIpmi::DetectBmc(CArgs& args, bool skipSmbus) {
  if (KcsPresent()) {
    activeInterface = InterfaceKcs;
    args.address = kBmcAddress;
    return GetDeviceId(kBmcAddress);
  }
  if (ReadSmbusBase() != 0 || smbusBasePort == 0 || skipSmbus) {
    args.address = 0;
    activeInterface = InterfaceNone;
    return kIpmiBmcNotDetected;
  }
  activeInterface = InterfaceSmbus;
  args.address = kMiniBmcAddress;
  return GetDeviceId(kMiniBmcAddress);
}

int CIpmi::GetDeviceId(uint8_t address) {
  IpmiRequest request{};
  IpmiResponse response{};
  request.slaveAddress = address;
  request.netFn = kNetFnApp;
  request.command = kCmdGetDeviceId;
  if (address == kMiniBmcAddress) {
    request.writeCommand = kMiniGetDeviceIdWrite;
    request.readCommand = kMiniGetDeviceIdRead;
    response.readCommand = kMiniGetDeviceIdRead;
    response.slaveAddress = kMiniBmcAddress;
  }
  const int rc = SendMessage(request, response, kIpmiRetries);
  const bool answered = rc == 0 && response.completionCode == 0 && response.dataLength >= kMinDeviceIdBytes;
  return answered ? 0 : kIpmiGetVersionError;
}
