#include "smbus_host.h"

#include <algorithm>
#include <cstdio>

#include "ipmi_controller.h"
#include "quiet_polls.h"

namespace sim {

namespace {

// Address, command and (for reads) the repeated address go on the bus before
// the first data byte.
constexpr uint64_t kHeaderBytes = 3;
constexpr uint8_t kIoSpaceIndicator = 0x01;
constexpr uint16_t kIoBaseMask = 0xFFE0;
constexpr uint8_t kReadBit = 0x01;
constexpr uint8_t kUnreadByte = 0xFF;  // the bus floats high where a device sends nothing

std::string Hex2(uint8_t value) {
  char text[3];
  std::snprintf(text, sizeof text, "%02X", value);
  return text;
}

}  // namespace

SmbusPciFunction::SmbusPciFunction() {
  SetClassCode(kSmbusClassCode);
  SetWord(kRegIoBase, kDefaultIoBase | kIoSpaceIndicator);
  config_[kRegHostConfig] = kHostEnable;
}

bool SmbusPciFunction::ReadWord(uint8_t reg, uint16_t& value) const {
  if (readFails) return false;
  value = static_cast<uint16_t>(config_[reg] | (config_[static_cast<uint8_t>(reg + 1)] << 8));
  return true;
}

bool SmbusPciFunction::WriteByte(uint8_t reg, uint8_t value) {
  if (writeFails) return false;
  config_[reg] = value;
  return true;
}

void SmbusPciFunction::SetWord(uint8_t reg, uint16_t value) {
  config_[reg] = static_cast<uint8_t>(value);
  config_[static_cast<uint8_t>(reg + 1)] = static_cast<uint8_t>(value >> 8);
}

void SmbusPciFunction::SetClassCode(uint32_t classCode) {
  config_[kRegClassCode] = static_cast<uint8_t>(classCode);
  config_[kRegClassCode + 1] = static_cast<uint8_t>(classCode >> 8);
  config_[kRegClassCode + 2] = static_cast<uint8_t>(classCode >> 16);
}

uint16_t SmbusPciFunction::IoBase() const {
  const uint16_t bar = static_cast<uint16_t>(config_[kRegIoBase] | (config_[kRegIoBase + 1] << 8));
  return (bar & kIoSpaceIndicator) != 0 ? static_cast<uint16_t>(bar & kIoBaseMask) : 0;
}

SmbusHost::SmbusHost(BoardContext& context) : context_(context) {}

SmbusHost::~SmbusHost() = default;

SmbusSlave& SmbusHost::AddSlave(std::unique_ptr<SmbusSlave> slave) {
  slaves_.push_back(std::move(slave));
  return *slaves_.back();
}

SmbusSlave* SmbusHost::Slave(uint8_t address) {
  for (const auto& slave : slaves_) {
    if (slave->Address() == address) return slave.get();
  }
  return nullptr;
}

SmbusSlave* SmbusHost::FindSlave(uint8_t address, bool read) {
  for (const auto& slave : slaves_) {
    if (slave->AnswersAt(address, read)) return slave.get();
  }
  return nullptr;
}

bool SmbusHost::Claims(uint16_t port) const {
  const uint16_t base = pci_.IoBase();
  return base != 0 && port >= base && port - base < kIoSpan;
}

bool SmbusHost::Busy() const { return kind_ != Kind::None || event_ != Event::None || faults_.ownershipHeld; }

bool SmbusHost::BlockBufferMode() const { return (auxControl_ & kAuxControlBlockBuffer) != 0; }

void SmbusHost::Settle() {
  // A byte time of 0 can chain events at one instant; each one either ends
  // the transaction or waits for the host.
  while (event_ != Event::None && context_.clock.NowUs() >= eventAtUs_) {
    const Event event = event_;
    event_ = Event::None;
    switch (event) {
      case Event::ByteArrives:
        ByteArrives();
        break;
      case Event::Finish:
        Finish();
        break;
      case Event::Error:
        EndWithError(eventBits_);
        break;
      case Event::None:
        break;
    }
  }
}

void SmbusHost::Schedule(Event event, uint64_t afterUs, uint8_t errorBits) {
  event_ = event;
  eventAtUs_ = context_.clock.NowUs() + afterUs;
  eventBits_ = errorBits;
  Settle();
}

uint8_t SmbusHost::In(uint16_t port) {
  Settle();
  switch (port - pci_.IoBase()) {
    case kRegStatus: {
      uint8_t value = status_;
      if (Busy()) value |= kStatusBusy;
      if (inUse_ || faults_.ownershipHeld) value |= kStatusInUse;
      // INUSE_STS is a semaphore: reading it as clear takes it.
      inUse_ = true;
      return value;
    }
    case kRegControl:
      index_ = 0;
      return control_;
    case kRegCommand:
      return command_;
    case kRegAddress:
      return address_;
    case kRegData0:
      return data0_;
    case kRegData1:
      return data1_;
    case kRegBlockData:
      return ReadBlockData();
    case kRegAuxControl:
      return auxControl_;
    // AUX_STS: no device on this bus sends a PEC, so there is no CRC error,
    // and the controller is not in TCO mode.
    case kRegAuxStatus:
    default:
      return 0;
  }
}

uint64_t SmbusHost::QuietUntilUs(uint16_t port) const {
  // Other registers may step with each read (the block buffer's index).
  if (port - pci_.IoBase() != kRegStatus) return 0;
  return event_ != Event::None ? eventAtUs_ : QuietPolls::kNever;
}

TraceView SmbusHost::ViewOfWrite(uint16_t port, uint8_t) const {
  switch (port - pci_.IoBase()) {
    case kRegCommand:
    case kRegData1:
      // The command bytes of an I2C read may be request data: decided when the transfer starts.
      return TraceView::Hold;
    case kRegBlockData:
      // A block buffer is filled before anyone knows what it is for.
      if (BlockBufferMode()) return TraceView::Conceal;
      if (kind_ != Kind::BlockWrite) return TraceView::Show;
      return written_.size() < slave_->RevealedBlock(txCommand_, written_) ? TraceView::Show
                                                                           : TraceView::Conceal;
    default:
      return TraceView::Show;
  }
}

void SmbusHost::Out(uint16_t port, uint8_t value) {
  Settle();
  switch (port - pci_.IoBase()) {
    case kRegStatus:
      WriteStatus(value);
      break;
    case kRegControl:
      WriteControl(value);
      break;
    case kRegCommand:
      command_ = value;
      break;
    case kRegAddress:
      address_ = value;
      break;
    case kRegData0:
      data0_ = value;
      break;
    case kRegData1:
      data1_ = value;
      break;
    case kRegBlockData:
      WriteBlockData(value);
      break;
    case kRegAuxControl:
      auxControl_ = static_cast<uint8_t>(value & (kAuxControlBlockBuffer | kAuxControlAppendCrc));
      break;
    default:
      break;
  }
}

uint8_t SmbusHost::ReadBlockData() {
  if (!BlockBufferMode()) return blockData_;
  const uint8_t value = buffer_[index_];
  index_ = (index_ + 1) % kBlockBufferSize;
  return value;
}

void SmbusHost::WriteBlockData(uint8_t value) {
  if (!BlockBufferMode()) {
    blockData_ = value;
    return;
  }
  buffer_[index_] = value;
  index_ = (index_ + 1) % kBlockBufferSize;
}

void SmbusHost::WriteControl(uint8_t value) {
  const bool killRaised = (value & kControlKill) != 0 && (control_ & kControlKill) == 0;
  control_ = static_cast<uint8_t>(value & ~kControlStart);
  if (killRaised) Kill();
  // While KILL is set the controller does nothing else; a START written with
  // it, or while a command runs, or with the host disabled, is not taken.
  if ((value & kControlStart) == 0 || (value & kControlKill) != 0 || Busy() || !pci_.HostEnabled()) return;
  Start();
}

void SmbusHost::WriteStatus(uint8_t value) {
  const uint8_t bits = static_cast<uint8_t>(value & ~kStatusBusy);
  if ((bits & kStatusInUse) != 0) inUse_ = false;
  const bool byteDoneCleared = (bits & kStatusByteDone) != 0 && (status_ & kStatusByteDone) != 0;
  status_ &= static_cast<uint8_t>(~bits);
  if (byteDoneCleared) ByteDoneCleared();
}

void SmbusHost::Start() {
  ++transactions_;
  const uint8_t type = control_ & kControlCommandMask;
  const bool read = (address_ & kReadBit) != 0;
  Kind kind = Kind::None;
  if (type == kControlBlock) kind = read ? Kind::BlockRead : Kind::BlockWrite;
  if (type == kControlI2cRead) kind = Kind::I2cRead;
  txAddress_ = static_cast<uint8_t>(address_ & ~kReadBit);
  txCommand_ = command_;
  SmbusSlave* slave = kind == Kind::None ? nullptr : FindSlave(txAddress_, kind != Kind::BlockWrite);
  context_.trace.ResolveHeld(kind == Kind::I2cRead && (slave == nullptr || slave->ConcealsReadCommands()));

  // The devices on this bus answer only block transfers and the I2C read;
  // any other protocol finds no device that acknowledges it.
  if (kind == Kind::None) {
    if (context_.trace.Active()) context_.Trace("smbus command type " + Hex2(type) + " not supported");
    return Schedule(Event::Error, byteTimeUs_, kStatusDeviceError);
  }
  if (slave == nullptr || TakeFault(slave->BusFaults().noAck) ||
      !slave->AcceptsCommand(txCommand_, kind != Kind::BlockWrite)) {
    if (context_.trace.Active())
      context_.Trace("smbus " + Hex2(txAddress_) + " cmd " + Hex2(txCommand_) + " not acknowledged");
    return Schedule(Event::Error, kHeaderBytes * byteTimeUs_, kStatusDeviceError);
  }
  kind_ = kind;
  slave_ = slave;
  moved_ = 0;
  lastByte_ = false;
  errorAt_ = TakeFault(faults_.errorTransactions) ? faults_.errorAtByte : -1;
  written_.clear();
  incoming_.clear();
  // The I2C read always goes byte by byte; the block buffer serves block transfers.
  whole_ = BlockBufferMode() && kind != Kind::I2cRead;
  if (kind == Kind::BlockWrite) {
    count_ = data0_;
  } else if (kind == Kind::BlockRead) {
    incoming_ = slave->BlockRead(txCommand_);
    const int reported = slave->BusFaults().readCount;
    count_ = reported >= 0 ? static_cast<size_t>(reported) : std::min<size_t>(incoming_.size(), UINT8_MAX);
  } else {
    count_ = data0_;
    incoming_ = slave->I2cRead(txCommand_, data1_, count_);
  }
  if (whole_) return StartWhole();
  if (count_ == 0) return Schedule(Event::Finish, kHeaderBytes * byteTimeUs_);
  NextByte(kHeaderBytes * byteTimeUs_);
}

// A block transfer through the 32-byte buffer: every byte moves without the
// host, and the transaction ends with INTR (or its error).
void SmbusHost::StartWhole() {
  const size_t total = errorAt_ >= 0 ? std::min(count_, static_cast<size_t>(errorAt_)) : count_;
  for (size_t i = 0; i < total; ++i) {
    if (kind_ == Kind::BlockWrite) {
      written_.push_back(buffer_[i % kBlockBufferSize]);
    } else {
      buffer_[i % kBlockBufferSize] = i < incoming_.size() ? incoming_[i] : kUnreadByte;
    }
  }
  moved_ = total;
  const uint64_t busUs = (kHeaderBytes + total + 1) * byteTimeUs_;
  if (errorAt_ >= 0 && static_cast<size_t>(errorAt_) < count_) {
    return Schedule(Event::Error, busUs, faults_.errorBits);
  }
  if (faults_.byteDoneStopsAfter >= 0 && static_cast<size_t>(faults_.byteDoneStopsAfter) < count_) return;
  Schedule(Event::Finish, busUs);
}

void SmbusHost::NextByte(uint64_t extraUs) {
  if (kind_ == Kind::BlockWrite) written_.push_back(blockData_);
  if (errorAt_ >= 0 && moved_ >= static_cast<size_t>(errorAt_)) {
    return Schedule(Event::Error, extraUs + byteTimeUs_, faults_.errorBits);
  }
  // A controller that stops setting byte done hangs busy until a kill.
  if (faults_.byteDoneStopsAfter >= 0 && moved_ >= static_cast<size_t>(faults_.byteDoneStopsAfter)) return;
  Schedule(Event::ByteArrives, extraUs + byteTimeUs_);
}

void SmbusHost::ByteArrives() {
  ++moved_;
  if (kind_ == Kind::BlockWrite) {
    lastByte_ = moved_ >= count_;
  } else {
    // LAST_BYTE as the byte completes decides whether the controller
    // acknowledges it (more to come) or not (the last one).
    lastByte_ = moved_ >= count_ || (control_ & kControlLastByte) != 0;
    blockData_ = moved_ <= incoming_.size() ? incoming_[moved_ - 1] : kUnreadByte;
    if (kind_ == Kind::BlockRead && moved_ == 1) data0_ = static_cast<uint8_t>(count_);
  }
  status_ |= kStatusByteDone;
}

void SmbusHost::ByteDoneCleared() {
  if (kind_ == Kind::None || whole_ || event_ != Event::None) return;
  // Clearing BYTE_DONE releases the bus: the next byte moves now and arrives
  // one byte time later (at once with a byte time of 0).
  if (!lastByte_) return NextByte(0);
  Schedule(Event::Finish, 0);
}

std::string SmbusHost::Describe() const {
  switch (kind_) {
    case Kind::BlockWrite:
      return "smbus write " + Hex2(txAddress_) + " cmd " + Hex2(txCommand_) + " block " +
             SimTrace::Bytes(written_, slave_->RevealedBlock(txCommand_, written_));
    case Kind::BlockRead:
      return "smbus read " + Hex2(txAddress_) + " cmd " + Hex2(txCommand_) + " count " +
             std::to_string(count_) + " block " +
             SimTrace::Bytes(std::span<const uint8_t>(incoming_).first(std::min(moved_, incoming_.size())),
                             SIZE_MAX);
    case Kind::I2cRead: {
      const size_t shown = slave_->ConcealsReadCommands() ? 0 : SIZE_MAX;
      const uint8_t commands[] = {txCommand_, data1_};
      return "smbus i2c read " + Hex2(txAddress_) + " cmd " + SimTrace::Bytes(commands, shown) + " bytes " +
             SimTrace::Bytes(std::span<const uint8_t>(incoming_).first(std::min(moved_, incoming_.size())),
                             SIZE_MAX);
    }
    case Kind::None:
      break;
  }
  return "smbus";
}

void SmbusHost::Finish() {
  if (kind_ == Kind::None) return;
  if (kind_ == Kind::BlockRead && (moved_ == 0 || whole_)) data0_ = static_cast<uint8_t>(count_);
  if (context_.trace.Active()) context_.Trace(Describe());
  if (kind_ == Kind::BlockWrite) slave_->BlockWrite(txAddress_, txCommand_, written_);
  status_ |= kStatusInterrupt;
  kind_ = Kind::None;
  slave_ = nullptr;
}

void SmbusHost::EndWithError(uint8_t bits) {
  if (kind_ != Kind::None && context_.trace.Active())
    context_.Trace(Describe() + " ended with status " + Hex2(bits));
  status_ |= bits;
  kind_ = Kind::None;
  slave_ = nullptr;
}

// KILL ends the running command with FAILED (not INTR, which means success).
// A controller another agent holds is running that agent's command.
void SmbusHost::Kill() {
  if (!Busy()) return;
  if (kind_ != Kind::None && context_.trace.Active()) context_.Trace(Describe() + " killed");
  status_ |= kStatusFailed;
  kind_ = Kind::None;
  event_ = Event::None;
  slave_ = nullptr;
}

}  // namespace sim
