/*
 * Keeps the poller's status as a timeline: phases_ holds entries starting at a microsecond, each
 * with the state, result and versions shown from then, and calls append entries rather than change
 * one in place. StartUpdate resets the received image, WriteBlock fills it and adds to a running
 * checksum, and FinishUpdate judges it, programs the flash when good and schedules the end state
 * completionMs later. State and QueryStatus read the timeline at the clock's time.
 */
#include "moxi_poller.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace sim {

namespace {

constexpr uint8_t kCcNotInPresentState = 0xD5;
constexpr uint64_t kUsPerMs = 1000;
constexpr size_t kWriteHeader = 4;  // offset, byte count
constexpr uint8_t kErased = 0xFF;

// The regions an image of each size leaves out of the stream, [low, high):
// rows for 4, 8, 16 and 32 KiB up to twice that.
struct Hole {
  uint16_t low;
  uint16_t high;
};
constexpr Hole kRow8k[] = {{0x0000, 0x0080}, {0x1780, 0x1FC0}};
constexpr Hole kRow32k[] = {{0x0000, 0x0080}, {0x7800, 0x7FC0}};
constexpr uint16_t kHoleWord = 0x3030;

// Picks holes by size in 4 KiB units: bit_width of size >> 12 is 2 for 0x2000 to 0x3FFF and 4 for
// 0x8000 to 0xFFFF; any other size, 0x4000 for one, leaves nothing out.
std::span<const Hole> HolesFor(uint32_t size) {
  switch (std::bit_width(size >> 12)) {
    case 2:
      return kRow8k;
    case 4:
      return kRow32k;
    default:
      return {};
  }
}

bool InHole(std::span<const Hole> holes, size_t at) {
  return std::any_of(holes.begin(), holes.end(), [&](const Hole& h) { return at >= h.low && at < h.high; });
}

uint16_t Word(const std::vector<uint8_t>& data, size_t at) {
  return static_cast<uint16_t>(data[at] | (data[at + 1] << 8));
}

// The information record: 51 bytes from the cookie, valid when the low byte of
// the sum of its first 25 little-endian words is zero; version at 16, the
// versions at 21 and 22.
constexpr char kCookie[] = "*MOXICodeInfo*";
constexpr size_t kCookieLength = sizeof kCookie - 1;
constexpr size_t kRecordLength = 51;
constexpr size_t kRecordWords = 25;
constexpr size_t kRecordVersion = 16;
constexpr size_t kRecordFwVersion = 21;
constexpr size_t kRecordBootLoaderVersion = 22;
constexpr uint8_t kOldestRecordVersion = 2;

}  // namespace

// Takes the first cookie whose record fits within size and passes the check; summing each word's
// low byte suffices, since high bytes never reach the sum's low byte. A valid record older than
// version 2 ends the search with false; on false the outputs stay unchanged.
bool FindMoxiInfo(const std::vector<uint8_t>& image, size_t size, uint8_t& fwVersion,
                  uint8_t& bootLoaderVersion) {
  size = std::min(size, image.size());
  for (size_t at = 0; at + kRecordLength <= size; ++at) {
    if (std::memcmp(image.data() + at, kCookie, kCookieLength) != 0) continue;
    uint8_t sum = 0;
    for (size_t word = 0; word < kRecordWords; ++word) sum = static_cast<uint8_t>(sum + image[at + 2 * word]);
    if (sum != 0) continue;
    if (image[at + kRecordVersion] < kOldestRecordVersion) return false;
    fwVersion = image[at + kRecordFwVersion];
    bootLoaderVersion = image[at + kRecordBootLoaderVersion];
    return true;
  }
  return false;
}

// The first phase starts at 0 in the settled state; not possible overrides it for good, and a
// nonzero busyMs makes it starting, settling busyMs later or never when negative. With busyMs 2000
// the timeline reads starting from 0 and idle from 2,000,000 µs.
MoxiPoller::MoxiPoller(BoardContext& context, Settings settings)
    : context_(context), settings_(std::move(settings)), bytes_(flash_.EndAddress()) {
  const uint8_t result = settings_.firmwareInfo ? kResultGood : kResultNoFirmwareInfo;
  const uint8_t settled = settings_.startsFinished ? kStateFinished : kStateIdle;
  phases_.push_back({0, settled, result, settings_.fwVersion, settings_.bootLoaderVersion});
  if (!settings_.updatePossible) {
    phases_.back().state = kStateNotPossible;
  } else if (settings_.busyMs != 0) {
    phases_.back().state = kStateStarting;
    if (settings_.busyMs > 0) Enter(static_cast<uint64_t>(settings_.busyMs) * kUsPerMs, settled, result);
  }
}

// The minimum lengths cover the bytes each handler reads: StartUpdate the size at bytes 4 and 5,
// WriteBlock and FinishUpdate two words at bytes 0 to 3.
std::vector<MoxiPoller::Command> MoxiPoller::Commands() {
  return {
      {kStartUpdate, kStartUpdateLength, [this](const IpmiCall& call) { return StartUpdate(call); }},
      {kWriteBlock, kWriteHeader, [this](const IpmiCall& call) { return WriteBlock(call); }},
      {kFinishUpdate, 4, [this](const IpmiCall& call) { return FinishUpdate(call); }},
      {kQueryStatus, 0, [this](const IpmiCall& call) { return QueryStatus(call); }},
  };
}

// The last phase in the vector whose start has come, so a later entry wins; the first starts at 0
// and always matches.
const MoxiPoller::Phase& MoxiPoller::PhaseAt(uint64_t us) const {
  const Phase* found = &phases_.front();
  for (const Phase& phase : phases_) {
    if (phase.fromUs <= us) found = &phase;
  }
  return *found;
}

uint8_t MoxiPoller::State() const { return PhaseAt(context_.clock.NowUs()).state; }
uint8_t MoxiPoller::FwVersion() const { return PhaseAt(context_.clock.NowUs()).fwVersion; }
uint8_t MoxiPoller::BootLoaderVersion() const { return PhaseAt(context_.clock.NowUs()).bootLoaderVersion; }

void MoxiPoller::Enter(uint64_t fromUs, uint8_t state, uint8_t result) {
  // Copies the last phase so its versions carry over.
  Phase next = phases_.back();
  next.fromUs = fromUs;
  next.state = state;
  next.result = result;
  phases_.push_back(next);
}

const std::vector<uint8_t>& MoxiPoller::Flash() const {
  flash_.Read(0, bytes_);
  return bytes_;
}

void MoxiPoller::TakeVersionsFromFlash() {
  // The versions go into the first phase only when a record is found, then into every phase, so
  // later phases report them too.
  Phase& first = phases_.front();
  FindMoxiInfo(Flash(), bytes_.size(), first.fwVersion, first.bootLoaderVersion);
  for (Phase& phase : phases_) {
    phase.fwVersion = first.fwVersion;
    phase.bootLoaderVersion = first.bootLoaderVersion;
  }
}

IpmiAnswer MoxiPoller::StartUpdate(const IpmiCall& call) {
  const uint8_t state = State();
  // A transfer starts only from a settled state and when idByte has the accepts-update bit.
  const bool settled = state == kStateIdle || state == kStateFinished || state == kStateFailed;
  if (!settled || (settings_.idByte & kAcceptsUpdate) == 0) return {kCcNotInPresentState, {}};
  const uint16_t size = Word(call.data, 4);
  if (size == 0 || size > settings_.maxImageSize) return {kCcInvalidField, {}};
  expectedSize_ = size;
  image_.assign(size, kErased);
  written_.assign(size, false);
  sum_ = 0;
  blocks_.clear();
  Enter(context_.clock.NowUs(), kStateReceiving, kResultGood);
  return {kCcOk, {}};
}

IpmiAnswer MoxiPoller::WriteBlock(const IpmiCall& call) {
  if (State() != kStateReceiving) return {kCcNotInPresentState, {}};
  const uint16_t offset = Word(call.data, 0);
  const uint16_t count = Word(call.data, 2);
  // offset + count is widened so it cannot wrap at 16 bits: offset 0x7F80 with count 0x100 against
  // size 0x8000 is refused.
  if (call.data.size() != kWriteHeader + count || size_t{offset} + count > expectedSize_) {
    return {kCcInvalidField, {}};
  }
  std::copy_n(call.data.begin() + kWriteHeader, count, image_.begin() + offset);
  std::fill_n(written_.begin() + offset, count, true);
  // The stream's checksum counts the words of even-length blocks only.
  if (count % 2 == 0) {
    for (size_t i = 0; i < count; i += 2)
      sum_ = static_cast<uint16_t>(sum_ + Word(call.data, kWriteHeader + i));
  }
  blocks_.push_back({offset, count});
  return {kCcOk, {}};
}

MoxiPoller::Verdict MoxiPoller::Judge(uint16_t checksum, uint16_t size) const {
  const std::span<const Hole> holes = HolesFor(expectedSize_);
  // Every byte outside the holes must have been written at least once.
  if (size != static_cast<uint16_t>(expectedSize_)) return Verdict::Incomplete;
  for (size_t at = 0; at < expectedSize_; ++at) {
    if (!written_[at] && !InHole(holes, at)) return Verdict::Incomplete;
  }
  uint16_t sum = sum_;
  // Each hole counts as filled with 0x3030 words, {0x0000, 0x0080} adding 0x40 of them; the
  // checksum sent must be the one's complement of the 16-bit sum.
  for (const Hole& hole : holes) {
    for (int word = 0; word < (hole.high - hole.low) / 2; ++word)
      sum = static_cast<uint16_t>(sum + kHoleWord);
  }
  return static_cast<uint16_t>(~sum) == checksum ? Verdict::Good : Verdict::Checksum;
}

void MoxiPoller::Program() {
  const std::span<const Hole> holes = HolesFor(expectedSize_);
  // Read first so the holes keep what the flash held before.
  std::vector<uint8_t> flash = flash_.Read(0, expectedSize_);
  for (size_t at = 0; at < expectedSize_; ++at) {
    if (!InHole(holes, at)) flash[at] = image_[at];
  }
  flash_.Write(0, flash);
}

IpmiAnswer MoxiPoller::FinishUpdate(const IpmiCall& call) {
  if (State() != kStateReceiving) return {kCcNotInPresentState, {}};
  const uint64_t now = context_.clock.NowUs();
  Enter(now, kStateProgramming, kResultGood);
  // Programming shows from now, and with a negative completionMs no later phase is added.
  if (settings_.completionMs < 0) return {kCcOk, {}};  // it never gets there

  Verdict verdict = Judge(Word(call.data, 0), Word(call.data, 2));
  if (verdict == Verdict::Good && TakeFault(faults_.checksumRejects)) verdict = Verdict::Checksum;
  const uint64_t endUs = now + static_cast<uint64_t>(settings_.completionMs) * kUsPerMs;
  switch (verdict) {
    case Verdict::Incomplete:
      Enter(endUs, kStateFailed, kResultGood);
      break;
    case Verdict::Checksum:
      Enter(endUs, kStateFinished, kResultChecksum);
      break;
    case Verdict::Good:
      // The flash is written at once, while the finished state and the image's versions show only
      // from endUs; the versions change only when the image has a valid record.
      Program();
      Enter(endUs, kStateFinished, kResultGood);
      FindMoxiInfo(image_, expectedSize_, phases_.back().fwVersion, phases_.back().bootLoaderVersion);
      break;
  }
  return {kCcOk, {}};
}

IpmiAnswer MoxiPoller::QueryStatus(const IpmiCall&) {
  const uint64_t now = context_.clock.NowUs();
  const uint64_t lagUs = faults_.stateLagMs * kUsPerMs;
  // The status shows the phase from stateLagMs earlier, clamped at time 0 rather than wrapping.
  const Phase& shown = PhaseAt(now > lagUs ? now - lagUs : 0);
  std::vector<uint8_t> record = {shown.state,
                                 settings_.idByte,
                                 static_cast<uint8_t>(settings_.idWord),
                                 static_cast<uint8_t>(settings_.idWord >> 8),
                                 static_cast<uint8_t>(settings_.maxImageSize),
                                 static_cast<uint8_t>(settings_.maxImageSize >> 8),
                                 shown.fwVersion,
                                 shown.bootLoaderVersion,
                                 shown.result};
  // A negative statusLength, or one of 9 or more, keeps the whole record.
  if (faults_.statusLength >= 0 && static_cast<size_t>(faults_.statusLength) < record.size()) {
    record.resize(static_cast<size_t>(faults_.statusLength));
  }
  return {kCcOk, record};
}

}  // namespace sim
