#include "virtual_board.h"

#include <cstdio>

#include "fw_controller.h"
#include "smbus_host.h"

namespace sim {

namespace {

constexpr uint64_t kUsPerMs = 1000;
constexpr uint8_t kFloatingBus = 0xFF;  // an unclaimed port reads all ones

}  // namespace

VirtualBoard::VirtualBoard() = default;

VirtualBoard::~VirtualBoard() { context_.trace.Close(); }

PortDevice* VirtualBoard::Route(uint16_t port) {
  for (PortDevice* device : portDevices_) {
    if (device->Claims(port)) return device;
  }
  return nullptr;
}

uint8_t VirtualBoard::InPort(uint16_t port) {
  context_.clock.Advance(portAccessUs_);
  ++portAccesses_;
  PortDevice* device = Route(port);
  const uint8_t value = device == nullptr ? kFloatingBus : device->In(port);
  context_.trace.Port(NowUs(), false, port, value, TraceView::Show);
  return value;
}

void VirtualBoard::OutPort(uint16_t port, uint8_t value) {
  context_.clock.Advance(portAccessUs_);
  ++portAccesses_;
  PortDevice* device = Route(port);
  // Logged before the device acts, so that what the write causes follows it in the trace.
  context_.trace.Port(NowUs(), true, port, value,
                      device == nullptr ? TraceView::Show : device->ViewOfWrite(port, value));
  if (device != nullptr) device->Out(port, value);
}

uint32_t VirtualBoard::TickMs() { return static_cast<uint32_t>(NowUs() / kUsPerMs); }

void VirtualBoard::DelayMs(uint32_t ms) { context_.clock.Advance(ms * kUsPerMs); }

void VirtualBoard::DelayUs(uint32_t us) { context_.clock.Advance(us); }

bool VirtualBoard::PciPresent() { return pciBiosPresent_; }

bool VirtualBoard::PciReadWord(uint8_t reg, uint16_t& value) {
  return pciBiosPresent_ && smbus_ != nullptr && smbus_->Pci().ReadWord(reg, value);
}

bool VirtualBoard::PciWriteByte(uint8_t reg, uint8_t value) {
  return pciBiosPresent_ && smbus_ != nullptr && smbus_->Pci().WriteByte(reg, value);
}

bool VirtualBoard::ReadPhysical(uint64_t address, uint8_t* buffer, size_t length) {
  return memory_.Read(address, buffer, length);
}

int VirtualBoard::ReadKey() {
  if (keys_.empty()) return liveConsole_ ? liveConsole_() : DecodeKeyBytes(nullptr, 0);
  const std::string key = std::move(keys_.front());
  keys_.pop_front();
  return DecodeKeyBytes(reinterpret_cast<const uint8_t*>(key.data()), key.size());
}

void VirtualBoard::ClearScreen() {
  ++screensCleared_;
  std::fputs(kClearScreenMarker, stdout);
}

BmcController& VirtualBoard::AddBmc() {
  if (bmc_ == nullptr) {
    bmc_ = std::make_unique<BmcController>(context_);
    // Every BMC holds its firmware's flash and answers the transfer commands.
    bmc_->AttachFirmware(FlashStore::kMaxSegments - 1);
  }
  return *bmc_;
}

KcsInterface& VirtualBoard::AddKcs() {
  if (kcs_ == nullptr) {
    kcs_ = std::make_unique<KcsInterface>(context_, AddBmc());
    portDevices_.push_back(kcs_.get());
  }
  return *kcs_;
}

SmbusHost& VirtualBoard::AddSmbusHost() {
  if (smbus_ == nullptr) {
    smbus_ = std::make_unique<SmbusHost>(context_);
    portDevices_.push_back(smbus_.get());
  }
  return *smbus_;
}

IpmiController* VirtualBoard::IpmbController(uint8_t address) {
  return bmc_ == nullptr ? nullptr : bmc_->IpmbController(address);
}

SmbusSlave* VirtualBoard::SmbusDevice(uint8_t address) {
  return smbus_ == nullptr ? nullptr : smbus_->Slave(address);
}

}  // namespace sim
