// The BMC controller: Get Device ID, and Send Message / Get Message bridging to
// the controllers on its IPMB bus, whose answers wait in a receive queue. The
// system software learns of a waiting answer from the message flags and the
// attention they raise (SMS_ATN), as the IPMI system interface defines them.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>

#include "ipmi_controller.h"
#include "moxi_poller.h"

namespace sim {

struct BridgeSettings {
  uint64_t answerDelayUs = 0;  // an answer on IPMB becomes readable this long after the request
  int strayAnswers = 0;        // the next N answers are preceded by a copy from strayAddress (-1: all)
  uint8_t strayAddress = 0x24;
  int staleAnswers = 0;  // the next N answers are preceded by the answer to the request before
};

inline constexpr uint8_t kCmdSetBmcGlobalEnables = 0x2E;
inline constexpr uint8_t kCmdGetBmcGlobalEnables = 0x2F;
inline constexpr uint8_t kCmdClearMessageFlags = 0x30;
inline constexpr uint8_t kCmdGetMessageFlags = 0x31;
inline constexpr uint8_t kCmdReadEventMessageBuffer = 0x35;

// Bits of the BMC global enables (Get/Set BMC Global Enables).
inline constexpr uint8_t kEnableReceiveMessageInterrupt = 0x01;
inline constexpr uint8_t kEnableEventBufferFullInterrupt = 0x02;
inline constexpr uint8_t kEnableEventMessageBuffer = 0x04;
inline constexpr uint8_t kEnableSystemEventLogging = 0x08;
// Bits of the message flags (Get Message Flags, Clear Message Flags).
inline constexpr uint8_t kFlagReceiveMessageAvailable = 0x01;

class BmcController : public IpmiController {
 public:
  static constexpr uint8_t kAddress = 0x20;
  static constexpr size_t kReceiveQueueDepth = 16;
  // System event logging is on from power-up; the event message buffer and
  // the interrupts wait for the system software to enable them.
  static constexpr uint8_t kDefaultGlobalEnables = kEnableSystemEventLogging;

  explicit BmcController(BoardContext& context);

  // Puts a controller on the IPMB bus at its own address (replacing one there).
  IpmiController& AddIpmbController(std::unique_ptr<IpmiController> controller);
  IpmiController* IpmbController(uint8_t address);
  BridgeSettings& Bridge() { return bridge_; }
  // Puts the thermal poller behind the BMC: its NetFn 08h commands reach it.
  MoxiPoller& AttachPoller(std::unique_ptr<MoxiPoller> poller);
  MoxiPoller* Poller() { return poller_.get(); }
  size_t QueuedMessages() const { return queue_.size(); }

  // Whether an answer waits readable in the receive queue: the "receive
  // message available" flag, and with it the attention the system interface shows.
  bool Attention() const;
  // When the first queued answer becomes readable, while it is not yet.
  std::optional<uint64_t> NextAnswerAtUs() const;
  uint8_t GlobalEnables() const { return globalEnables_; }
  // The system behind the interface was reset: the answers its software was
  // waiting for are gone and the global enables are back at their defaults.
  void SystemReset();

  size_t RevealedData(uint8_t netFn, uint8_t command, std::span<const uint8_t> data) const override;

 private:
  struct Queued {
    uint64_t readyAtUs;
    std::vector<uint8_t> data;  // Get Message data: channel, then the IPMB answer without its first byte
  };

  IpmiAnswer SendMessage(const IpmiCall& call);
  IpmiAnswer GetMessage(const IpmiCall& call);
  IpmiAnswer SetGlobalEnables(const IpmiCall& call);
  IpmiAnswer ClearMessageFlags(const IpmiCall& call);
  void Queue(std::vector<uint8_t> data);

  std::map<uint8_t, std::unique_ptr<IpmiController>> ipmb_;
  BridgeSettings bridge_;
  std::deque<Queued> queue_;
  std::vector<uint8_t> previousAnswer_;  // the last answer queued, for a stale repeat
  std::unique_ptr<MoxiPoller> poller_;
  uint8_t globalEnables_ = kDefaultGlobalEnables;
};

}  // namespace sim
