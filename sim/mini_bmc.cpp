#include "mini_bmc.h"

#include <algorithm>

namespace sim {

namespace {

// The enter and exit blocks: an IPMI-like NetFn/LUN byte and command, then data.
constexpr uint8_t kEnterNetFnLun = (0x24 << 2) | 3;
constexpr uint8_t kEnterCommand = 0x06;
constexpr uint8_t kExitNetFnLun = (0x0C << 2) | 1;
constexpr uint8_t kExitCommand = 0x07;
constexpr size_t kEnterLength = 4;
constexpr size_t kExitLength = 3;
constexpr size_t kEnterRevealed = 2;  // the update-mode code stays out of the trace
constexpr uint8_t kErased = 0xFF;
constexpr uint8_t kUndriven = 0xFF;  // a byte nobody drives: the bus floats high

size_t RevealAll(std::span<const uint8_t>) { return SIZE_MAX; }

}  // namespace

uint8_t SmbusPec(std::span<const uint8_t> bytes) {
  uint8_t crc = 0;
  for (const uint8_t byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = static_cast<uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
  }
  return crc;
}

MiniBmc::MiniBmc(BoardContext& context, uint8_t address)
    : SmbusIpmiSlave(std::make_unique<IpmiController>(context, address)),
      context_(context),
      areas_(kBootBlockSize + kFirmwareSize) {
  AddWriteCommand(
      kEnterUpdate, [this](std::span<const uint8_t> block) { Enter(block); },
      [](std::span<const uint8_t>) { return kEnterRevealed; });
  AddWriteCommand(
      kWrite, [this](std::span<const uint8_t> block) { Write(block); }, RevealAll);
  AddWriteCommand(
      kCrcCheck, [this](std::span<const uint8_t> block) { Check(block); }, RevealAll);
  AddWriteCommand(
      kExitUpdate, [this](std::span<const uint8_t> block) { Exit(block); }, RevealAll);
  AddReadCommand(kCrcStatus, [this] { return status_; });
}

const std::vector<uint8_t>& MiniBmc::Flash() const {
  flash_.Read(0, areas_);
  return areas_;
}

void MiniBmc::TakeVersionFromFlash() {
  const std::vector<uint8_t> version = flash_.Read(kBootBlockSize + versionOffset_, 2);
  if (version.size() != 2 || version[0] == kErased) return;
  Controller().Identity().firmwareMajor = version[0] & 0x7F;
  Controller().Identity().firmwareMinor = version[1];
}

void MiniBmc::Enter(std::span<const uint8_t> block) {
  if (block.size() != kEnterLength || block[0] != kEnterNetFnLun || block[1] != kEnterCommand ||
      !std::equal(updateModeCode_.begin(), updateModeCode_.end(), block.begin() + 2)) {
    context_.Trace("mini bmc: enter update refused");
    return;
  }
  updateMode_ = true;
  session_.assign(kFirmwareSize, kErased);
  blocks_ = 0;
  buffer_.clear();
  checked_ = false;
  kept_ = false;
  status_.clear();
}

void MiniBmc::Write(std::span<const uint8_t> block) {
  ++writes_;
  if (!updateMode_) return;
  if (checked_) {
    buffer_.clear();
    checked_ = false;
    kept_ = false;
  }
  if (TakeFault(faults_.dropWrites)) {
    context_.Trace("mini bmc: write dropped");
    return;
  }
  const size_t start = buffer_.size();
  buffer_.insert(buffer_.end(), block.begin(), block.end());
  if (!block.empty() && TakeFault(faults_.corruptWrites)) {
    context_.Trace("mini bmc: write corrupted");
    buffer_[start] ^= 0x01;
  }
}

void MiniBmc::Check(std::span<const uint8_t> block) {
  ++checks_;
  bool match = false;  // out of update mode nothing matches
  if (updateMode_ && block.size() == 1) {
    // A check repeated without new writes asks about the same block again.
    checked_ = true;
    match = buffer_.size() == kBlockSize && SmbusPec(buffer_) == block[0] && !TakeFault(faults_.crcRejects);
    Keep(match);
  }
  status_ = {match ? kStatusAccepted : kStatusMismatch};
  // The check was made; only its answer is lost.
  if (TakeFault(faults_.crcNoAnswer)) {
    context_.Trace("mini bmc: crc check not answered");
    status_.clear();
  } else if (TakeFault(faults_.crcStatusUndriven)) {
    context_.Trace("mini bmc: crc status not driven");
    status_ = {kUndriven};
  }
}

// Blocks carry no numbers: a block answered "mismatch" is written again, so
// the last answer about a block decides whether the session holds it, and a
// block kept on an earlier check of it leaves again.
void MiniBmc::Keep(bool match) {
  if (match && !kept_) {
    if ((blocks_ + 1) * kBlockSize <= session_.size()) {
      std::copy(buffer_.begin(), buffer_.end(), session_.begin() + static_cast<long>(blocks_ * kBlockSize));
    }
    ++blocks_;
    kept_ = true;
  } else if (!match && kept_) {
    --blocks_;
    kept_ = false;
  }
}

void MiniBmc::Exit(std::span<const uint8_t> block) {
  if (block.size() != kExitLength || block[0] != kExitNetFnLun || block[1] != kExitCommand || !updateMode_) {
    return;
  }
  updateMode_ = false;
  const size_t bytes = blocks_ * kBlockSize;
  if (bytes == kBootBlockSize) {
    flash_.Write(0, std::span(session_).first(kBootBlockSize));
  } else if (bytes == kFirmwareSize) {
    flash_.Write(kBootBlockSize, session_);
    TakeVersionFromFlash();
  } else {
    context_.Trace("mini bmc: image of " + std::to_string(blocks_) + " blocks discarded");
  }
}

}  // namespace sim
