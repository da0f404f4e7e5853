#include "transport/ipmi.h"

#include <algorithm>

#include "transport/hsc.h"
#include "transport/hwaccess.h"
#include "transport/i2cdev.h"
#include "transport/ipmidev.h"
#include "transport/kcs.h"
#include "transport/shared_state.h"
#include "transport/smbus.h"

namespace {

// Bridged requests: Send Message data is the channel and then the IPMB frame.
constexpr uint8_t kBridgeChannel = 0x00;     // channel 0, no tracking
constexpr uint8_t kSequenceMask = 0x3F;      // IPMB carries six bits of it
constexpr uint8_t kRequesterLunBridged = 2;  // answers come back to the BMC's LUN 2
constexpr size_t kBridgeOverhead = 1 + kIpmbOverhead;

// The -useKVH3 frame and the layout of its 26-byte answer.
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
// A response is [NetFn/LUN][command][completion code][data...]. KCS takes the
// three header bytes alone as an answer; the mini BMC's SMBus block must carry
// at least one data byte as well.
constexpr size_t kResponseHeader = 3;
constexpr size_t kKcsResponseMinimum = kResponseHeader;
constexpr size_t kSmbusResponseMinimum = kResponseHeader + 1;

// Fills the response from [NetFn/LUN][command][completion code][data...];
// false (and no data) for fewer than `minimum` bytes.
bool DecodeResponse(std::span<const uint8_t> bytes, size_t minimum, IpmiResponse& response) {
  if (bytes.size() < minimum || bytes.size() < kResponseHeader ||
      bytes.size() - kResponseHeader > kIpmiDataMax) {
    response.dataLength = 0;
    return false;
  }
  response.netFn = static_cast<uint8_t>(bytes[0] >> 2);
  response.lun = bytes[0] & 0x03;
  response.command = bytes[1];
  response.completionCode = bytes[2];
  response.dataLength = static_cast<uint16_t>(bytes.size() - kResponseHeader);
  std::copy(bytes.begin() + kResponseHeader, bytes.end(), response.data.begin());
  return true;
}

bool KcsWriteMessage(const IpmiRequest& message) {
  if (message.dataLength > kIpmiDataMax) return false;
  std::array<uint8_t, kIpmiDataMax + 2> bytes{};
  bytes[0] = PackNetFnLun(message.netFn, message.lun);
  bytes[1] = message.command;
  std::copy_n(message.data.begin(), message.dataLength, bytes.begin() + 2);
  return KcsWrite(bytes.data(), message.dataLength + 2u) == KcsResult::kOk;
}

bool KcsReadMessage(IpmiResponse& response) {
  std::array<uint8_t, kKcsResponseMax> bytes{};
  size_t count = 0;
  if (KcsRead(bytes.data(), bytes.size(), count) != KcsResult::kOk) return false;
  return DecodeResponse(std::span(bytes).first(count), kKcsResponseMinimum, response);
}

IpmiRequest GetMessageRequest() {
  IpmiRequest request{};
  request.slaveAddress = kBmcAddress;
  request.netFn = kNetFnApp;
  request.command = kCmdGetMessage;
  return request;
}

// The Get Message data is the answer's IPMB frame with the channel in place
// of the requester's address (this BMC). It is the target's response only when
// complete (a completion code at least) and from the target with the response
// NetFn, the command and the sequence number of the request; anything else (an
// empty queue, the answer to a request whose answer was never read, a late
// answer to one that timed out) is not ours.
std::optional<IpmbFrame> AnswerFor(const IpmiResponse& answer, uint8_t address, const IpmiRequest& request,
                                   uint8_t sequence) {
  if (answer.completionCode != 0 || answer.command != kCmdGetMessage) return std::nullopt;
  const std::optional<IpmbFrame> frame = ReadIpmbFrame(std::span(answer.data).first(answer.dataLength));
  if (!frame || frame->body.empty()) return std::nullopt;
  const uint8_t responseNetFn = static_cast<uint8_t>((request.netFn + 1) & kSequenceMask);
  const IpmbHeader& header = frame->header;
  if (header.from != address || (header.netFnLun >> 2) != responseNetFn) return std::nullopt;
  if ((header.seqLun >> 2) != sequence || header.command != request.command) return std::nullopt;
  return frame;
}

// The direct HSC protocol's results, as the exchange reports them.
IpmiResult FromHsc(HscResult result) {
  switch (result) {
    case HscResult::kOk:
      return IpmiResult::kOk;
    case HscResult::kSendFailed:
      return IpmiResult::kSmbusSendFailure;
    case HscResult::kReadFailed:
      return IpmiResult::kSmbusReadFailure;
    case HscResult::kMismatch:
      return IpmiResult::kHscMismatch;
    case HscResult::kReset:
      return IpmiResult::kHscReset;
    case HscResult::kResetFailed:
      return IpmiResult::kHscResetFailed;
  }
  return IpmiResult::kSmbusReadFailure;  // not an HscResult
}

void UnpackAnswer(const IpmbFrame& frame, IpmiResponse& response) {
  response.slaveAddress = frame.header.from;
  response.command = frame.header.command;
  response.completionCode = frame.body[0];
  response.dataLength = static_cast<uint16_t>(frame.body.size() - 1);
  std::copy(frame.body.begin() + 1, frame.body.end(), response.data.begin());
}

// The -useKVH3 frame repeats the NetFn/LUN byte where the sequence number
// would stand.
Kvh3Result Kvh3Send(const IpmiRequest& request) {
  if (request.dataLength > kIpmiDataMax) return Kvh3Result::kFrameTooLong;
  const uint8_t netFnLun = PackNetFnLun(request.netFn, request.lun);
  std::array<uint8_t, kIpmiDataMax + kIpmbOverhead> frame{};
  const size_t length =
      WriteIpmbFrame({request.slaveAddress, netFnLun, kKvh3RequesterAddress, netFnLun, request.command},
                     std::span(request.data).first(request.dataLength), frame);
  return SmbusOwnedBlockWrite(std::span(frame).first(length)) == SmbusResult::kOk ? Kvh3Result::kOk
                                                                                  : Kvh3Result::kWriteFailed;
}

Kvh3Result Kvh3Receive(IpmiResponse& response, const IpmiRequest& request) {
  std::array<uint8_t, kSmbusI2cReadLength> answer{};
  answer[0] = request.data[0];
  answer[1] = request.data[1];
  size_t count = 0;
  if (SmbusOwnedI2cRead(answer, count) != SmbusResult::kOk) return Kvh3Result::kReadFailed;
  response.command = answer[kKvh3AnswerCommand];
  response.completionCode = answer[kKvh3AnswerCompletion];
  std::copy_n(answer.begin() + kKvh3AnswerData, kKvh3AnswerDataLength, response.data.begin());
  response.dataLength = kKvh3AnswerDataLength;
  return response.completionCode == kKvh3ReadFailedCompletion ? Kvh3Result::kErrorCompletion
                                                              : Kvh3Result::kOk;
}

SmbusResult SmbusSend(const IpmiRequest& request) {
  std::array<uint8_t, kSmbusFrameBytes> frame{};
  frame[0] = request.writeCommand;
  frame[1] = request.slaveAddress;
  const bool framed = request.netFn != 0 && request.command != 0;
  const size_t header = framed ? 2 : 0;
  const size_t block = request.dataLength + header;
  if (block > frame.size() - kSmbusFrameHeader) return SmbusResult::kFailed;
  if (framed) {
    frame[2] = PackNetFnLun(request.netFn, request.lun);
    frame[3] = request.command;
  }
  std::copy_n(request.data.begin(), request.dataLength, frame.begin() + kSmbusFrameHeader + header);

  SmbusResult rc = SmbusResult::kFailed;
  for (int attempt = 0; attempt < kSmbusSendAttempts && rc != SmbusResult::kOk; ++attempt) {
    rc = SmbusBlockWrite(std::span(frame).first(block + kSmbusFrameHeader), block);
  }
  return rc;
}

bool SmbusReceive(IpmiResponse& response) {
  std::array<uint8_t, kSmbusFrameHeader + kSmbusMaxReadBlock> frame{};
  frame[0] = response.readCommand;
  frame[1] = response.slaveAddress;
  size_t count = 0;
  for (int attempt = 0; attempt < kSmbusReceiveAttempts && count == 0; ++attempt) {
    SmbusBlockRead(frame, count);
  }
  if (count == 0) return false;

  const auto block = std::span(frame).subspan(kSmbusFrameHeader, count);
  if (response.readCommand == kMiniCrcStatusRead) {
    // The answer is one status byte. A block of another length is garbled, not
    // a verdict: read as "mismatch" it would have the block written again, and a
    // mini BMC that had kept it would take it twice; asked again it says which.
    if (count != 1) return false;
    response.netFn = block[0];
    return true;
  }
  return DecodeResponse(block, kSmbusResponseMinimum, response);
}

// The mini BMC's SMBus exchange: one write, and a read unless the command
// has no answer.
IpmiResult SmbusExchange(const IpmiRequest& request, IpmiResponse& response) {
  if (SmbusSend(request) != SmbusResult::kOk) return IpmiResult::kSmbusSendFailure;
  for (const uint8_t command : kMiniCommandsWithoutAnswer) {
    if (request.writeCommand == command) return IpmiResult::kOk;
  }
  return SmbusReceive(response) ? IpmiResult::kOk : IpmiResult::kSmbusReadFailure;
}

std::unique_ptr<CIpmi>& Holder() {
  static std::unique_ptr<CIpmi> instance;
  return instance;
}

}  // namespace

// The one place where results become error codes; a switch, so that a result
// added without its code does not build.
int ErrorCodeOf(IpmiResult result) {
  switch (result) {
    case IpmiResult::kOk:
      return kErrSuccess;
    case IpmiResult::kSendFailed:
      // A send half that fails only ends a pass; once every pass has ended so,
      // the exchange reports that the passes are used up.
      return kErrCompletionCode;
    case IpmiResult::kUnexpectedCommand:
      return kErrUnexpectedCommand;
    case IpmiResult::kPassesUsedUp:
      return kErrCompletionCode;
    case IpmiResult::kNoMessage:
      return kErrNoIpmiMessage;
    case IpmiResult::kSmbusSendFailure:
      return kErrSmbusSend;
    case IpmiResult::kSmbusReadFailure:
      return kErrSmbusRead;
    case IpmiResult::kHscMismatch:
      return kErrSmbusMismatch;
    case IpmiResult::kHscReset:
      return kErrHscReset;
    case IpmiResult::kHscResetFailed:
      return kErrHscResetFailed;
  }
  return kErrCompletionCode;  // not an IpmiResult
}

CIpmi& CIpmi::Instance() {
  auto& instance = Holder();
  if (!instance) instance = std::make_unique<CIpmi>();
  return *instance;
}

void CIpmi::Release() {
  Holder().reset();
  SmbusDeviceRelease();
}

int CIpmi::SendMessage(IpmiRequest& request, IpmiResponse& response, int retries) {
  return ErrorCodeOf(Exchange(request, response, retries));
}

IpmiResult CIpmi::Exchange(IpmiRequest& request, IpmiResponse& response, int retries) {
  switch (transport_) {
    case IpmiTransport::kKcs:
    case IpmiTransport::kKvh3:
    case IpmiTransport::kKernelDevice:
      for (int pass = 0; pass <= retries; ++pass) {
        if (const std::optional<IpmiResult> rc = KcsPass(request, response)) return *rc;
      }
      return IpmiResult::kPassesUsedUp;
    case IpmiTransport::kSmbus:
      return SmbusExchange(request, response);  // one pass: the retries are below it
    case IpmiTransport::kDirectHsc:
      for (int pass = 0; pass <= retries; ++pass) {
        if (const std::optional<HscResult> rc = HscPass(request, response, hscSyncPending_))
          return FromHsc(*rc);
      }
      return IpmiResult::kPassesUsedUp;
    case IpmiTransport::kNone:
      break;
  }
  return IpmiResult::kPassesUsedUp;
}

std::optional<IpmiResult> CIpmi::KcsPass(const IpmiRequest& request, IpmiResponse& response) {
  const bool kvh3 = transport_ == IpmiTransport::kKvh3;
  // On the -useKVH3 path the request goes out only when no answer is awaited.
  if (!kvh3 || noResponse_) {
    if (KcsSend(request) != IpmiResult::kOk) return std::nullopt;
  }
  if (noResponse_) {
    response.completionCode = 0;
    response.slaveAddress = request.slaveAddress;
    response.lun = request.lun;
    response.command = request.command;
    response.netFn = static_cast<uint8_t>(request.netFn + 1);
    DelayMs(kNoResponseSettleMs);
    return IpmiResult::kOk;
  }
  if (kvh3) DelayMs(kKvh3ResponseDelayMs);
  if (KcsReceive(request.slaveAddress, response, request) != IpmiResult::kOk) return IpmiResult::kNoMessage;
  if (response.completionCode == kCompletionNodeBusy) return std::nullopt;
  return response.command == request.command ? IpmiResult::kOk : IpmiResult::kUnexpectedCommand;
}

IpmiResult CIpmi::KcsSend(const IpmiRequest& request) {
  if (transport_ == IpmiTransport::kKernelDevice) return KernelIpmiSend(request);
  if (transport_ == IpmiTransport::kKvh3) {
    return Kvh3Send(request) == Kvh3Result::kOk ? IpmiResult::kOk : IpmiResult::kSendFailed;
  }
  if (request.slaveAddress == kBmcAddress) {
    return KcsWriteMessage(request) ? IpmiResult::kOk : IpmiResult::kSendFailed;
  }
  return BridgedSend(request);
}

void CIpmi::ReadOffUnreadAnswers() {
  unreadAnswers_ = false;
  const IpmiRequest getMessage = GetMessageRequest();
  const uint32_t deadline = DeadlineAfter(kGetMessageTimeoutMs);
  while (!DeadlinePassed(deadline)) {
    IpmiResponse answer{};
    // Anything but an answer (0x80: the queue is empty) ends it.
    if (!KcsWriteMessage(getMessage) || !KcsReadMessage(answer) || answer.completionCode != 0) return;
  }
}

IpmiResult CIpmi::BridgedSend(const IpmiRequest& request) {
  const size_t n = request.dataLength;
  if (n > kIpmiDataMax - kBridgeOverhead) return IpmiResult::kSendFailed;
  if (noResponse_) {
    unreadAnswers_ = true;
  } else if (unreadAnswers_) {
    ReadOffUnreadAnswers();
  }
  IpmiRequest bridge{};
  bridge.slaveAddress = kBmcAddress;
  bridge.netFn = kNetFnApp;
  bridge.command = kCmdSendMessage;
  bridge.data[0] = kBridgeChannel;
  bridgedSeq_ = requesterSeq_;
  requesterSeq_ = static_cast<uint8_t>((requesterSeq_ + 1) & kSequenceMask);
  const IpmbHeader header{request.slaveAddress, PackNetFnLun(request.netFn, request.lun), kBmcAddress,
                          PackNetFnLun(bridgedSeq_, kRequesterLunBridged), request.command};
  const size_t length =
      WriteIpmbFrame(header, std::span(request.data).first(n), std::span(bridge.data).subspan(1));
  bridge.dataLength = static_cast<uint16_t>(1 + length);

  if (!KcsWriteMessage(bridge)) return IpmiResult::kSendFailed;
  IpmiResponse answer{};
  if (!KcsReadMessage(answer)) return IpmiResult::kSendFailed;
  // The Send Message completion code says nothing of the target; a target
  // that never answers shows up as the Get Message timeout.
  return answer.command == kCmdSendMessage ? IpmiResult::kOk : IpmiResult::kUnexpectedCommand;
}

IpmiResult CIpmi::KcsReceive(uint8_t address, IpmiResponse& response, const IpmiRequest& request) {
  if (transport_ == IpmiTransport::kKernelDevice) return KernelIpmiReceive(address, response, request);
  if (transport_ == IpmiTransport::kKvh3) {
    return Kvh3Receive(response, request) == Kvh3Result::kOk ? IpmiResult::kOk : IpmiResult::kNoMessage;
  }
  if (address == kBmcAddress) return KcsReadMessage(response) ? IpmiResult::kOk : IpmiResult::kNoMessage;
  return BridgedReceive(address, response, request);
}

IpmiResult CIpmi::BridgedReceive(uint8_t address, IpmiResponse& response, const IpmiRequest& request) {
  const IpmiRequest getMessage = GetMessageRequest();
  if (!KcsWriteMessage(getMessage)) return IpmiResult::kNoMessage;
  const uint32_t deadline = DeadlineAfter(kGetMessageTimeoutMs);
  for (;;) {
    if (!fastPoll_) DelayMs(kGetMessagePollPauseMs);
    IpmiResponse answer{};
    if (KcsReadMessage(answer)) {
      if (const std::optional<IpmbFrame> frame = AnswerFor(answer, address, request, bridgedSeq_)) {
        UnpackAnswer(*frame, response);
        return IpmiResult::kOk;
      }
    }
    if (!KcsWriteMessage(getMessage)) return IpmiResult::kNoMessage;
    if (DeadlinePassed(deadline)) return IpmiResult::kNoMessage;
  }
}

BmcDetection CIpmi::DetectBmc(bool skipSmbus) {
  SmbusDeviceRelease();
  if (KcsPresent()) {
    activeInterface = InterfaceKcs;
    transport_ = IpmiTransport::kKcs;
    return {GetDeviceId(kBmcAddress), kBmcAddress};
  }
  if (KernelIpmiOpen()) {
    activeInterface = InterfaceKcs;
    transport_ = IpmiTransport::kKernelDevice;
    return {GetDeviceId(kBmcAddress), kBmcAddress};
  }
  const bool rawSmbus = ReadSmbusBase() == 0 && smbusBasePort != 0;
  if (skipSmbus || (!rawSmbus && !SmbusDeviceOpen())) {
    activeInterface = InterfaceNone;
    transport_ = IpmiTransport::kNone;
    return {kIpmiBmcNotDetected, 0};
  }
  activeInterface = InterfaceSmbus;
  transport_ = IpmiTransport::kSmbus;
  return {GetDeviceId(kMiniBmcAddress), kMiniBmcAddress};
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
