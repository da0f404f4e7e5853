/*
 * Implements the virtual board's Platform calls over device models that share one virtual clock. A
 * port access charges a fixed cost and is routed to the first registered device that claims the
 * port, or to no device while a kernel driver owns the KCS ports. Reads may then advance the clock
 * further by what polls_ returns, and writes are traced before the device acts. The Add functions
 * create each device once; port devices register in creation order, and that order decides
 * routing. Scheduled signals arrive by clock alarm or at a numbered key request, and ReadKey
 * serves scripted keys, then the live console, then end of input.
 */
#include "virtual_board.h"

#include <algorithm>
#include <csignal>
#include <cstdio>

#include "flash.h"
#include "fw_controller.h"
#include "kernel_ipmi_device.h"
#include "kernel_smbus_device.h"
#include "platform/linux/ioports.h"
#include "platform/linux/stop_signals.h"
#include "smbus_host.h"

namespace sim {

namespace {

constexpr uint64_t kUsPerMs = 1000;
constexpr uint8_t kFloatingBus = 0xFF;  // an unclaimed port reads all ones

std::string DeviceName(unsigned number) { return "/dev/ipmi" + std::to_string(number); }

}  // namespace

VirtualBoard::VirtualBoard() = default;

VirtualBoard::~VirtualBoard() { context_.trace.Close(); }

// Only the data and status ports count, and only once a kernel IPMI device exists;
// kcsOwnerNoticed_ limits the notice to one per board.
bool VirtualBoard::KcsOwnedByDriver(uint16_t port) {
  if (kcsDevice_ == nullptr || (port != KcsInterface::kDataPort && port != KcsInterface::kStatusPort))
    return false;
  if (!kcsOwnerNoticed_) {
    kcsOwnerNoticed_ = true;
    std::fprintf(stderr, "%s\n",
                 DriverClaimNotice("ipmi_si", KcsInterface::kDataPort, KcsInterface::kStatusPort).c_str());
  }
  return true;
}

PortDevice* VirtualBoard::Route(uint16_t port) {
  for (PortDevice* device : portDevices_) {
    if (device->Claims(port)) return device;
  }
  return nullptr;
}

uint8_t VirtualBoard::InPort(uint16_t port) {
  context_.clock.Advance(portAccessUs_);
  ++portAccesses_;
  // A driver-owned port is treated as unclaimed, so it reads kFloatingBus and, in OutPort, its
  // writes reach no device.
  PortDevice* device = KcsOwnedByDriver(port) ? nullptr : Route(port);
  const uint8_t value = device == nullptr ? kFloatingBus : device->In(port);
  context_.trace.Port(NowUs(), false, port, value, TraceView::Show);
  // When every port access is traced, no clock time is added here, so every poll appears in the
  // trace. An unclaimed port passes kNever because nothing behind it changes.
  if (!context_.trace.PortsTraced()) {
    const uint64_t quietUntilUs = device == nullptr ? QuietPolls::kNever : device->QuietUntilUs(port);
    context_.clock.Advance(polls_.Read(port, value, NowUs(), quietUntilUs));
  }
  return value;
}

void VirtualBoard::OutPort(uint16_t port, uint8_t value) {
  // Every non-read call, including the PCI, key and device calls below, interrupts polls_ before
  // it acts, so reads on either side of it are not taken as one run of polls.
  polls_.Interrupt();
  context_.clock.Advance(portAccessUs_);
  ++portAccesses_;
  PortDevice* device = KcsOwnedByDriver(port) ? nullptr : Route(port);
  // Logged before the device acts, so that what the write causes follows it in the trace.
  context_.trace.Port(NowUs(), true, port, value,
                      device == nullptr ? TraceView::Show : device->ViewOfWrite(port, value));
  if (device != nullptr) device->Out(port, value);
}

uint32_t VirtualBoard::TickMs() {
  polls_.TickRead(NowUs());
  // The time is truncated to whole milliseconds: 1,234,567 µs gives 1234. The 32-bit result wraps
  // after about 49.7 days of board time.
  return static_cast<uint32_t>(NowUs() / kUsPerMs);
}

// The uint32_t ms is widened to 64 bits by the multiplication, so even 4,000,000,000 ms advances
// the clock without overflow.
void VirtualBoard::DelayMs(uint32_t ms) { context_.clock.Advance(ms * kUsPerMs); }

void VirtualBoard::DelayUs(uint32_t us) { context_.clock.Advance(us); }

bool VirtualBoard::PciPresent() { return pciBiosPresent_; }

// smbus_ is never null here, because AddKernelSmbusDevice creates the host before the kernel
// device. With an I/O base of 0x0400 the notice names ports 0x0400 to 0x041F.
bool VirtualBoard::SmbusOwnedByDriver() {
  if (smbusDevice_ == nullptr) return false;
  if (!smbusOwnerNoticed_) {
    smbusOwnerNoticed_ = true;
    const uint16_t first = smbus_->Pci().IoBase();
    std::fprintf(stderr, "%s\n",
                 DriverClaimNotice("i801_smbus", first, first + SmbusHost::kIoSpan - 1u).c_str());
  }
  return true;
}

bool VirtualBoard::PciReadWord(uint8_t reg, uint16_t& value) {
  polls_.Interrupt();
  // While the driver owns the host, configuration reads fail before the PCI BIOS check is made.
  if (SmbusOwnedByDriver()) return false;
  return pciBiosPresent_ && smbus_ != nullptr && smbus_->Pci().ReadWord(reg, value);
}

bool VirtualBoard::PciWriteByte(uint8_t reg, uint8_t value) {
  polls_.Interrupt();
  if (SmbusOwnedByDriver()) return false;
  if (!pciBiosPresent_ || smbus_ == nullptr || !smbus_->Pci().WriteByte(reg, value)) return false;
  // Only accepted writes reach the trace.
  context_.Trace("pci 00:1f.3 register " + SimTrace::Hex2(reg) + " <- " + SimTrace::Hex2(value));
  return true;
}

bool VirtualBoard::ReadPhysical(uint64_t address, uint8_t* buffer, size_t length) {
  return memory_.Read(address, buffer, length);
}

int VirtualBoard::ReadKey() {
  polls_.Interrupt();
  // Every call counts, even one that returns early on a stop. A signal scheduled at key 3 is sent
  // on the third call, before that key is taken. If the signal requests a stop, the scripted key
  // stays in keys_ and end of input is returned.
  ++keysAsked_;
  // Timed entries have atKey 0, and keysAsked_ is at least 1 here, so only key-scheduled entries
  // can match.
  const auto due = [this](const ScheduledSignal& s) { return s.atKey == keysAsked_; };
  for (const ScheduledSignal& scheduled : signals_) {
    if (due(scheduled)) Send(scheduled.signal);
  }
  std::erase_if(signals_, due);
  // As on the terminal: after a stop request no answer is waited for.
  if (StopRequested()) return DecodeKeyBytes(nullptr, 0);
  if (keys_.empty()) return liveConsole_ ? liveConsole_() : DecodeKeyBytes(nullptr, 0);
  const std::string key = std::move(keys_.front());
  keys_.pop_front();
  return DecodeKeyBytes(reinterpret_cast<const uint8_t*>(key.data()), key.size());
}

bool VirtualBoard::StopRequested() { return processSignals_ ? CStopSignals::Requested() : stopRequested_; }

void VirtualBoard::IgnoreConsoleInterrupt() {
  interruptIgnored_ = true;
  // Ignoring the interrupt also drops a stop already noted on the board.
  stopRequested_ = false;
  if (processSignals_) CStopSignals::Ignore();
}

void VirtualBoard::ScheduleSignal(int signal, uint64_t atUs) {
  signals_.push_back({signal, atUs, 0});
  ArmClock();
}

// The clock is not armed here; atKey 0 marks timed entries, which is why keys count from 1.
void VirtualBoard::ScheduleSignalAtKey(int signal, size_t key) { signals_.push_back({signal, 0, key}); }

void VirtualBoard::Send(int signal) {
  context_.Trace("signal " + std::to_string(signal) + " arrives");
  // The process's own handlers take it as they would take one from outside.
  if (processSignals_) {
    // With process signals, the board's own flag is left alone; StopRequested reads CStopSignals
    // instead.
    raise(signal);
  } else if (!interruptIgnored_) {
    stopRequested_ = true;
  }
}

void VirtualBoard::SendDueSignals() {
  const uint64_t now = NowUs();
  // Entries with atUs equal to the current time count as due, so a signal scheduled for the
  // current time is sent at the next alarm.
  const auto due = [now](const ScheduledSignal& s) { return s.atKey == 0 && s.atUs <= now; };
  for (const ScheduledSignal& scheduled : signals_) {
    if (due(scheduled)) Send(scheduled.signal);
  }
  std::erase_if(signals_, due);
  ArmClock();
}

void VirtualBoard::ArmClock() {
  // Example: with signals timed at 500 and 900 µs, the alarm is set for 500. At 500 the first is
  // sent, and SendDueSignals re-arms for 900. With no timed entries left, no alarm is set.
  uint64_t next = UINT64_MAX;
  for (const ScheduledSignal& scheduled : signals_) {
    if (scheduled.atKey == 0) next = std::min(next, scheduled.atUs);
  }
  if (next != UINT64_MAX) context_.clock.SetAlarm(next, [this] { SendDueSignals(); });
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
    // Registration order is routing order in Route.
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

KernelIpmiDevice& VirtualBoard::AddKernelIpmiDevice(unsigned number) {
  // The number is used only on the first call; later calls return the existing device whatever
  // number they pass. The first call replaces any SSIF device already at that number.
  if (kcsDevice_ == nullptr) {
    auto device = std::make_unique<KernelIpmiDevice>(context_, AddBmc(), kKcsDeviceType,
                                                     KcsDeviceParams(KcsInterface::kDataPort));
    kcsDevice_ = device.get();
    ipmiDevices_[number] = std::move(device);
  }
  return *kcsDevice_;
}

bool VirtualBoard::AddSsifIpmiDevice(unsigned number, IpmiController& controller) {
  // Numbers are unique across KCS and SSIF devices in ipmiDevices_.
  if (ipmiDevices_.count(number) != 0) return false;
  ipmiDevices_[number] = std::make_unique<KernelIpmiDevice>(context_, controller, kSsifDeviceType);
  return true;
}

RunLockState VirtualBoard::LockControllers() {
  for (const FlashStore* flash : flashFiles_) {
    // The first held lock is reported; an empty state means no flash file is held elsewhere.
    if (flash->FileLock().result == RunLockResult::kHeld) return flash->FileLock();
  }
  return {};
}

std::vector<IpmiDeviceInfo> VirtualBoard::IpmiDevices() {
  // As the program on Linux does: only in place of a KCS interface a kernel driver holds.
  std::vector<IpmiDeviceInfo> devices;
  // SSIF devices are listed only when a KCS kernel device also exists.
  if (kcsDevice_ == nullptr) return devices;
  for (const auto& [number, device] : ipmiDevices_) {
    devices.push_back({DeviceName(number), device->Type(), device->Params()});
  }
  return devices;
}

bool VirtualBoard::OpenIpmiDevice(const std::string& name) {
  // As on Linux, the device that opens first stays the run's.
  for (const auto& [number, device] : ipmiDevices_) {
    // After one device opens, openDevice_ is fixed. Opening the same name again succeeds, and any
    // other name fails.
    if (openDevice_ == nullptr && DeviceName(number) == name) {
      openDevice_ = device.get();
      openName_ = name;
    }
  }
  return openDevice_ != nullptr && openName_ == name;
}

bool VirtualBoard::SendIpmiDevice(const IpmiDeviceMessage& request) {
  polls_.Interrupt();
  return openDevice_ != nullptr && openDevice_->Send(request);
}

IpmiDeviceWait VirtualBoard::ReceiveIpmiDevice(IpmiDeviceMessage& answer, uint32_t timeoutMs) {
  polls_.Interrupt();
  return openDevice_ == nullptr ? IpmiDeviceWait::kFailed : openDevice_->Receive(answer, timeoutMs);
}

KernelSmbusDevice& VirtualBoard::AddKernelSmbusDevice() {
  if (smbusDevice_ == nullptr) smbusDevice_ = std::make_unique<KernelSmbusDevice>(context_, AddSmbusHost());
  return *smbusDevice_;
}

bool VirtualBoard::OpenSmbusDevice(std::string& name) {
  if (smbusDevice_ == nullptr) return false;
  // The name is fixed whatever the caller passes.
  name = "/dev/i2c-0";
  return true;
}

SmbusDeviceResult VirtualBoard::SmbusDeviceBlockWrite(uint8_t address, uint8_t command,
                                                      const std::vector<uint8_t>& block) {
  polls_.Interrupt();
  return smbusDevice_ == nullptr ? SmbusDeviceResult::kFailed
                                 : smbusDevice_->BlockWrite(address, command, block);
}

SmbusDeviceResult VirtualBoard::SmbusDeviceBlockRead(uint8_t address, uint8_t command,
                                                     std::vector<uint8_t>& block) {
  polls_.Interrupt();
  return smbusDevice_ == nullptr ? SmbusDeviceResult::kFailed
                                 : smbusDevice_->BlockRead(address, command, block);
}

void VirtualBoard::SyncDevices() {
  std::string error;
  // On failure the run halts with kSetupFailureStatus, so the program reports no outcome the board
  // did not save.
  if (context_.power.SaveAll(error)) return;
  std::fprintf(stderr, "tolvanex-sim: %s\n", error.c_str());
  context_.power.Halt(kSetupFailureStatus);
}

IpmiController* VirtualBoard::IpmbController(uint8_t address) {
  return bmc_ == nullptr ? nullptr : bmc_->IpmbController(address);
}

SmbusSlave* VirtualBoard::SmbusDevice(uint8_t address) {
  return smbus_ == nullptr ? nullptr : smbus_->Slave(address);
}

}  // namespace sim
