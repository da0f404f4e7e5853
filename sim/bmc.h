// The BMC controller: Get Device ID, and Send Message / Get Message bridging to
// the controllers on its IPMB bus, whose answers wait in a receive queue.
#pragma once

#include <deque>
#include <map>
#include <memory>

#include "ipmi_controller.h"

namespace sim {

struct BridgeSettings {
  uint64_t answerDelayUs = 0;  // an answer on IPMB becomes readable this long after the request
  int strayAnswers = 0;        // the next N answers are preceded by a copy from strayAddress (-1: all)
  uint8_t strayAddress = 0x24;
  int staleAnswers = 0;  // the next N answers are preceded by the answer to the request before
};

class BmcController : public IpmiController {
 public:
  static constexpr uint8_t kAddress = 0x20;
  static constexpr size_t kReceiveQueueDepth = 16;

  explicit BmcController(BoardContext& context);

  // Puts a controller on the IPMB bus at its own address (replacing one there).
  IpmiController& AddIpmbController(std::unique_ptr<IpmiController> controller);
  IpmiController* IpmbController(uint8_t address);
  BridgeSettings& Bridge() { return bridge_; }
  size_t QueuedMessages() const { return queue_.size(); }

  size_t RevealedData(uint8_t netFn, uint8_t command, std::span<const uint8_t> data) const override;

 private:
  struct Queued {
    uint64_t readyAtUs;
    std::vector<uint8_t> data;  // Get Message data: channel, then the IPMB answer without its first byte
  };

  IpmiAnswer SendMessage(const IpmiCall& call);
  IpmiAnswer GetMessage(const IpmiCall& call);
  void Queue(std::vector<uint8_t> data);

  std::map<uint8_t, std::unique_ptr<IpmiController>> ipmb_;
  BridgeSettings bridge_;
  std::deque<Queued> queue_;
  std::vector<uint8_t> previousAnswer_;  // the last answer queued, for a stale repeat
};

}  // namespace sim
