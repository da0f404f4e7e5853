// IPMI messaging: the request/response record, the process-wide CIpmi with the
// transport it was prepared for (KCS with IPMB bridging, SMBus, the -useKVH3
// path, direct HSC), the no-response mode and BMC detection at start-up.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "core/errors.h"
#include "transport/ipmb.h"

inline constexpr size_t kIpmiDataMax = 128;

// One layout for both directions; callers clear both records (`{}`) before
// filling the request.
struct IpmiRequest {
  uint8_t writeCommand = 0;  // SMBus command of the write
  uint8_t readCommand = 0;   // SMBus command of the read (set in the response)
  uint8_t slaveAddress = 0;  // 8-bit responder address; 0x20 is the BMC
  uint8_t netFn = 0;
  uint8_t lun = 0;
  uint8_t command = 0;
  std::array<uint8_t, kIpmiDataMax> data{};  // completion code not included
  uint16_t dataLength = 0;
  uint8_t completionCode = 0;
  uint8_t sequence = 0;          // direct HSC
  uint8_t responseSequence = 0;  // direct HSC

  // Data byte `index` of a response, or 0 when the answer did not carry it.
  uint8_t DataAt(size_t index) const { return index < dataLength && index < data.size() ? data[index] : 0; }
};
using IpmiResponse = IpmiRequest;

// Addresses and commands the transport itself relies on.
inline constexpr uint8_t kBmcAddress = 0x20;
inline constexpr uint8_t kMiniBmcAddress = 0x84;
inline constexpr uint8_t kNetFnApp = 0x06;
inline constexpr uint8_t kCmdGetDeviceId = 0x01;
inline constexpr uint8_t kCmdGetMessage = 0x33;
inline constexpr uint8_t kCmdSendMessage = 0x34;
inline constexpr uint8_t kCompletionNodeBusy = 0xC0;

// Every caller of SendMessage passes this many retries (7 passes in all).
inline constexpr int kIpmiRetries = 6;

// The codes SendMessage, GetDeviceId and DetectBmc return (entries of the error table).
inline constexpr int kIpmiUnexpectedCommand = kErrUnexpectedCommand;
inline constexpr int kIpmiCompletionError = kErrCompletionCode;
inline constexpr int kIpmiNoMessage = kErrNoIpmiMessage;
inline constexpr int kIpmiSmbusSendFailure = kErrSmbusSend;
inline constexpr int kIpmiSmbusReadFailure = kErrSmbusRead;
inline constexpr int kIpmiGetVersionError = kErrGetVersion;
inline constexpr int kIpmiBmcNotDetected = kErrBmcNotDetected;

inline constexpr uint32_t kGetMessageTimeoutMs = 5000;
inline constexpr uint32_t kGetMessagePollPauseMs = 5;
inline constexpr uint32_t kNoResponseSettleMs = 18;
inline constexpr uint32_t kKvh3ResponseDelayMs = 35;

// How requests reach their controller; chosen once, when the interface is
// prepared. A new transport is a new value here and a case in
// CIpmi::Exchange: callers only ever call SendMessage.
enum class IpmiTransport : uint8_t {
  kNone,          // nothing was detected: every exchange fails
  kKcs,           // the BMC's KCS interface; other controllers bridged over IPMB through the BMC
  kSmbus,         // the mini BMC's SMBus request and answer blocks
  kKvh3,          // -useKVH3: IPMB frames through the SMBus host controller
  kDirectHsc,     // -dirhsc: the hot-swap controllers' own SMBus protocol
  kKernelDevice,  // the kernel's IPMI device, where a kernel driver owns the KCS interface
};

// Results of the -useKVH3 steps.
enum class Kvh3Result : uint8_t {
  kOk,
  kFrameTooLong,     // the request does not fit a frame
  kWriteFailed,      // the owned block write failed
  kReadFailed,       // the owned I2C read failed
  kErrorCompletion,  // the answer's completion code says the read failed (0xCB)
};

// How an exchange, or one half of it, ended. The lower layers' results
// (KcsResult, SmbusResult, Kvh3Result) become one of these where the half that
// failed is known; ErrorCodeOf turns them into error codes.
enum class IpmiResult : uint8_t {
  kOk,                 // the caller still judges the completion code
  kSendFailed,         // the request could not be delivered; on KCS and -useKVH3 this ends a pass
  kUnexpectedCommand,  // the answer is for another command
  kPassesUsedUp,       // every pass ended without an answer (busy, or nothing delivered)
  kNoMessage,          // the answer could not be read (KCS read, Get Message timeout, -useKVH3 read)
  kSmbusSendFailure,   // the request block was not taken (mini BMC, direct HSC)
  kSmbusReadFailure,   // no usable answer block (mini BMC, direct HSC)
  kHscMismatch,        // the HSC kept answering another command or sequence
  kHscReset,           // the HSC was reset in the middle of SetSegment or WriteData
  kHscResetFailed,     // resetting the HSC, or synchronising it afterwards, failed
};

// The error-table code of a result; 0 for kOk.
int ErrorCodeOf(IpmiResult result);

// What DetectBmc found: 0, 38 (no Device ID answer) or 54, and the address
// of the controller (0 when none was found).
struct BmcDetection {
  int result = 0;
  uint8_t address = 0;
};

class CIpmi {
 public:
  // Created on first use; Release destroys it (the driver, at the end of a run).
  static CIpmi& Instance();
  static void Release();

  // One exchange; at most retries + 1 passes. 0 (the caller still judges the
  // completion code), 40, 41, 42, 64 or 65; in direct-HSC mode also 66, 69 (the
  // HSC was reset in the middle of SetSegment or WriteData) and 70. Nothing is
  // recorded here.
  int SendMessage(IpmiRequest& request, IpmiResponse& response, int retries);

  // The IPMB checksum: two's complement of the 8-bit sum; 0 for no bytes.
  static uint8_t Checksum(std::span<const uint8_t> bytes) { return IpmbChecksum(bytes); }

  // The two halves of a KCS (or -useKVH3) exchange, also used directly for
  // the firmware-transfer enter and exit requests. Requests to another
  // address than the BMC's are bridged through Send Message / Get Message,
  // each with the next six-bit requester sequence number; KcsReceive takes
  // only the Get Message answer from that responder with the response NetFn,
  // the command and the sequence of the last bridged request, discarding any
  // other until its deadline.
  IpmiResult KcsSend(const IpmiRequest& request);
  IpmiResult KcsReceive(uint8_t address, IpmiResponse& response, const IpmiRequest& request);

  // Finds the BMC on KCS, else a mini BMC on SMBus (unless skipSmbus); sets
  // activeInterface and the transport.
  BmcDetection DetectBmc(bool skipSmbus);
  // 0 when the controller answers Get Device ID with code 0 and >= 4 data bytes, else 38.
  int GetDeviceId(uint8_t address);

  void SelectTransport(IpmiTransport transport) { transport_ = transport; }
  IpmiTransport Transport() const { return transport_; }
  // Requests are sent and a successful answer made up (post-verify uploads).
  void SetNoResponse(int flag) { noResponse_ = flag != 0; }
  bool NoResponse() const { return noResponse_; }
  // Get Message is polled without the pause between reads.
  void SetFastPoll(bool on) { fastPoll_ = on; }
  // The HSC is synchronised before the next direct-HSC message.
  void SetHscSyncPending() { hscSyncPending_ = true; }
  bool HscSyncPending() const { return hscSyncPending_; }

 private:
  IpmiResult Exchange(IpmiRequest& request, IpmiResponse& response, int retries);
  // One pass of the KCS (or -useKVH3) transport: the result, or nothing when
  // the pass ended and another may follow.
  std::optional<IpmiResult> KcsPass(const IpmiRequest& request, IpmiResponse& response);
  IpmiResult BridgedSend(const IpmiRequest& request);
  // The answers of bridged requests sent without waiting wait in the BMC's
  // receive queue, and a full queue drops what arrives: they are read off
  // before a bridged request whose answer is awaited (bounded by the Get
  // Message timeout).
  void ReadOffUnreadAnswers();
  IpmiResult BridgedReceive(uint8_t address, IpmiResponse& response, const IpmiRequest& request);

  IpmiTransport transport_ = IpmiTransport::kKcs;
  bool fastPoll_ = false;
  bool noResponse_ = false;
  bool hscSyncPending_ = false;
  bool unreadAnswers_ = false;  // bridged answers left in the BMC's queue
  uint8_t requesterSeq_ = 1;    // of the next bridged request
  uint8_t bridgedSeq_ = 0;      // of the last bridged request, whose answer is awaited
};
