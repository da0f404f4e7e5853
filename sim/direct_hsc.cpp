/*
 * Simulates the HSC's request and fetch cycle. A block write keeps one pending request, stamped
 * with a ready time from the board clock. A fetch then answers busy, runs the request through the
 * command table against the firmware transfer, or reports nothing pending. The same table decides
 * which writes are accepted and how much of a request the trace may show. A reset drops the
 * pending request, the hang and any stale results, and resets the firmware transfer.
 */
#include "direct_hsc.h"

#include <algorithm>

namespace sim {

namespace {

constexpr uint64_t kUsPerMs = 1000;
constexpr uint8_t kSetSegment = 0x38;
constexpr uint8_t kExit = 0x39;
constexpr uint8_t kRangeChecksum = 0x3A;
constexpr uint8_t kReadData = 0x3B;
constexpr uint8_t kWriteData = 0x3C;
constexpr uint8_t kEnter = 0x3D;
constexpr uint8_t kGetDeviceId = 0x3F;
constexpr uint8_t kNoCommand = 0x00;
constexpr uint8_t kStaleSequence = 0xA5;

// minLength counts data bytes after the sequence byte; a null run means the mode and version
// answer that Run builds itself.
struct HscRow {
  uint8_t command;
  size_t minLength;
  bool concealed;  // the transfer key
  IpmiAnswer (FirmwareTransfer::*run)(std::span<const uint8_t>);
};

constexpr HscRow kRows[] = {
    {kSetSegment, 2, false, &FirmwareTransfer::SetSegment},
    {kExit, 0, false, &FirmwareTransfer::Exit},
    {kRangeChecksum, 4, false, &FirmwareTransfer::RangeChecksum},
    {kReadData, 3, false, &FirmwareTransfer::ReadData},
    {kWriteData, 3, false, &FirmwareTransfer::WriteData},
    {kEnter, 5, true, &FirmwareTransfer::Enter},
    {kGetDeviceId, 0, false, nullptr},
};

// Linear search; nullptr for an unknown command, which AcceptsCommand turns into a refused write.
const HscRow* FindRow(uint8_t command) {
  for (const HscRow& row : kRows) {
    if (row.command == command) return &row;
  }
  return nullptr;
}

}  // namespace

DirectHsc::DirectHsc(BoardContext& context, uint8_t address)
    : SmbusSlave(address), context_(context), firmware_(context, FlashStore::kMaxSegments - 1) {
  // An answer block must fit the 64-byte frames of the protocol with room to
  // spare: [command][cc][sequence][offset low][offset high][bytes].
  firmware_.Settings().maxReadCount = kMaxReadCount;
}

bool DirectHsc::AcceptsCommand(uint8_t command, bool read) const {
  return read ? command == kFetch || command == kReset : FindRow(command) != nullptr;
}

// An unknown command gets 1 too, so its trace shows the sequence byte only and no data.
size_t DirectHsc::RevealedBlock(uint8_t command, std::span<const uint8_t>) const {
  const HscRow* row = FindRow(command);
  // The sequence byte is shown; a key after it is not.
  return row == nullptr || row->concealed ? 1 : SIZE_MAX;
}

void DirectHsc::Trace(const std::string& text) {
  if (context_.trace.Active()) context_.Trace("hsc " + SimTrace::Hex2(Address()) + " " + text);
}

void DirectHsc::BlockWrite(uint8_t, uint8_t command, std::span<const uint8_t> block) {
  if (block.empty()) return;  // no sequence byte: not a request
  Request request{command, block[0], std::vector<uint8_t>(block.begin() + 1, block.end()), false, 0};
  Trace("<- cmd " + SimTrace::Hex2(command) + " seq " + SimTrace::Hex2(request.sequence) + " data " +
        SimTrace::Bytes(request.data, RevealedBlock(command, block) - 1));
  // A new request replaces one still being worked on.
  request.hung = firmware_.Hangs(command, request.data);
  // With the default timing a checksum is ready 200 ms (200000 us) after the write, any other
  // command after 20 ms.
  const uint64_t busyMs = command == kRangeChecksum ? timing_.checksumBusyMs : timing_.busyMs;
  request.readyAtUs = context_.clock.NowUs() + busyMs * kUsPerMs;
  if (request.hung) Trace("hangs until reset");
  pending_ = std::move(request);
}

IpmiAnswer DirectHsc::Run(const Request& request) {
  const HscRow* row = FindRow(request.command);
  // Short data is refused before the handler sees it: Enter with 4 data bytes gets
  // request-too-short.
  if (request.data.size() < row->minLength) return {kCcRequestTooShort, {}};
  if (row->run != nullptr) return (firmware_.*row->run)(request.data);
  // A copy, so that Present changes only what this answer shows and never the stored identity.
  DeviceIdentity shown = identity_;
  firmware_.Present(shown);
  return {kCcOk, shown.Encode()};
}

std::vector<uint8_t> DirectHsc::Fetch() {
  // The first fetch takes the power-on settings, so timing set after construction still applies.
  if (staleLeft_ < 0) {
    staleLeft_ = timing_.staleResults;
    hung_ = timing_.hungAtStart;
  }
  if (hung_) return {kNoCommand, kCcNodeBusy, kNoCommand};
  // Stale results come ahead of any pending request, one per fetch, until they run out.
  if (staleLeft_ > 0) {
    --staleLeft_;
    return {kGetDeviceId, kCcOk, kStaleSequence};
  }
  if (!pending_) return {kNoCommand, kNothingPending, kNoCommand};
  const Request& request = *pending_;
  // A hung request answers busy whatever the clock says; only a reset clears it.
  if (request.hung || context_.clock.NowUs() < request.readyAtUs) {
    return {request.command, kCcNodeBusy, request.sequence};
  }
  const IpmiAnswer answer = Run(request);
  std::vector<uint8_t> block{request.command, answer.completionCode, request.sequence};
  block.insert(block.end(), answer.data.begin(), answer.data.end());
  Trace("-> cmd " + SimTrace::Hex2(request.command) + " cc " + SimTrace::Hex2(answer.completionCode) +
        " seq " + SimTrace::Hex2(request.sequence) + " data " + SimTrace::Bytes(answer.data, SIZE_MAX));
  // The result is given once; the next fetch reports nothing pending.
  pending_.reset();
  return block;
}

std::vector<uint8_t> DirectHsc::BlockRead(uint8_t command) {
  if (command == kFetch) return Fetch();
  // Reset: whatever was pending or stuck is gone; the controller starts again
  // with nothing pending, still in the mode it was in.
  ++resets_;
  pending_.reset();
  hung_ = false;
  staleLeft_ = 0;
  firmware_.Reset();
  Trace("reset");
  return {kReset, kCcOk};
}

// Plain I2C reads get `count` bytes of 0xFF, whatever the command.
std::vector<uint8_t> DirectHsc::I2cRead(uint8_t, uint8_t, size_t count) {
  return std::vector<uint8_t>(count, 0xFF);
}

}  // namespace sim
