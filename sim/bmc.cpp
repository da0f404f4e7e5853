/*
 * Runs the simulated BMC's part of IPMI bridging. Send Message unwraps an IPMB frame for a
 * controller in the BMC's IPMB map and passes the inner request to that controller's Handle. The
 * controller's reply is rebuilt as an IPMB answer and queued, with a ready time equal to the
 * virtual clock plus the bridge delay. Get Message Flags, Get Message and Attention see only the
 * front of that FIFO queue, and only once its ready time has passed, so system software has to
 * wait for the flag or poll before reading. Bridge fault settings can queue a stray or stale copy
 * ahead of the real answer.
 */
#include "bmc.h"

namespace sim {

namespace {

// Send Message data: channel, then an IPMB request frame
// [rsSA][NetFn/rsLUN][chk][rqSA][rqSeq/rqLUN][cmd][data...][chk].
constexpr size_t kChannelByte = 0;
constexpr size_t kFrameStart = 1;
// A Send Message request must hold the channel byte and a whole IPMB frame with an empty body.
// SendMessage indexes the channel byte and the frame's first byte without any length check of its
// own.
constexpr size_t kSendMessageMinLength = 1 + kIpmbOverhead;
constexpr uint8_t kChannelNumberMask = 0x0F;
constexpr uint8_t kPrimaryIpmbChannel = 0;
// These four bits are the only ones Set BMC Global Enables accepts: 0x09 is taken, while anything
// with 0x10 set is refused with Invalid Field.
constexpr uint8_t kSupportedGlobalEnables = kEnableReceiveMessageInterrupt | kEnableEventBufferFullInterrupt |
                                            kEnableEventMessageBuffer | kEnableSystemEventLogging;

// The answer on IPMB, [rqSA][NetFn/rqLUN][chk][rsSA][rqSeq/rsLUN][cmd][cc][data...][chk], as the
// receive queue keeps it: without the rqSA (this BMC).
std::vector<uint8_t> IpmbAnswer(uint8_t requester, uint8_t seqLun, uint8_t responder,
                                const IpmiReply& reply) {
  // The answer body is the completion code followed by the reply data, so a reply with no data
  // still gives a one-byte body.
  std::vector<uint8_t> body{reply.completionCode};
  body.insert(body.end(), reply.data.begin(), reply.data.end());
  std::vector<uint8_t> frame(body.size() + kIpmbOverhead);
  // The answer goes back to the requester, and the request's seq/LUN byte is passed as the LUN of
  // the NetFn/LUN byte. The fourth header byte keeps the sequence number in the upper six bits and
  // takes the reply's LUN in the low two: seqLun 0x15 with LUN 2 gives 0x14 | 2 = 0x16.
  WriteIpmbFrame({requester, PackNetFnLun(reply.netFn, seqLun), responder,
                  static_cast<uint8_t>((seqLun & 0xFC) | (reply.lun & 3)), reply.command},
                 body, frame);
  // Dropping the rqSA leaves the form that Get Message returns after the channel byte, which Queue
  // prepends.
  frame.erase(frame.begin());
  return frame;
}

}  // namespace

BmcController::BmcController(BoardContext& context) : IpmiController(context, kAddress) {
  AddCommand(kNetFnApp, kCmdSendMessage, kSendMessageMinLength,
             [this](const IpmiCall& call) { return SendMessage(call); });
  AddCommand(kNetFnApp, kCmdGetMessage, 0, [this](const IpmiCall& call) { return GetMessage(call); });
  AddCommand(kNetFnApp, kCmdGetMessageFlags, 0, [this](const IpmiCall&) {
    // Reports the receive-message-available bit only while the front answer is readable, so an
    // answer still waiting out its delay reads as 0.
    return IpmiAnswer{kCcOk, {static_cast<uint8_t>(Attention() ? kFlagReceiveMessageAvailable : 0)}};
  });
  AddCommand(kNetFnApp, kCmdClearMessageFlags, 1,
             [this](const IpmiCall& call) { return ClearMessageFlags(call); });
  AddCommand(kNetFnApp, kCmdGetBmcGlobalEnables, 0, [this](const IpmiCall&) {
    return IpmiAnswer{kCcOk, {globalEnables_}};
  });
  AddCommand(kNetFnApp, kCmdSetBmcGlobalEnables, 1,
             [this](const IpmiCall& call) { return SetGlobalEnables(call); });
  // No sensor of this board sends event messages, so the buffer is always empty.
  AddCommand(kNetFnApp, kCmdReadEventMessageBuffer, 0, [](const IpmiCall&) {
    return IpmiAnswer{kCcMessageQueueEmpty, {}};
  });
}

IpmiController& BmcController::AddIpmbController(std::unique_ptr<IpmiController> controller) {
  // The reference is taken before the move, because controller is empty afterwards. Assigning into
  // the map destroys any controller already at that address.
  IpmiController& added = *controller;
  ipmb_[controller->Address()] = std::move(controller);
  return added;
}

IpmiController* BmcController::IpmbController(uint8_t address) {
  const auto it = ipmb_.find(address);
  return it == ipmb_.end() ? nullptr : it->second.get();
}

MoxiPoller& BmcController::AttachPoller(std::unique_ptr<MoxiPoller> poller) {
  poller_ = std::move(poller);
  // Each handler is moved out of the poller's list into this controller's command table under the
  // poller's NetFn, so the list keeps only moved-from handlers.
  for (MoxiPoller::Command& entry : poller_->Commands()) {
    AddCommand(MoxiPoller::kNetFn, entry.command, entry.minLength, std::move(entry.handler));
  }
  return *poller_;
}

size_t BmcController::RevealedData(uint8_t netFn, uint8_t command, std::span<const uint8_t> data) const {
  if (netFn != kNetFnApp || command != kCmdSendMessage)
    return IpmiController::RevealedData(netFn, command, data);
  // The bridged request's own data may hold a key: ask its target.
  const size_t header = kFrameStart + kIpmbHeader;
  if (data.size() < header) return SIZE_MAX;
  const auto it = ipmb_.find(data[kFrameStart]);
  // With no controller at the target address, only the channel byte and the IPMB header count.
  if (it == ipmb_.end()) return header;
  // The inner NetFn is the upper six bits of frame byte 1. The command is frame byte 5, after
  // rsSA, NetFn/LUN, checksum, rqSA and rqSeq.
  const uint8_t innerNetFn = static_cast<uint8_t>(data[kFrameStart + 1] >> 2);
  const uint8_t innerCommand = data[kFrameStart + 5];
  const std::span<const uint8_t> inner = data.subspan(header);
  // The closing checksum counts as data: concealed along with it.
  const size_t revealed = it->second->RevealedData(innerNetFn, innerCommand, inner);
  // SIZE_MAX is passed through rather than offset, because header + SIZE_MAX would wrap. Any other
  // count is shifted past the channel byte and the header.
  return revealed == SIZE_MAX ? SIZE_MAX : header + revealed;
}

IpmiAnswer BmcController::SendMessage(const IpmiCall& call) {
  // Only channel 0 in the low four bits is bridged and the upper bits are ignored, so 0x40 passes
  // while 0x01 is refused.
  if ((call.data[kChannelByte] & kChannelNumberMask) != kPrimaryIpmbChannel) return {kCcInvalidField, {}};
  const std::span<const uint8_t> frame = std::span<const uint8_t>(call.data).subspan(kFrameStart);
  IpmiController* target = IpmbController(frame[0]);
  // An address with no registered controller is answered like an unacknowledged IPMB write.
  if (target == nullptr) return {kCcNakOnWrite, {}};

  // A frame with a bad checksum is dropped by its target without an answer.
  if (!IpmbChecksumsHold(frame)) return {kCcOk, {}};
  // ReadIpmbFrame is taken as succeeding once the checksums hold.
  const IpmbFrame request = *ReadIpmbFrame(frame);
  const uint8_t requester = request.header.from;
  const uint8_t seqLun = request.header.seqLun;
  IpmiCall inner{static_cast<uint8_t>(request.header.netFnLun >> 2),
                 static_cast<uint8_t>(request.header.netFnLun & 3), request.header.command,
                 std::vector<uint8_t>(request.body.begin(), request.body.end())};
  const std::optional<IpmiReply> reply = target->Handle(inner);
  // When the target stays silent, Send Message still succeeds, and Get Message then finds nothing
  // for it.
  if (!reply) return {kCcOk, {}};

  std::vector<uint8_t> answer = IpmbAnswer(requester, seqLun, target->Address(), *reply);
  // The target may reshape its own answer. The stray copy below is built from the unshaped reply.
  target->ShapeAnswer(answer);
  if (TakeFault(bridge_.strayAnswers)) {
    Queue(IpmbAnswer(requester, seqLun, bridge_.strayAddress, *reply));
  }
  // Queue order is stray copy, then stale repeat, then the real answer. The stale repeat needs an
  // earlier answer. previousAnswer_ takes the shaped answer even when a full queue then drops it.
  if (!previousAnswer_.empty() && TakeFault(bridge_.staleAnswers)) Queue(previousAnswer_);
  previousAnswer_ = answer;
  Queue(answer);
  return {kCcOk, {}};
}

void BmcController::Queue(std::vector<uint8_t> data) {
  if (queue_.size() >= kReceiveQueueDepth) return;  // a full queue drops what arrives, as hardware does
  data.insert(data.begin(), kPrimaryIpmbChannel);
  // The ready time is fixed when the answer is queued: with answerDelayUs 500, an answer queued at
  // 1000 µs becomes readable at 1500 µs.
  queue_.push_back({Context().clock.NowUs() + bridge_.answerDelayUs, std::move(data)});
}

bool BmcController::Attention() const {
  // Only the front entry is checked, because Get Message reads the queue strictly in order.
  return !queue_.empty() && queue_.front().readyAtUs <= Context().clock.NowUs();
}

std::optional<uint64_t> BmcController::NextAnswerAtUs() const {
  // Empty when there is nothing to wait for: either no answer is queued or the front one is
  // already readable.
  if (queue_.empty() || Attention()) return std::nullopt;
  return queue_.front().readyAtUs;
}

void BmcController::SystemReset() {
  // previousAnswer_ is left in place, so a stale repeat after the reset can still carry an answer
  // from before it.
  queue_.clear();
  globalEnables_ = kDefaultGlobalEnables;
}

IpmiAnswer BmcController::SetGlobalEnables(const IpmiCall& call) {
  if ((call.data[0] & ~kSupportedGlobalEnables) != 0) return {kCcInvalidField, {}};
  globalEnables_ = call.data[0];
  return {kCcOk, {}};
}

IpmiAnswer BmcController::ClearMessageFlags(const IpmiCall& call) {
  // Clearing the receive flag flushes the queue; this BMC raises no other flag.
  if ((call.data[0] & kFlagReceiveMessageAvailable) != 0) queue_.clear();
  return {kCcOk, {}};
}

IpmiAnswer BmcController::GetMessage(const IpmiCall&) {
  // An answer whose ready time has not yet come reads exactly like an empty queue.
  if (queue_.empty() || queue_.front().readyAtUs > Context().clock.NowUs()) return {kCcMessageQueueEmpty, {}};
  // The data is channel byte 0 followed by the IPMB answer without its rqSA, as Queue stored it.
  IpmiAnswer answer{kCcOk, std::move(queue_.front().data)};
  queue_.pop_front();
  return answer;
}

}  // namespace sim
