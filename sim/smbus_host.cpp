#include "smbus_host.h"

#include <algorithm>
#include <cstdio>

#include "ipmi_controller.h"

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

void SmbusHost::Settle() {
  if (event_ == Event::None || context_.clock.NowUs() < eventAtUs_) return;
  const Event event = event_;
  event_ = Event::None;
  switch (event) {
    case Event::ByteDone:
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

void SmbusHost::Schedule(Event event, uint64_t afterUs, uint8_t errorBits) {
  event_ = event;
  eventAtUs_ = context_.clock.NowUs() + afterUs;
  eventBits_ = errorBits;
  if (afterUs == 0) Settle();
}

uint8_t SmbusHost::In(uint16_t port) {
  Settle();
  switch (port - pci_.IoBase()) {
    case kRegStatus: {
      uint8_t value = status_;
      if (kind_ != Kind::None || event_ != Event::None) value |= kStatusBusy;
      if (inUse_ || faults_.ownershipHeld) value |= kStatusInUse;
      if (faults_.ownershipHeld) value |= kStatusInterrupt;
      // The in-use bit is a semaphore: reading it as clear takes it.
      inUse_ = true;
      return value;
    }
    // Reading control also resets the index of the 32-byte buffer mode, which
    // the program does not use: byte by byte, block data holds one byte.
    case kRegControl:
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
      return block_;
    default:
      return 0;
  }
}

TraceView SmbusHost::ViewOfWrite(uint16_t port, uint8_t) const {
  switch (port - pci_.IoBase()) {
    case kRegCommand:
    case kRegData1:
      // The command bytes of an I2C read may be request data: decided when the transfer starts.
      return TraceView::Hold;
    case kRegBlockData:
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
      if ((value & kControlKill) != 0) Kill();
      control_ = static_cast<uint8_t>(value & ~kControlStart);
      if ((value & (kControlStart | kControlKill)) == kControlStart && pci_.HostEnabled()) Start();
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
      block_ = value;
      break;
    default:
      break;
  }
}

void SmbusHost::WriteStatus(uint8_t value) {
  uint8_t bits = static_cast<uint8_t>(value & ~kStatusBusy);
  if (faults_.ownershipHeld) bits &= static_cast<uint8_t>(~(kStatusInUse | kStatusInterrupt));
  if ((bits & kStatusInUse) != 0) inUse_ = false;
  const bool byteDoneCleared = (bits & kStatusByteDone) != 0 && (status_ & kStatusByteDone) != 0;
  status_ &= static_cast<uint8_t>(~bits);
  if (byteDoneCleared) ByteDoneCleared();
}

void SmbusHost::Start() {
  // A new start abandons whatever was still running.
  kind_ = Kind::None;
  event_ = Event::None;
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

  if (kind == Kind::None) {
    context_.Trace("smbus command type " + Hex2(type) + " not supported");
    return Schedule(Event::Error, byteTimeUs_, kStatusDeviceError);
  }
  if (slave == nullptr || TakeFault(slave->BusFaults().noAck) ||
      !slave->AcceptsCommand(txCommand_, kind != Kind::BlockWrite)) {
    context_.Trace("smbus " + Hex2(txAddress_) + " cmd " + Hex2(txCommand_) + " not acknowledged");
    return Schedule(Event::Error, kHeaderBytes * byteTimeUs_, kStatusDeviceError);
  }
  kind_ = kind;
  slave_ = slave;
  moved_ = 0;
  lastRequested_ = false;
  errorAt_ = TakeFault(faults_.errorTransactions) ? faults_.errorAtByte : -1;
  written_.clear();
  incoming_.clear();
  if (kind == Kind::BlockWrite) {
    count_ = data0_;
  } else {
    if (kind == Kind::BlockRead) {
      incoming_ = slave->BlockRead(txCommand_);
      const int reported = slave->BusFaults().readCount;
      count_ = reported >= 0 ? static_cast<size_t>(reported) : std::min<size_t>(incoming_.size(), UINT8_MAX);
    } else {
      count_ = data0_;
      incoming_ = slave->I2cRead(txCommand_, data1_, count_);
    }
  }
  if (count_ == 0) return Schedule(Event::Finish, kHeaderBytes * byteTimeUs_);
  NextByte(kHeaderBytes * byteTimeUs_);
}

void SmbusHost::NextByte(uint64_t extraUs) {
  if (kind_ == Kind::BlockWrite) written_.push_back(block_);
  if (kind_ != Kind::BlockWrite && (control_ & kControlLastByte) != 0) lastRequested_ = true;
  if (errorAt_ >= 0 && moved_ >= static_cast<size_t>(errorAt_)) {
    return Schedule(Event::Error, extraUs + byteTimeUs_, faults_.errorBits);
  }
  // A controller that stops setting byte done hangs busy until a kill or a new start.
  if (faults_.byteDoneStopsAfter >= 0 && moved_ >= static_cast<size_t>(faults_.byteDoneStopsAfter)) return;
  Schedule(Event::ByteDone, extraUs + byteTimeUs_);
}

void SmbusHost::ByteArrives() {
  ++moved_;
  if (kind_ != Kind::BlockWrite) {
    block_ = moved_ <= incoming_.size() ? incoming_[moved_ - 1] : kUnreadByte;
    if (kind_ == Kind::BlockRead && moved_ == 1) data0_ = static_cast<uint8_t>(count_);
  }
  status_ |= kStatusByteDone;
}

void SmbusHost::ByteDoneCleared() {
  if (kind_ == Kind::None) return;
  const bool more = moved_ < count_ && !lastRequested_;
  if (more) return NextByte(0);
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
  if (kind_ == Kind::BlockRead && moved_ == 0) data0_ = static_cast<uint8_t>(count_);
  context_.Trace(Describe());
  if (kind_ == Kind::BlockWrite) slave_->BlockWrite(txAddress_, txCommand_, written_);
  status_ |= kStatusInterrupt;
  kind_ = Kind::None;
  slave_ = nullptr;
}

void SmbusHost::EndWithError(uint8_t bits) {
  if (kind_ != Kind::None) context_.Trace(Describe() + " ended with status " + Hex2(bits));
  status_ |= bits;
  kind_ = Kind::None;
  slave_ = nullptr;
}

void SmbusHost::Kill() {
  if (kind_ == Kind::None && event_ == Event::None) return;
  if (kind_ != Kind::None) context_.Trace(Describe() + " killed");
  status_ |= kStatusFailed | kStatusInterrupt;
  kind_ = Kind::None;
  event_ = Event::None;
  slave_ = nullptr;
}

}  // namespace sim
