/*
 * Answers firmware-transfer commands against the controller's FlashStore. Each command counts its
 * request per command, checks the mode, validates its data, consults its injected fault and then
 * acts on the flash. Mode changes are scheduled with a latency on the board clock and applied
 * lazily by Settle, which every mode check runs and which the flash store calls before saving, so
 * the mode kept in the flash file is the one due at that moment. Get Device ID versions come from
 * information blocks found in the flash, searched again only after the controller leaves transfer
 * mode.
 */
#include "fw_controller.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "transport/settings.h"

namespace sim {

namespace {

// Converts the millisecond latencies and restoration time in FirmwareSettings to the board clock's
// microseconds.
constexpr uint64_t kUsPerMs = 1000;
// Matches the size of FirmwareSettings::transferKey; Enter rejects any other length.
constexpr size_t kKeyLength = 5;
constexpr uint8_t kExtendedExit = 0x01;
constexpr uint8_t kRestoreStart = 0xAA;
constexpr uint8_t kRestoreStatus = 0x00;
constexpr uint8_t kPanelLock = 0xF0;
constexpr uint8_t kPanelUnlock = 0x00;
constexpr uint8_t kPlatformCheck[2] = {0x01, 0x00};
constexpr uint8_t kHscSetSegment = 0x38;
constexpr uint8_t kHscWriteData = 0x3C;
// How the flash file keeps the mode.
constexpr const char* kTransferModeName = "transfer";
constexpr const char* kOperationalModeName = "operational";

const char* ModeName(bool transfer) { return transfer ? kTransferModeName : kOperationalModeName; }

// Little-endian: bytes {0x34, 0x12} give 0x1234. The caller must ensure at + 1 lies inside data.
uint16_t Le16(std::span<const uint8_t> data, size_t at) {
  return static_cast<uint16_t>(data[at] | data[at + 1] << 8);
}

// Segment 3, offset 0x0010 gives 0x00030010, the address form FlashStore and FaultTrigger use.
uint32_t Address(uint16_t segment, uint16_t offset) { return uint32_t{segment} << 16 | offset; }

// The layout facts a controller's firmware knows of its own information
// blocks: cookie, lengths the word sum may cover, accepted versions, and where
// the major and minor versions lie.
struct BlockKind {
  std::string_view cookie;
  // Each non-zero length is tried in order as the block's extent; for the platform area the index
  // also selects the expected version byte.
  std::array<size_t, 3> lengths;  // 0: unused
  // True: the version byte must equal {2, 1, 3}[i] for the i-th length; false: it must be 5 or 6.
  bool piaVersionIsLayout;
  size_t majorAt;
  size_t minorAt;
  bool wideVersion;  // 16-bit fields, of which the low byte is reported
};

constexpr BlockKind kBootKind{"*BootInfo*", {92, 0, 0}, false, 60, 62, true};
constexpr BlockKind kOpKind{"*OpCodeInfo*", {72, 0, 0}, false, 40, 42, true};
constexpr BlockKind kPiaKind{"*PltfrmInfArea*", {100, 84, 72}, true, 18, 19, false};

// Sums little-endian 16-bit words modulo 65536; a trailing odd byte is ignored. Bytes {0x01, 0x00,
// 0xFF, 0xFF} give 0x0001 + 0xFFFF = 0x10000, which wraps to 0, so they pass.
bool WordSumZero(std::span<const uint8_t> bytes) {
  uint16_t sum = 0;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) sum = static_cast<uint16_t>(sum + Le16(bytes, i));
  return sum == 0;
}

// The first valid block of `kind` in `segment`; false when there is none.
bool FindBlock(const std::vector<uint8_t>& segment, const BlockKind& kind, uint8_t& major, uint8_t& minor) {
  const auto cookie = kind.cookie;
  // Every byte offset is a candidate, not only aligned ones; the first cookie match whose length
  // passes both the word sum and the version check wins.
  for (size_t at = 0; at + cookie.size() <= segment.size(); ++at) {
    if (std::memcmp(segment.data() + at, cookie.data(), cookie.size()) != 0) continue;
    for (size_t i = 0; i < kind.lengths.size(); ++i) {
      const size_t length = kind.lengths[i];
      if (length == 0 || at + length > segment.size()) continue;
      const std::span<const uint8_t> block(segment.data() + at, length);
      if (!WordSumZero(block)) continue;
      // The version byte lies at offset 16 of the block. A platform area that sums to zero over 84
      // bytes must carry 1 there, over 100 bytes 2.
      const uint8_t version = block[16];
      const bool valid = kind.piaVersionIsLayout ? version == std::array<uint8_t, 3>{2, 1, 3}[i]
                                                 : version == 5 || version == 6;
      if (!valid) continue;
      // For wide kinds these offsets point at the low byte of each 16-bit field.
      major = block[kind.majorAt];
      minor = block[kind.minorAt];
      return true;
    }
  }
  return false;
}

}  // namespace

// Checks run in order: armed with uses left, then the request list, then range overlap. A ranged
// fault never strikes a request without addresses. Overlap example: request [0x10000, 0x1FFFF]
// against fault range [0x18000, 0x18010] strikes. times -1 is never decremented; times 2 strikes
// two matching requests, then none.
bool FaultTrigger::Strikes(uint32_t number, bool addressed, uint32_t firstAddress, uint32_t lastAddress) {
  if (!armed || times == 0) return false;
  if (!requests.empty() && std::find(requests.begin(), requests.end(), number) == requests.end())
    return false;
  if (ranged && (!addressed || lastAddress < first || firstAddress > last)) return false;
  if (times > 0) --times;
  return true;
}

// Walks the used segments in ascending order, reading each whole 64 KiB; for each kind the first
// segment holding a valid block wins and later segments are not searched for it. Segments never
// written are skipped.
FlashVersions FindFlashVersions(const FlashStore& flash) {
  FlashVersions found;
  for (uint16_t segment : flash.UsedSegments()) {
    const std::vector<uint8_t> bytes = flash.Read(Address(segment, 0), FlashStore::kSegmentSize);
    if (!found.boot) found.boot = FindBlock(bytes, kBootKind, found.bootMajor, found.bootMinor);
    if (!found.op) found.op = FindBlock(bytes, kOpKind, found.opMajor, found.opMinor);
    if (!found.pia) found.pia = FindBlock(bytes, kPiaKind, found.piaMajor, found.piaMinor);
  }
  return found;
}

FirmwareTransfer::FirmwareTransfer(BoardContext& context, uint16_t lastSegment)
    : context_(context), flash_(context.power, lastSegment) {
  // The keys the program is configured with, as the board's firmware was
  // built with them; malformed values keep the defaults (the program then
  // refuses to run anyway).
  ProtocolSettings keys;
  ReadProtocolSettings(keys);
  settings_.transferKey = keys.transferKey;
  settings_.confirmation = keys.confirmation;
  // SetPowerOnMode also sets the saved mode, so starting in operational mode does not by itself
  // make the flash file dirty.
  flash_.SetPowerOnMode(ModeName(transfer_));
  // A mode change falls due on the clock but happens when someone looks: the
  // file must keep the mode as it is at the moment it is written.
  flash_.SetOwnerSettle([this] { Settle(); });
}

std::span<const FirmwareTransfer::Row> FirmwareTransfer::Rows() {
  // In the BMC form Dispatch answers kCcRequestTooShort below minLength before a function runs, so
  // WriteData always has an offset and at least one byte and ReadData an offset and a count.
  // Concealed rows (Enter, RestoreNvConfig) keep the key and confirmation out of the request
  // trace.
  static constexpr Row kRows[] = {
      {kNetFnFirmware, kCmdEnterTransfer, kKeyLength, true, &FirmwareTransfer::Enter},
      {kNetFnFirmware, kCmdWriteData, 3, false, &FirmwareTransfer::WriteData},
      {kNetFnFirmware, kCmdReadData, 3, false, &FirmwareTransfer::ReadData},
      {kNetFnFirmware, kCmdRangeChecksum, 4, false, &FirmwareTransfer::RangeChecksum},
      {kNetFnFirmware, kCmdExitTransfer, 0, false, &FirmwareTransfer::Exit},
      {kNetFnFirmware, kCmdSetSegment, 2, false, &FirmwareTransfer::SetSegment},
      {kNetFnOem, kCmdCheckPlatform, 2, false, &FirmwareTransfer::CheckPlatform},
      {kNetFnOem, kCmdRestoreNvConfig, 4, true, &FirmwareTransfer::RestoreNvConfig},
      {kNetFnOem, kCmdLockFrontPanel, 1, false, &FirmwareTransfer::LockFrontPanel},
  };
  return kRows;
}

void FirmwareTransfer::Settle() {
  // Nothing fires on its own: a switch due at 6,000,000 µs is still pending when looked at at
  // 5,999,999 µs and applies at the first look from 6,000,000 µs on.
  if (!switchPending_ || context_.clock.NowUs() < switchAtUs_) return;
  switchPending_ = false;
  transfer_ = switchToTransfer_;
  flash_.SetMode(ModeName(transfer_));
  // Runs only when a scheduled switch lands; SetTransferMode and TakeModeFromFlash leave the
  // segment register as it is.
  if (settings_.segmentResetOnModeChange) segment_ = 0;
  // Leaving transfer mode restarts the operational code: what it reports
  // afterwards is what the flash now holds.
  if (!transfer_) versionsStale_ = true;
  context_.Trace(std::string("flash controller now in ") + (transfer_ ? "transfer" : "operational") +
                 " mode");
}

void FirmwareTransfer::Schedule(bool toTransfer, uint64_t latencyMs) {
  switchPending_ = true;
  switchToTransfer_ = toTransfer;
  switchAtUs_ = context_.clock.NowUs() + latencyMs * kUsPerMs;
  // Settling at once makes a zero latency switch immediately, since now is then not before the due
  // time.
  Settle();
}

void FirmwareTransfer::SetTransferMode(bool transfer) {
  // Cancels any scheduled switch and, through SetPowerOnMode, marks this mode as the saved one;
  // the cached versions are left as they are.
  switchPending_ = false;
  transfer_ = transfer;
  flash_.SetPowerOnMode(ModeName(transfer));
}

bool FirmwareTransfer::TakeModeFromFlash(std::string& error) {
  const std::string& kept = flash_.Mode();
  if (kept != kTransferModeName && kept != kOperationalModeName) {
    error = "\"" + flash_.FilePath() + "\": unknown mode \"" + kept + "\"";
    return false;
  }
  // A switch still pending when the flash file is read is dropped: the kept mode replaces it.
  switchPending_ = false;
  transfer_ = kept == kTransferModeName;
  return true;
}

bool FirmwareTransfer::InTransferMode() {
  Settle();
  return transfer_;
}

// Versions are found lazily and cached until leaving transfer mode marks them stale. Masking with
// 0x7F leaves bit 7 of the encoded major byte to the mode bit; e.g. a stored major of 0x83 reports
// 3. Only auxRevision bytes are set here; whether they are sent depends on auxRevisionPresent.
void FirmwareTransfer::Present(DeviceIdentity& identity) {
  identity.transferMode = InTransferMode();
  if (!settings_.versionsFromFlash) return;
  if (versionsStale_) {
    versions_ = FindFlashVersions(flash_);
    versionsStale_ = false;
  }
  if (transfer_) {
    // The boot code is running: it reports its own version.
    if (versions_.boot) {
      identity.firmwareMajor = versions_.bootMajor & 0x7F;
      identity.firmwareMinor = versions_.bootMinor;
    }
    return;
  }
  if (versions_.op) {
    identity.firmwareMajor = versions_.opMajor & 0x7F;
    identity.firmwareMinor = versions_.opMinor;
  }
  if (versions_.boot) {
    identity.auxRevision[0] = versions_.bootMajor;
    identity.auxRevision[1] = versions_.bootMinor;
  }
  if (versions_.pia) {
    identity.auxRevision[2] = versions_.piaMajor;
    identity.auxRevision[3] = versions_.piaMinor;
  }
}

IpmiAnswer FirmwareTransfer::Enter(std::span<const uint8_t> data) {
  // Counting comes first, so rejected requests still advance the request numbers faults match
  // against.
  const uint32_t number = Count(Command::Enter);
  if (data.size() != kKeyLength || !std::equal(data.begin(), data.end(), settings_.transferKey.begin()))
    return {kCcInvalidField, {}};
  const bool inTransfer = InTransferMode();
  // While it restarts into its operational code it takes no new mode request.
  if (switchPending_ && !switchToTransfer_) return {kCcNodeBusy, {}};
  // A repeated enter while already in transfer mode or on the way there answers OK without
  // rescheduling, so the due time is not pushed back.
  if (inTransfer || switchPending_) return {kCcOk, {}};
  // A struck neverEnter answers OK but schedules nothing: the mode stays operational.
  if (faults_.neverEnter.Strikes(number, false, 0, 0)) return {kCcOk, {}};
  Schedule(true, settings_.enterLatencyMs);
  return {kCcOk, {}};
}

IpmiAnswer FirmwareTransfer::Exit(std::span<const uint8_t> data) {
  const uint32_t number = Count(Command::Exit);
  // Only empty data or the single byte kExtendedExit is accepted; the extended form's answer
  // announces exitWaitS, but not on a busy answer.
  const bool extended = !data.empty() && data[0] == kExtendedExit;
  if ((!data.empty() && !extended) || data.size() > 1) return {kCcInvalidField, {}};
  IpmiAnswer answer{kCcOk, {}};
  if (extended) answer.data = {0x00, settings_.exitWaitS};
  const bool inTransfer = InTransferMode();
  if (switchPending_ && switchToTransfer_) return {kCcNodeBusy, {}};  // still starting its boot code
  // Exiting while already operational, or while an exit is pending, answers without rescheduling.
  if (!inTransfer || switchPending_) return answer;
  if (!faults_.neverLeave.Strikes(number, false, 0, 0)) Schedule(false, settings_.exitLatencyMs);
  return answer;
}

IpmiAnswer FirmwareTransfer::SetSegment(std::span<const uint8_t> data) {
  const uint32_t number = Count(Command::SetSegment);
  const uint16_t segment = Le16(data, 0);
  // This fault is checked before the mode and length checks and covers the whole requested
  // segment, 0xSSSS0000 through 0xSSSSFFFF.
  if (faults_.refuseSetSegment.Strikes(number, true, Address(segment, 0), Address(segment, 0xFFFF)))
    return {faults_.refuseSetSegment.code, {}};
  // The running code that answers reads selects the segment they read too.
  if (!InTransferMode() && !settings_.operationalReads) return {kCcNotInPresentState, {}};
  if (data.size() != 2) return {kCcInvalidField, {}};
  // With LastSegment 15, segment 16 answers 0xC9 and the register keeps its value.
  if (segment > flash_.LastSegment()) return {kCcParameterOutOfRange, {}};
  segment_ = segment;
  return {kCcOk, {}};
}

uint32_t FirmwareTransfer::NextLieRandom() {
  // xorshift32: the same seed corrupts the same byte and bit in every run.
  if (lieState_ == 0) lieState_ = faults_.writeLieSeed == 0 ? 1 : faults_.writeLieSeed;
  lieState_ ^= lieState_ << 13;
  lieState_ ^= lieState_ >> 17;
  lieState_ ^= lieState_ << 5;
  return lieState_;
}

IpmiAnswer FirmwareTransfer::WriteData(std::span<const uint8_t> data) {
  const uint32_t number = Count(Command::Write);
  if (!InTransferMode()) return {kCcNotInPresentState, {}};
  const uint16_t offset = Le16(data, 0);
  std::vector<uint8_t> bytes(data.begin() + 2, data.end());
  const uint32_t first = Address(segment_, offset);
  // A write cannot run over the end of the selected segment.
  if (offset + bytes.size() > FlashStore::kSegmentSize ||
      !flash_.Contains(first, static_cast<uint32_t>(bytes.size())))
    return {kCcParameterOutOfRange, {}};
  const uint32_t last = first + static_cast<uint32_t>(bytes.size()) - 1;
  // A refusal is checked before the lie, and the two match request numbers and ranges
  // independently.
  if (faults_.refuseWrite.Strikes(number, true, first, last)) return {faults_.refuseWrite.code, {}};
  if (faults_.writeLie.Strikes(number, true, first, last)) {
    if (faults_.writeLieKind == WriteLie::Drop) {
      context_.Trace("flash write at " + std::to_string(first) + " acknowledged and dropped");
      return {kCcOk, {}};
    }
    const uint32_t random = NextLieRandom();
    // The byte index is random % size and the bit is ((random >> 8) % 8), since % binds tighter
    // than <<; the minimum length guarantees at least one byte, so the modulo has a non-zero
    // divisor.
    bytes[random % bytes.size()] ^= static_cast<uint8_t>(1u << (random >> 8) % 8);
    context_.Trace("flash write at " + std::to_string(first) + " acknowledged and corrupted");
  }
  flash_.Write(first, bytes);
  return {kCcOk, {}};
}

IpmiAnswer FirmwareTransfer::ReadData(std::span<const uint8_t> data) {
  const uint32_t number = Count(Command::Read);
  if (!InTransferMode() && !settings_.operationalReads) return {kCcNotInPresentState, {}};
  const uint16_t offset = Le16(data, 0);
  // A count of 0 reads nothing but still answers OK with the echoed offset; 65 with maxReadCount
  // 64 answers 0xCA.
  const uint32_t count = data[2];
  if (count > settings_.maxReadCount) return {kCcCannotReturnCount, {}};
  const uint32_t first = Address(segment_, offset);
  const uint32_t last = first + (count == 0 ? 0 : count - 1);
  if (offset + count > FlashStore::kSegmentSize || !flash_.Contains(first, count) ||
      faults_.readOutOfRange.Strikes(number, true, first, last)) {
    return {kCcParameterOutOfRange, {}};
  }
  uint32_t carried = count;
  // A short read answers OK carrying min(count, bytes) flash bytes, e.g. 10 of 32.
  if (faults_.shortRead.Strikes(number, true, first, last))
    carried = std::min(count, faults_.shortRead.bytes);
  // The answer echoes the two offset bytes before the flash bytes.
  IpmiAnswer answer{kCcOk, {data[0], data[1]}};
  const std::vector<uint8_t> bytes = flash_.Read(first, carried);
  answer.data.insert(answer.data.end(), bytes.begin(), bytes.end());
  return answer;
}

// Unlike ReadData, this works only in transfer mode.
IpmiAnswer FirmwareTransfer::RangeChecksum(std::span<const uint8_t> data) {
  const uint32_t number = Count(Command::Checksum);
  if (!InTransferMode()) return {kCcNotInPresentState, {}};
  const uint16_t start = Le16(data, 0);
  const uint16_t end = Le16(data, 2);
  if (start > end) return {kCcInvalidField, {}};
  const uint32_t first = Address(segment_, start);
  const uint32_t last = Address(segment_, end);
  if (!flash_.Contains(first, last - first + 1)) return {kCcParameterOutOfRange, {}};
  uint16_t sum = 0;
  // A byte sum modulo 65536 over both ends inclusive; erased bytes count as 0xFF, so 16
  // never-written bytes sum to 0x0FF0, answered as 0x0F, 0xF0 after the echoed start offset.
  for (uint32_t a = first; a <= last; ++a) sum = static_cast<uint16_t>(sum + flash_.At(a));
  if (faults_.wrongChecksum.Strikes(number, true, first, last)) ++sum;
  return {kCcOk, {data[0], data[1], static_cast<uint8_t>(sum >> 8), static_cast<uint8_t>(sum)}};
}

IpmiAnswer FirmwareTransfer::CheckPlatform(std::span<const uint8_t> data) {
  Count(Command::CheckPlatform);
  if (data.size() != 2 || !std::equal(data.begin(), data.end(), std::begin(kPlatformCheck)))
    return {kCcInvalidField, {}};
  return {kCcOk, {static_cast<uint8_t>(settings_.platformChanged ? 1 : 0)}};
}

IpmiAnswer FirmwareTransfer::RestoreNvConfig(std::span<const uint8_t> data) {
  const uint32_t number = Count(Command::Restore);
  if (data.size() != 4 || !std::equal(data.begin(), data.begin() + 3, settings_.confirmation.begin()))
    return {kCcInvalidField, {}};
  const uint64_t now = context_.clock.NowUs();
  // A start while a restoration runs neither restarts its timer nor counts it again.
  if (data[3] == kRestoreStart) {
    if (!restoring_) {
      restoring_ = true;
      ++restorations_;
      restoreStuck_ = faults_.restoreNeverCompletes.Strikes(number, false, 0, 0);
      restoreDoneAtUs_ = now + settings_.restoreMs * kUsPerMs;
    }
  } else if (data[3] != kRestoreStatus) {
    return {kCcInvalidField, {}};
  }
  // Without a restoration started there is nothing to report but "done".
  const bool done = !restoring_ || (!restoreStuck_ && now >= restoreDoneAtUs_);
  if (done) restoring_ = false;
  return {kCcOk, {static_cast<uint8_t>(done ? 1 : 0)}};
}

IpmiAnswer FirmwareTransfer::LockFrontPanel(std::span<const uint8_t> data) {
  const uint32_t number = Count(Command::Lock);
  if (data.size() != 1 || (data[0] != kPanelLock && data[0] != kPanelUnlock)) return {kCcInvalidField, {}};
  if (faults_.lockFails.Strikes(number, false, 0, 0)) return {faults_.lockFails.code, {}};
  // Any other byte was refused above, so the flag is set only by exactly kPanelLock or
  // kPanelUnlock.
  locked_ = data[0] == kPanelLock;
  return {kCcOk, {}};
}

bool FirmwareTransfer::Hangs(uint8_t hscCommand, std::span<const uint8_t> data) {
  Command command;
  FaultTrigger* fault;
  if (hscCommand == kHscSetSegment) {
    command = Command::SetSegment;
    fault = &faults_.hangSetSegment;
  } else if (hscCommand == kHscWriteData) {
    command = Command::Write;
    fault = &faults_.hangWriteData;
  } else {
    return false;
  }
  // Shorter data carries no value to place, so it never hangs.
  if (data.size() < 2) return false;
  const uint16_t value = Le16(data, 0);
  const uint32_t first = command == Command::SetSegment ? Address(value, 0) : Address(segment_, value);
  const uint32_t last = command == Command::SetSegment
                            ? Address(value, 0xFFFF)
                            : first + static_cast<uint32_t>(std::max<size_t>(data.size(), 3) - 3);
  // The request is only inspected here, so its number is the next one; it is counted only when it
  // hangs, otherwise the command it runs counts it.
  const uint32_t number = Requests(command) + 1;
  if (!fault->Strikes(number, true, first, last)) return false;
  Count(command);  // the hung request still counts as one
  return true;
}

void FirmwareTransfer::Reset() {
  // Only the segment register is cleared: the mode, any pending switch, request counts and fault
  // state stay.
  segment_ = 0;
  context_.Trace("flash controller reset");
}

}  // namespace sim
