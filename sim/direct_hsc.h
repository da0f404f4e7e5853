// A hot-swap controller spoken to directly on the SMBus. A request is a block
// write whose SMBus command names the operation (0x38 SetSegment, 0x39 exit,
// 0x3A range checksum, 0x3B read, 0x3C write, 0x3D enter, 0x3F mode and
// version) and whose block is [sequence][data...]. The HSC works on it for a
// while; a block read with command 0x37 fetches [command][cc][sequence][data...]:
// 0xC0 while busy, the result once, then 0x7E (nothing pending). A block read
// with command 0x36 resets it, dropping whatever it was doing.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "fw_controller.h"
#include "ipmi_controller.h"
#include "smbus_host.h"

namespace sim {

struct HscTiming {
  uint64_t busyMs = 20;           // a request's work before its result is ready
  uint64_t checksumBusyMs = 200;  // a range checksum's
  int staleResults = 0;           // results of earlier requests still waiting at power-on
  bool hungAtStart = false;       // answers busy to every fetch until it is reset
};

class DirectHsc : public SmbusSlave {
 public:
  static constexpr uint8_t kFetch = 0x37;
  static constexpr uint8_t kReset = 0x36;
  static constexpr uint8_t kNothingPending = 0x7E;
  static constexpr uint32_t kMaxReadCount = 32;  // the default; "firmware.maxReadCount" changes it

  DirectHsc(BoardContext& context, uint8_t address);

  FirmwareTransfer& Firmware() { return firmware_; }
  DeviceIdentity& Identity() { return identity_; }
  HscTiming& Timing() { return timing_; }
  uint32_t Resets() const { return resets_; }
  // Whether a request is being worked on (or hangs until a reset).
  bool Busy() const { return pending_.has_value(); }

  bool AcceptsCommand(uint8_t command, bool read) const override;
  void BlockWrite(uint8_t address, uint8_t command, std::span<const uint8_t> block) override;
  std::vector<uint8_t> BlockRead(uint8_t command) override;
  std::vector<uint8_t> I2cRead(uint8_t command, uint8_t command2, size_t count) override;
  size_t RevealedBlock(uint8_t command, std::span<const uint8_t> block) const override;

 private:
  struct Request {
    uint8_t command;
    uint8_t sequence;
    std::vector<uint8_t> data;
    bool hung;
    uint64_t readyAtUs;
  };

  std::vector<uint8_t> Fetch();
  IpmiAnswer Run(const Request& request);
  void Trace(const std::string& text);

  BoardContext& context_;
  FirmwareTransfer firmware_;
  DeviceIdentity identity_;
  HscTiming timing_;
  std::optional<Request> pending_;
  int staleLeft_ = -1;  // -1 until the first fetch takes the power-on state
  bool hung_ = false;
  uint32_t resets_ = 0;
};

}  // namespace sim
