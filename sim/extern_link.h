// The board's BMC as an emulator's external BMC (QEMU's ipmi-bmc-extern
// device), over the "VM" serial codec of OpenIPMI's lanserv. A message is
// [sequence][NetFn/LUN][command][data...][checksum] closed by 0xA0; its answer
// carries the same sequence and the completion code after the command. A
// control command, [id][operand...] closed by 0xA1, carries the attention flag,
// the interrupt enable and the system's resets. Inside a frame 0xA0, 0xA1 and
// 0xAA travel as 0xAA followed by the byte with bit 4 set. The link only
// carries bytes: the BMC model answers, and its receive queue decides the
// attention the emulator's system interface shows.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "bmc.h"

namespace sim {

inline constexpr uint8_t kVmMessageEnd = 0xA0;
inline constexpr uint8_t kVmCommandEnd = 0xA1;
inline constexpr uint8_t kVmEscape = 0xAA;
inline constexpr uint8_t kVmEscapedBit = 0x10;

// Control commands.
inline constexpr uint8_t kVmNoAttention = 0x00;
inline constexpr uint8_t kVmAttention = 0x01;
inline constexpr uint8_t kVmAttentionInterrupt = 0x02;
inline constexpr uint8_t kVmReset = 0x04;
inline constexpr uint8_t kVmEnableInterrupt = 0x05;
inline constexpr uint8_t kVmDisableInterrupt = 0x06;
inline constexpr uint8_t kVmCapabilities = 0x08;
inline constexpr uint8_t kVmVersion = 0xFF;
// What the emulator announces it can do (the operand of kVmCapabilities).
inline constexpr uint8_t kVmCanInterrupt = 0x04;
inline constexpr uint8_t kVmCanAttention = 0x10;

// The longest frame either side takes: the emulator's 300-byte message limit
// with the sequence and the checksum.
inline constexpr size_t kVmMaxFrame = 302;

struct VmFrame {
  bool command = false;        // a control command; otherwise a message
  std::vector<uint8_t> bytes;  // unescaped, without the end marker
};

// Cuts the byte stream into frames. A frame that ends inside an escape or
// outgrows kVmMaxFrame is dropped, as the emulator drops one.
class VmDecoder {
 public:
  void Feed(std::span<const uint8_t> bytes, std::vector<VmFrame>& frames);
  uint64_t Dropped() const { return dropped_; }

 private:
  std::vector<uint8_t> frame_;
  bool escape_ = false;
  bool overflow_ = false;
  uint64_t dropped_ = 0;
};

// Appends one frame to `out`, escaped and closed with `end`.
void VmEncode(std::span<const uint8_t> bytes, uint8_t end, std::vector<uint8_t>& out);

class ExternLink {
 public:
  ExternLink(BoardContext& context, BmcController& bmc);

  // Bytes from the emulator; returns the bytes to send back: answers, and the
  // control commands that bring its attention flag and interrupt enable up to date.
  std::vector<uint8_t> Receive(std::span<const uint8_t> bytes);
  // The same without input, for when time has passed: a delayed bridged
  // answer that became readable raises the attention.
  std::vector<uint8_t> Refresh();

  uint64_t Messages() const { return messages_; }
  // Frames thrown away: a bad escape, too long, too short or a wrong checksum.
  uint64_t BadFrames() const { return decoder_.Dropped() + badMessages_; }

 private:
  void HandleMessage(std::span<const uint8_t> frame, std::vector<uint8_t>& out);
  void HandleCommand(std::span<const uint8_t> frame);
  void SyncAttention(std::vector<uint8_t>& out);
  void SendCommand(uint8_t command, std::vector<uint8_t>& out);

  BoardContext& context_;
  BmcController& bmc_;
  VmDecoder decoder_;
  bool canAttention_ = false;
  bool canInterrupt_ = false;
  uint8_t attentionShown_ = kVmNoAttention;
  bool interruptShown_ = false;
  uint64_t messages_ = 0;
  uint64_t badMessages_ = 0;
};

}  // namespace sim
