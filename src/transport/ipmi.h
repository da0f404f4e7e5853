// IPMI messaging: the request/response record, the process-wide CIpmi with its
// mode flags, the choice of transport (KCS with IPMB bridging, SMBus, the
// -useKVH3 path, no-response mode) and BMC detection at start-up.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "front/errors.h"

struct CArgs;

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

// Results of SendMessage and the steps below it (entries of the error table).
inline constexpr int kIpmiUnexpectedCommand = kErrUnexpectedCommand;
inline constexpr int kIpmiCompletionError = kErrCompletionCode;
inline constexpr int kIpmiNoMessage = kErrNoIpmiMessage;
inline constexpr int kIpmiSmbusSendFailure = kErrSmbusSend;
inline constexpr int kIpmiSmbusReadFailure = kErrSmbusRead;
inline constexpr int kIpmiKvh3ReadError = 34;
inline constexpr int kIpmiGetVersionError = kErrGetVersion;
inline constexpr int kIpmiBmcNotDetected = kErrBmcNotDetected;
// A local "failed" of the framing and receive steps.
inline constexpr int kIpmiFailed = 255;

inline constexpr uint32_t kGetMessageTimeoutMs = 5000;
inline constexpr uint32_t kGetMessagePollPauseMs = 5;
inline constexpr uint32_t kNoResponseSettleMs = 18;
inline constexpr uint32_t kKvh3ResponseDelayMs = 35;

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
  static uint8_t Checksum(std::span<const uint8_t> bytes);

  // The two halves of a KCS exchange, also used directly for the
  // firmware-transfer enter and exit requests. Requests to another address
  // than the BMC's are bridged through Send Message / Get Message, each with
  // the next requester sequence number; KcsReceive takes only the Get Message
  // answer from that responder with the response NetFn, the command and the
  // sequence of the last bridged request, and discards any other.
  int KcsSend(const IpmiRequest& request);
  int KcsReceive(uint8_t address, IpmiResponse& response, const IpmiRequest& request);

  // Finds the BMC on KCS, else a mini BMC on SMBus (unless skipSmbus), sets
  // activeInterface and args.address. 0, 38 (no Device ID answer) or 54.
  int DetectBmc(CArgs& args, bool skipSmbus);
  // 0 when the controller answers Get Device ID with code 0 and >= 4 data bytes, else 38.
  int GetDeviceId(uint8_t address);

  void SetKvh3Path() { kvh3Path = true; }
  void SetNoResponse(int flag) { noResponse = flag != 0; }
  void SetDirectHsc() { directHsc = true; }
  void SetHscSyncPending() { hscSyncPending = true; }

  bool fastPoll = false;     // poll Get Message without the pause between reads
  bool lcpTarget = false;    // for the front end's prompts; the transport never reads it
  uint8_t requesterSeq = 1;  // of the next bridged request; six bits, as IPMB carries it
  bool kvh3Path = false;
  bool noResponse = false;
  bool directHsc = false;
  bool hscSyncPending = false;

 private:
  // One pass of the KCS (or -useKVH3) transport: the result, or kPassEnded
  // when the pass ended and another may follow.
  static constexpr int kPassEnded = -1;
  int KcsPass(const IpmiRequest& request, IpmiResponse& response);

  uint8_t bridgedSeq_ = 0;  // sequence number of the last bridged request
};
