// Scripted stand-ins for the controllers the firmware-transfer operations talk
// to, small enough to state in a test what each answer is: a controller behind
// the BMC that answers the transfer and OEM commands, and a hot-swap
// controller on the SMBus that speaks the direct HSC protocol. Each answers
// from a flat byte vector and lets a test replace the answer of any command.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "board_file.h"
#include "ipmi_controller.h"
#include "smbus_host.h"
#include "virtual_board.h"

namespace fakes {

using Bytes = std::vector<uint8_t>;

inline constexpr uint8_t kNetFnFirmware = 0x08;
inline constexpr uint8_t kNetFnOem = 0x30;
inline constexpr uint8_t kEnter = 0x00, kWrite = 0x01, kRead = 0x02, kChecksum = 0x03, kExit = 0x04,
                         kSetSegment = 0x05;

// A controller that enters transfer mode on the enter request, leaves it on
// the exit request, selects segments and reads from / writes to `flash`
// (0xFF beyond it). Its Get Device ID reports the Op Code version while it
// runs and the Boot Block version in transfer mode.
class ScriptedController : public sim::IpmiController {
 public:
  using Handler = std::function<sim::IpmiAnswer(const sim::IpmiCall&)>;

  ScriptedController(sim::BoardContext& context, uint8_t address) : IpmiController(context, address) {
    Identity().firmwareMajor = opMajor;
    Identity().firmwareMinor = opMinor;
    for (uint8_t command : {kEnter, kWrite, kRead, kChecksum, kExit, kSetSegment}) {
      AddCommand(kNetFnFirmware, command, 0, [this](const sim::IpmiCall& call) { return Answer(call); });
    }
    for (uint8_t command : {0x02, 0x0F, 0x1E}) {
      AddCommand(kNetFnOem, command, 0, [this](const sim::IpmiCall& call) { return Answer(call); });
    }
  }

  // Replaces the answer of one command.
  void On(uint8_t netFn, uint8_t command, Handler handler) {
    overrides_[{netFn, command}] = std::move(handler);
  }

  void SetTransferMode(bool on) {
    Identity().transferMode = on;
    Identity().firmwareMajor = on ? bootMajor : opMajor;
    Identity().firmwareMinor = on ? bootMinor : opMinor;
  }
  bool InTransferMode() { return Identity().transferMode; }

  // The calls of one NetFn/command received so far.
  std::vector<sim::IpmiCall> Calls(uint8_t netFn, uint8_t command) const {
    std::vector<sim::IpmiCall> calls;
    for (const sim::IpmiCall& call : RecentRequests()) {
      if (call.netFn == netFn && call.command == command) calls.push_back(call);
    }
    return calls;
  }

  uint8_t opMajor = 0x02, opMinor = 0x15, bootMajor = 0x01, bootMinor = 0x07;
  Bytes flash;
  uint16_t segment = 0;

 private:
  sim::IpmiAnswer Answer(const sim::IpmiCall& call) {
    if (const auto it = overrides_.find({call.netFn, call.command}); it != overrides_.end()) {
      return it->second(call);
    }
    if (call.netFn == kNetFnOem) return {sim::kCcInvalidCommand, {}};
    switch (call.command) {
      case kEnter:
        SetTransferMode(true);
        return {};
      case kExit:
        SetTransferMode(false);
        return {};
      case kSetSegment:
        segment = static_cast<uint16_t>(call.data.at(0) | call.data.at(1) << 8);
        return {};
      case kRead: {
        const uint32_t at = Address(call);
        Bytes data{call.data.at(0), call.data.at(1)};
        for (uint32_t i = 0; i < call.data.at(2); ++i) data.push_back(ByteAt(at + i));
        return {sim::kCcOk, data};
      }
      case kWrite: {
        const uint32_t at = Address(call);
        if (flash.size() < at + call.data.size() - 2) flash.resize(at + call.data.size() - 2, 0xFF);
        std::copy(call.data.begin() + 2, call.data.end(), flash.begin() + at);
        return {};
      }
      default:
        return {sim::kCcOk, {0x00, 0x00, 0x12, 0x34}};
    }
  }
  uint32_t Address(const sim::IpmiCall& call) const {
    return static_cast<uint32_t>(segment) << 16 | call.data.at(0) | call.data.at(1) << 8;
  }
  uint8_t ByteAt(uint32_t at) const { return at < flash.size() ? flash[at] : 0xFF; }

  std::map<std::pair<uint8_t, uint8_t>, Handler> overrides_;
};

// A hot-swap controller on the SMBus speaking the direct HSC protocol: a block
// written with an operation's SMBus command is run on its `firmware` (the
// transfer commands by their NetFn 08h numbers, 0x3F as Get Device ID); reads
// of 0x37 answer busy (0xC0) `busyPolls` times, then [command][code][sequence]
// [data...], then "nothing pending" (0x7E). A read of 0x36 resets it, which
// clears its segment register. Blocks
// in `scripted` are answered first, one per read of 0x37.
class ScriptedHsc : public sim::SmbusSlave {
 public:
  ScriptedHsc(sim::BoardContext& context, uint8_t address)
      : SmbusSlave(address), firmware(context, address) {}

  bool AcceptsCommand(uint8_t, bool) const override { return true; }
  void BlockWrite(uint8_t, uint8_t command, std::span<const uint8_t> block) override {
    writes.push_back({command, Bytes(block.begin(), block.end())});
    if (block.empty()) return;
    sim::IpmiCall call{kNetFnFirmware, 0, static_cast<uint8_t>(0x3D - command),
                       Bytes(block.begin() + 1, block.end())};
    if (command == 0x3F) call = {sim::kNetFnApp, 0, sim::kCmdGetDeviceId, {}};
    const std::optional<sim::IpmiReply> reply = firmware.Handle(call);
    pending = Bytes{command, reply ? reply->completionCode : uint8_t{0xFF}, block[0]};
    if (reply) pending.insert(pending.end(), reply->data.begin(), reply->data.end());
    busyLeft = busyPolls;
  }
  Bytes BlockRead(uint8_t command) override {
    ++reads;
    if (command == 0x36) {
      ++resets;
      pending.clear();
      firmware.segment = 0;  // a reset clears the segment register
      return {0x36, resetCode};
    }
    if (!scripted.empty()) {
      Bytes block = scripted.front();
      scripted.pop_front();
      return block;
    }
    if (pending.empty()) return {0x37, 0x7E};
    if (busyLeft != 0) {
      if (busyLeft > 0) --busyLeft;
      return {pending[0], 0xC0};
    }
    Bytes answer;
    answer.swap(pending);
    return answer;
  }
  Bytes I2cRead(uint8_t, uint8_t, size_t) override { return {}; }
  size_t RevealedBlock(uint8_t, std::span<const uint8_t>) const override { return SIZE_MAX; }

  struct Write {
    uint8_t command;
    Bytes block;
  };
  ScriptedController firmware;
  std::vector<Write> writes;
  std::deque<Bytes> scripted;
  int busyPolls = 0;  // -1: busy for ever
  int busyLeft = 0;
  uint8_t resetCode = 0x00;
  int reads = 0;
  int resets = 0;
  Bytes pending;
};

inline std::unique_ptr<sim::VirtualBoard> MakeBoard(const char* json) {
  std::string error;
  auto board = sim::MakeBoard(json, error);
  if (!board) ADD_FAILURE() << error;
  return board;
}

}  // namespace fakes
