/*
 * Holds a controller's IPMI command table, searched linearly, with Get Device ID always present
 * and the firmware-transfer rows added on first AttachFirmware. Handle keeps the latest requests,
 * applies controller-level faults (no answer, busy answer, wrong command number), dispatches,
 * builds the reply with the response NetFn and traces both sides, hiding the request data of
 * concealed commands.
 */
#include "ipmi_controller.h"

#include "fw_controller.h"

namespace sim {

namespace {

// Beyond this many, the oldest recorded request is dropped.
constexpr size_t kRecentRequests = 64;

}  // namespace

// -1 strikes every time, a positive count strikes that many times and 0 never: a counter of 2
// gives true, true, then false.
bool TakeFault(int& counter) {
  if (counter == 0) return false;
  if (counter > 0) --counter;
  return true;
}

std::vector<uint8_t> IpmiReply::Encode() const {
  std::vector<uint8_t> bytes;
  bytes.reserve(3 + data.size());
  // NetFn 0x07 with LUN 0 encodes as 0x1C.
  bytes.push_back(static_cast<uint8_t>((netFn << 2) | (lun & 3)));
  bytes.push_back(command);
  bytes.push_back(completionCode);
  bytes.insert(bytes.end(), data.begin(), data.end());
  return bytes;
}

std::vector<uint8_t> DeviceIdentity::Encode() const {
  std::vector<uint8_t> bytes{deviceId,
                             deviceRevision,
                             static_cast<uint8_t>((transferMode ? 0x80 : 0x00) | (firmwareMajor & 0x7F)),
                             firmwareMinor,
                             ipmiVersion,
                             additionalSupport,
                             static_cast<uint8_t>(manufacturerId),
                             static_cast<uint8_t>(manufacturerId >> 8),
                             static_cast<uint8_t>(manufacturerId >> 16),
                             static_cast<uint8_t>(productId),
                             static_cast<uint8_t>(productId >> 8)};
  if (auxRevisionPresent) bytes.insert(bytes.end(), auxRevision.begin(), auxRevision.end());
  return bytes;
}

IpmiController::IpmiController(BoardContext& context, uint8_t address)
    : context_(context), address_(address) {
  AddCommand(kNetFnApp, kCmdGetDeviceId, 0, [this](const IpmiCall&) {
    // Works on a copy, so what Present sets never changes the stored identity.
    DeviceIdentity shown = identity_;
    if (firmware_ != nullptr) firmware_->Present(shown);
    return IpmiAnswer{kCcOk, shown.Encode()};
  });
}

IpmiController::~IpmiController() = default;

// Only the first call creates the engine and registers its rows; later calls ignore lastSegment
// and return the same engine.
FirmwareTransfer& IpmiController::AttachFirmware(uint16_t lastSegment) {
  if (firmware_ == nullptr) {
    firmware_ = std::make_unique<FirmwareTransfer>(context_, lastSegment);
    for (const FirmwareTransfer::Row& row : FirmwareTransfer::Rows()) {
      AddCommand(
          row.netFn, row.command, row.minLength,
          [this, run = row.run](const IpmiCall& call) { return (firmware_.get()->*run)(call.data); },
          row.concealed);
    }
  }
  return *firmware_;
}

void IpmiController::AddCommand(uint8_t netFn, uint8_t command, size_t minLength, Handler handler,
                                bool concealRequest) {
  commands_.push_back({netFn, command, minLength, std::move(handler), concealRequest});
}

const IpmiController::CommandEntry* IpmiController::Find(uint8_t netFn, uint8_t command) const {
  for (const CommandEntry& entry : commands_) {
    // The first matching entry wins, so a command added earlier shadows a later one with the same
    // NetFn and number.
    if (entry.netFn == netFn && entry.command == command) return &entry;
  }
  return nullptr;
}

size_t IpmiController::RevealedData(uint8_t netFn, uint8_t command, std::span<const uint8_t>) const {
  const CommandEntry* entry = Find(netFn, command);
  // 0 hides every request byte of unknown or concealed commands; SIZE_MAX shows them all.
  return entry == nullptr || entry->concealRequest ? 0 : SIZE_MAX;
}

IpmiAnswer IpmiController::Dispatch(const IpmiCall& call) {
  const CommandEntry* entry = Find(call.netFn, call.command);
  if (entry == nullptr) return {kCcInvalidCommand, {}};
  if (call.data.size() < entry->minLength) return {kCcRequestTooShort, {}};
  return entry->handler(call);
}

std::optional<IpmiReply> IpmiController::Handle(const IpmiCall& call) {
  ++requestCount_;
  recent_.push_back(call);
  if (recent_.size() > kRecentRequests) recent_.pop_front();
  TraceRequest(call);

  std::optional<IpmiReply> reply;
  if (!TakeFault(faults_.silentRequests)) {
    // A silent request gets no reply at all; a busy answer replaces dispatch, so the handler does
    // not run and the firmware engine's request counts do not advance. NetFn | 1 turns request
    // 0x06 into response 0x07.
    const IpmiAnswer answer = TakeFault(faults_.busyAnswers) ? IpmiAnswer{kCcNodeBusy, {}} : Dispatch(call);
    reply = IpmiReply{static_cast<uint8_t>(call.netFn | 1), call.lun, call.command, answer.completionCode,
                      answer.data};
    if (TakeFault(faults_.wrongCommandAnswers)) reply->command = static_cast<uint8_t>(call.command + 1);
  }
  TraceReply(reply);
  return reply;
}

void IpmiController::ShapeAnswer(std::vector<uint8_t>& encoded) const {
  // A non-negative answerLength truncates the encoded answer or pads it with zeros to exactly that
  // many bytes.
  if (faults_.answerLength >= 0) encoded.resize(static_cast<size_t>(faults_.answerLength), 0x00);
}

void IpmiController::TraceRequest(const IpmiCall& call) {
  if (!context_.trace.Active()) return;
  context_.Trace("ipmi " + SimTrace::Hex2(address_) + " <- netFn " + SimTrace::Hex2(call.netFn) + " lun " +
                 std::to_string(call.lun) + " cmd " + SimTrace::Hex2(call.command) + " data " +
                 SimTrace::Bytes(call.data, RevealedData(call.netFn, call.command, call.data)));
}

void IpmiController::TraceReply(const std::optional<IpmiReply>& reply) {
  if (!context_.trace.Active()) return;
  if (!reply) {
    context_.Trace("ipmi " + SimTrace::Hex2(address_) + " -> (no answer)");
    return;
  }
  context_.Trace("ipmi " + SimTrace::Hex2(address_) + " -> netFn " + SimTrace::Hex2(reply->netFn) + " lun " +
                 std::to_string(reply->lun) + " cmd " + SimTrace::Hex2(reply->command) + " cc " +
                 SimTrace::Hex2(reply->completionCode) + " data " + SimTrace::Bytes(reply->data, SIZE_MAX));
}

}  // namespace sim
