/*
 * Cuts the emulator's byte stream into messages and control commands and answers each message
 * through the BMC model. Capability commands record what the emulator can show, and a reset
 * command is passed to the BMC. After each batch, the link sends control commands that bring the
 * emulator's interrupt enable and attention flag in line with the BMC. It remembers what it last
 * sent, so only changes go out.
 */
#include "extern_link.h"

#include <string>

namespace sim {

namespace {

// [sequence][NetFn/LUN][command][checksum] at the least.
constexpr size_t kShortestMessage = 4;
// The sequence, NetFn/LUN and command bytes that come before the data.
constexpr size_t kMessageHeader = 3;

bool Special(uint8_t byte) { return byte == kVmMessageEnd || byte == kVmCommandEnd || byte == kVmEscape; }

}  // namespace

// State lives in the members between calls, so a frame split over two reads is joined. A frame
// that hits an end marker while escaped or overflowed is counted as dropped. An empty frame, such
// as two end markers in a row, is ignored without being counted.
void VmDecoder::Feed(std::span<const uint8_t> bytes, std::vector<VmFrame>& frames) {
  for (const uint8_t byte : bytes) {
    if (byte == kVmMessageEnd || byte == kVmCommandEnd) {
      if (escape_ || overflow_) {
        ++dropped_;
      } else if (!frame_.empty()) {
        frames.push_back({byte == kVmCommandEnd, frame_});
      }
      frame_.clear();
      escape_ = false;
      overflow_ = false;
    } else if (byte == kVmEscape) {
      escape_ = true;
    } else if (!overflow_) {
      // A frame already 302 bytes long overflows on its 303rd byte; every later byte is discarded
      // until the next end marker.
      if (frame_.size() == kVmMaxFrame) {
        overflow_ = true;
        continue;
      }
      // An escaped byte has bit 4 cleared: 0xAA 0xB0 becomes 0xA0.
      frame_.push_back(escape_ ? static_cast<uint8_t>(byte & ~kVmEscapedBit) : byte);
      escape_ = false;
    }
  }
}

void VmEncode(std::span<const uint8_t> bytes, uint8_t end, std::vector<uint8_t>& out) {
  for (const uint8_t byte : bytes) {
    // For example, 0xA1 goes out as 0xAA 0xB1.
    if (Special(byte)) {
      out.push_back(kVmEscape);
      out.push_back(static_cast<uint8_t>(byte | kVmEscapedBit));
    } else {
      out.push_back(byte);
    }
  }
  out.push_back(end);
}

ExternLink::ExternLink(BoardContext& context, BmcController& bmc) : context_(context), bmc_(bmc) {}

std::vector<uint8_t> ExternLink::Receive(std::span<const uint8_t> bytes) {
  std::vector<VmFrame> frames;
  decoder_.Feed(bytes, frames);
  std::vector<uint8_t> out;
  for (const VmFrame& frame : frames) {
    if (frame.command) {
      HandleCommand(frame.bytes);
    } else {
      HandleMessage(frame.bytes, out);
    }
  }
  // Runs after every frame, so the attention reflects the BMC's queue once this batch's messages
  // have been handled.
  SyncAttention(out);
  return out;
}

std::vector<uint8_t> ExternLink::Refresh() {
  std::vector<uint8_t> out;
  SyncAttention(out);
  return out;
}

void ExternLink::HandleMessage(std::span<const uint8_t> frame, std::vector<uint8_t>& out) {
  // A frame is whole when the checksum over all its bytes, the trailing one included, is zero.
  if (frame.size() < kShortestMessage || IpmbChecksum(frame) != 0) {
    ++badMessages_;
    context_.Trace("link: message dropped (" + std::to_string(frame.size()) + " bytes, " +
                   (frame.size() < kShortestMessage ? "too short)" : "bad checksum)"));
    return;
  }
  ++messages_;
  const uint8_t sequence = frame[0];
  // The upper six bits are the NetFn and the lower two the LUN: 0x18 gives NetFn 6, LUN 0.
  const IpmiCall call{static_cast<uint8_t>(frame[1] >> 2), static_cast<uint8_t>(frame[1] & 3), frame[2],
                      std::vector<uint8_t>(frame.begin() + kMessageHeader, frame.end() - 1)};
  const std::optional<IpmiReply> reply = bmc_.Handle(call);
  if (!reply) return;  // a silent BMC: the emulator gives up on its own
  std::vector<uint8_t> answer = reply->Encode();
  bmc_.ShapeAnswer(answer);
  answer.insert(answer.begin(), sequence);
  // The checksum covers the sequence and the encoded answer.
  answer.push_back(IpmbChecksum(answer));
  // The flags as the command left them come first, so that the system
  // software finds them set when it sees the answer.
  SyncAttention(out);
  VmEncode(answer, kVmMessageEnd, out);
}

void ExternLink::HandleCommand(std::span<const uint8_t> frame) {
  // The decoder never yields an empty frame, so frame[0] exists.
  switch (frame[0]) {
    case kVmCapabilities:
      if (frame.size() < 2) return;
      canAttention_ = (frame[1] & kVmCanAttention) != 0;
      canInterrupt_ = (frame[1] & kVmCanInterrupt) != 0;
      return;
    case kVmReset:
      context_.Trace("link: system reset");
      bmc_.SystemReset();
      return;
    default:
      return;  // the protocol version, and what only a BMC sends
  }
}

void ExternLink::SyncAttention(std::vector<uint8_t>& out) {
  const bool interrupt = (bmc_.GlobalEnables() & kEnableReceiveMessageInterrupt) != 0;
  // Sent only when the emulator announced interrupts and the BMC's enable differs from what was
  // last shown.
  if (canInterrupt_ && interrupt != interruptShown_) {
    interruptShown_ = interrupt;
    SendCommand(interrupt ? kVmEnableInterrupt : kVmDisableInterrupt, out);
  }
  if (!canAttention_) return;
  // The interrupt variant is used only while the emulator has been told interrupts are enabled.
  const uint8_t attention =
      !bmc_.Attention() ? kVmNoAttention : (interruptShown_ ? kVmAttentionInterrupt : kVmAttention);
  if (attention == attentionShown_) return;
  attentionShown_ = attention;
  SendCommand(attention, out);
}

void ExternLink::SendCommand(uint8_t command, std::vector<uint8_t>& out) {
  context_.Trace("link: command " + SimTrace::Hex2(command));
  VmEncode(std::span(&command, 1), kVmCommandEnd, out);
}

}  // namespace sim
