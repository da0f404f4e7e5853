// A management controller as the board sees it: IPMI requests in, answers out.
// Commands dispatch through a table with a minimum request length each; the
// dispatcher answers unknown commands (0xC1) and short requests (0xC7) itself
// and applies the controller's injected faults. Interfaces (KCS, SMBus, the
// BMC's IPMB bridge) carry the bytes; they live elsewhere.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "board_context.h"
#include "transport/ipmb.h"

namespace sim {

class FirmwareTransfer;

inline constexpr uint8_t kNetFnApp = 0x06;
inline constexpr uint8_t kCmdGetDeviceId = 0x01;
inline constexpr uint8_t kCmdGetMessage = 0x33;
inline constexpr uint8_t kCmdSendMessage = 0x34;

inline constexpr uint8_t kCcOk = 0x00;
inline constexpr uint8_t kCcMessageQueueEmpty = 0x80;
inline constexpr uint8_t kCcNakOnWrite = 0x83;
inline constexpr uint8_t kCcNodeBusy = 0xC0;
inline constexpr uint8_t kCcInvalidCommand = 0xC1;
inline constexpr uint8_t kCcRequestTooShort = 0xC7;
inline constexpr uint8_t kCcInvalidField = 0xCC;
inline constexpr uint8_t kCcUnspecified = 0xFF;

// The IPMB frame as the standard defines it, shared with the program.
using ::IpmbChecksum;

struct IpmiCall {
  uint8_t netFn = 0;
  uint8_t lun = 0;
  uint8_t command = 0;
  std::vector<uint8_t> data;
};

// What a command handler produces: the completion code and the data after it.
struct IpmiAnswer {
  uint8_t completionCode = kCcOk;
  std::vector<uint8_t> data;
};

struct IpmiReply {
  uint8_t netFn = 0;
  uint8_t lun = 0;
  uint8_t command = 0;
  uint8_t completionCode = kCcOk;
  std::vector<uint8_t> data;

  // [NetFn/LUN][command][completion code][data...], as KCS and SMBus carry it.
  std::vector<uint8_t> Encode() const;
};

// The fields of the Get Device ID answer (data bytes after the completion code).
struct DeviceIdentity {
  uint8_t deviceId = 0x20;           // byte 0
  uint8_t deviceRevision = 0x01;     // byte 1
  bool transferMode = false;         // byte 2 bit 7: firmware transfer / boot code running
  uint8_t firmwareMajor = 0x01;      // byte 2 bits 6:0
  uint8_t firmwareMinor = 0x20;      // byte 3
  uint8_t ipmiVersion = 0x02;        // byte 4
  uint8_t additionalSupport = 0x0F;  // byte 5
  uint32_t manufacturerId = 0;       // bytes 6-8, low byte first
  uint16_t productId = 0x0102;       // bytes 9-10, low byte first
  std::array<uint8_t, 4> auxRevision{0x01, 0x05, 0x01, 0x02};  // bytes 11-14
  bool auxRevisionPresent = true;                              // many controllers answer with bytes 0-10 only

  std::vector<uint8_t> Encode() const;
};

// Counts are "for the next N requests"; -1 means for every request; 0 is off.
struct ControllerFaults {
  int busyAnswers = 0;          // answered 0xC0 without running the command
  int wrongCommandAnswers = 0;  // the answer names command + 1
  int silentRequests = 0;       // no answer at all
  int answerLength = -1;        // every answer as carried cut or padded (0x00) to this many bytes
};

// Takes one use of a counted fault.
bool TakeFault(int& counter);

class IpmiController {
 public:
  using Handler = std::function<IpmiAnswer(const IpmiCall&)>;

  IpmiController(BoardContext& context, uint8_t address);
  virtual ~IpmiController();
  IpmiController(const IpmiController&) = delete;
  IpmiController& operator=(const IpmiController&) = delete;

  uint8_t Address() const { return address_; }
  DeviceIdentity& Identity() { return identity_; }
  // Gives the controller flash and the firmware-transfer and OEM commands
  // (NetFn 08h and 30h); Get Device ID then reports its mode and versions.
  FirmwareTransfer& AttachFirmware(uint16_t lastSegment);
  FirmwareTransfer* Firmware() { return firmware_.get(); }
  ControllerFaults& Faults() { return faults_; }

  // Runs one request; no value when the controller stays silent.
  std::optional<IpmiReply> Handle(const IpmiCall& call);

  // How many leading request data bytes of this command a trace may show (the
  // rest may hold a protocol key). Unknown commands show none.
  virtual size_t RevealedData(uint8_t netFn, uint8_t command, std::span<const uint8_t> data) const;

  // Cuts or pads an encoded answer to the injected answer length, if any.
  void ShapeAnswer(std::vector<uint8_t>& encoded) const;

  // Requests handled so far, and the most recent ones (for inspection).
  size_t RequestCount() const { return requestCount_; }
  const std::deque<IpmiCall>& RecentRequests() const { return recent_; }

 protected:
  void AddCommand(uint8_t netFn, uint8_t command, size_t minLength, Handler handler,
                  bool concealRequest = false);
  BoardContext& Context() { return context_; }
  const BoardContext& Context() const { return context_; }

 private:
  struct CommandEntry {
    uint8_t netFn;
    uint8_t command;
    size_t minLength;
    Handler handler;
    bool concealRequest;
  };

  const CommandEntry* Find(uint8_t netFn, uint8_t command, size_t dataLength) const;
  IpmiAnswer Dispatch(const IpmiCall& call);
  void TraceRequest(const IpmiCall& call);
  void TraceReply(const std::optional<IpmiReply>& reply);

  BoardContext& context_;
  uint8_t address_;
  DeviceIdentity identity_;
  std::unique_ptr<FirmwareTransfer> firmware_;
  ControllerFaults faults_;
  std::vector<CommandEntry> commands_;
  size_t requestCount_ = 0;
  std::deque<IpmiCall> recent_;
};

}  // namespace sim
