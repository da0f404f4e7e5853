// The virtual board: a Platform whose ports lead to device models, on a
// virtual clock, with a scripted console. Every port access advances the clock
// by a small cost and every delay by its full length, so waits cost no real
// time, deadline loops end and runs are deterministic.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bmc.h"
#include "board_context.h"
#include "kcs_interface.h"
#include "physical_memory.h"
#include "platform/platform.h"
#include "port_device.h"
#include "quiet_polls.h"

namespace sim {

class FlashStore;
class KernelIpmiDevice;
class KernelSmbusDevice;
class SmbusHost;
class SmbusSlave;

// ClearScreen writes this to standard output.
inline constexpr const char* kClearScreenMarker = "\n[clear screen]\n";
inline constexpr uint32_t kDefaultPortAccessUs = 1;

class VirtualBoard : public Platform {
 public:
  VirtualBoard();
  ~VirtualBoard() override;
  VirtualBoard(const VirtualBoard&) = delete;
  VirtualBoard& operator=(const VirtualBoard&) = delete;

  uint8_t InPort(uint16_t port) override;
  void OutPort(uint16_t port, uint8_t value) override;
  uint32_t TickMs() override;
  void DelayMs(uint32_t ms) override;
  void DelayUs(uint32_t us) override;
  bool PciPresent() override;
  bool PciReadWord(uint8_t reg, uint16_t& value) override;
  bool PciWriteByte(uint8_t reg, uint8_t value) override;
  bool ReadPhysical(uint64_t address, uint8_t* buffer, size_t length) override;
  int ReadKey() override;
  bool StdoutIsCharDevice() override { return stdoutIsCharDevice_; }
  void ClearScreen() override;
  bool StopRequested() override;
  void IgnoreConsoleInterrupt() override;
  // Another run holds one of the board's flash files (taken as the board was
  // built, before any of them was read), or nothing needs locking.
  RunLockState LockControllers() override;
  std::vector<IpmiDeviceInfo> IpmiDevices() override;
  bool OpenIpmiDevice(const std::string& name) override;
  bool SendIpmiDevice(const IpmiDeviceMessage& request) override;
  IpmiDeviceWait ReceiveIpmiDevice(IpmiDeviceMessage& answer, uint32_t timeoutMs) override;
  bool OpenSmbusDevice(std::string& name) override;
  SmbusDeviceResult SmbusDeviceBlockWrite(uint8_t address, uint8_t command,
                                          const std::vector<uint8_t>& block) override;
  SmbusDeviceResult SmbusDeviceBlockRead(uint8_t address, uint8_t command,
                                         std::vector<uint8_t>& block) override;
  // Brings every flash file up to date; a file it cannot write ends the run
  // (125) before the program can report an outcome the board did not keep.
  void SyncDevices() override;

  BoardContext& Context() { return context_; }
  uint64_t NowUs() const { return context_.clock.NowUs(); }
  void SetPortAccessCostUs(uint32_t us) { portAccessUs_ = us; }
  uint64_t PortAccesses() const { return portAccesses_; }
  // Starts the trace (see SimTrace); false when the file cannot be written.
  bool OpenTrace(const std::string& path, bool ports) { return context_.trace.Open(path, ports); }

  // Console: each entry is the bytes of one key press; when they are used up
  // ReadKey asks the live console, if there is one, and otherwise reports the
  // end of input.
  void SetKeys(std::vector<std::string> keys) { keys_.assign(keys.begin(), keys.end()); }
  void SetLiveConsole(std::function<int()> readKey) { liveConsole_ = std::move(readKey); }
  size_t KeysLeft() const { return keys_.size(); }
  void SetStdoutIsCharDevice(bool value) { stdoutIsCharDevice_ = value; }
  bool ConsoleInterruptIgnored() const { return interruptIgnored_; }

  // Signals from outside: Ctrl+C, a terminate request, the session closing.
  // tolvanex-sim takes its process's stop signals as the program does on
  // Linux (a CStopSignals lives while it runs) and calls UseProcessSignals:
  // the board then reads their flag, and a scheduled signal is sent to the
  // process itself. Elsewhere (unit tests) a scheduled signal only notes the
  // request on the board, unless the console interrupt is ignored.
  void UseProcessSignals() { processSignals_ = true; }
  // The signal arrives once the clock reaches `atUs` (the board time the
  // trace stamps show), in the middle of whatever the program is doing then.
  void ScheduleSignal(int signal, uint64_t atUs);
  // The signal arrives while the program waits for its `key`th key (from 1);
  // that key is not read when the signal ends the wait.
  void ScheduleSignalAtKey(int signal, size_t key);
  int ScreensCleared() const { return screensCleared_; }

  void SetPciBiosPresent(bool present) { pciBiosPresent_ = present; }
  PhysicalMemory& Memory() { return memory_; }

  // Devices. The Add functions create a device once and return it thereafter;
  // the KCS interface stands in front of the BMC (created with it if needed).
  BmcController& AddBmc();
  KcsInterface& AddKcs();
  SmbusHost& AddSmbusHost();
  // A kernel driver takes the KCS interface (its ports read 0xFF and drop
  // writes, as on a machine where the program leaves them to the driver) and
  // offers the kernel's IPMI device /dev/ipmiN in front of the BMC.
  KernelIpmiDevice& AddKernelIpmiDevice(unsigned number = 0);
  KernelIpmiDevice* IpmiDevice() { return kcsDevice_; }
  // The kernel's SSIF driver takes the controller behind an SMBus IPMI
  // interface and offers /dev/ipmiN in front of it; false when the number is
  // taken already.
  bool AddSsifIpmiDevice(unsigned number, IpmiController& controller);
  // A flash file the board keeps (locked as it was attached).
  void AddFlashFile(const FlashStore& flash) { flashFiles_.push_back(&flash); }
  // A kernel driver takes the SMBus host controller (its configuration space
  // cannot be read, as on a machine where the program leaves it to the
  // driver) and offers the kernel's SMBus device /dev/i2c-0 onto its bus.
  KernelSmbusDevice& AddKernelSmbusDevice();
  KernelSmbusDevice* SmbusKernelDevice() { return smbusDevice_.get(); }
  BmcController* Bmc() { return bmc_.get(); }
  KcsInterface* Kcs() { return kcs_.get(); }
  SmbusHost* Smbus() { return smbus_.get(); }
  // A controller on the BMC's IPMB bus; nullptr when there is none.
  IpmiController* IpmbController(uint8_t address);
  // A device on the SMBus by its 8-bit address; nullptr when there is none.
  SmbusSlave* SmbusDevice(uint8_t address);
  template <class T>
  T* SmbusDeviceAs(uint8_t address) {
    return dynamic_cast<T*>(SmbusDevice(address));
  }

  // The folder of the board file, where devices keep their files ("" when built from text).
  const std::string& Directory() const { return directory_; }
  void SetDirectory(std::string directory) { directory_ = std::move(directory); }

 private:
  PortDevice* Route(uint16_t port);
  // True (after saying so once, as the program on Linux does) for a port of
  // the KCS interface while a kernel driver owns it.
  bool KcsOwnedByDriver(uint16_t port);
  // True (after saying so once) while a kernel driver owns the SMBus host controller.
  bool SmbusOwnedByDriver();
  void Send(int signal);
  // Sends the timed signals due by now, then arms the clock for the next.
  void SendDueSignals();
  void ArmClock();

  BoardContext context_;
  uint32_t portAccessUs_ = kDefaultPortAccessUs;
  uint64_t portAccesses_ = 0;
  std::vector<PortDevice*> portDevices_;
  std::unique_ptr<BmcController> bmc_;
  std::unique_ptr<KcsInterface> kcs_;
  std::unique_ptr<SmbusHost> smbus_;
  // The kernel's IPMI devices by the number of their /dev/ipmiN.
  std::map<unsigned, std::unique_ptr<KernelIpmiDevice>> ipmiDevices_;
  KernelIpmiDevice* kcsDevice_ = nullptr;
  KernelIpmiDevice* openDevice_ = nullptr;
  std::string openName_;
  std::vector<const FlashStore*> flashFiles_;
  std::unique_ptr<KernelSmbusDevice> smbusDevice_;
  bool smbusOwnerNoticed_ = false;
  bool kcsOwnerNoticed_ = false;
  // Cuts waits on a port short, unless the trace shows every port access.
  QuietPolls polls_;
  PhysicalMemory memory_;
  std::deque<std::string> keys_;
  std::function<int()> liveConsole_;
  bool stdoutIsCharDevice_ = false;
  bool interruptIgnored_ = false;
  struct ScheduledSignal {
    int signal;
    uint64_t atUs;  // by time, when atKey is 0
    size_t atKey;
  };
  std::vector<ScheduledSignal> signals_;
  size_t keysAsked_ = 0;
  bool processSignals_ = false;
  bool stopRequested_ = false;
  int screensCleared_ = 0;
  bool pciBiosPresent_ = true;
  std::string directory_;
};

// Installs a board as the platform for one scope and removes it afterwards.
class BoardInstallation {
 public:
  explicit BoardInstallation(VirtualBoard& board) { InstallPlatform(&board); }
  ~BoardInstallation() { InstallPlatform(nullptr); }
  BoardInstallation(const BoardInstallation&) = delete;
  BoardInstallation& operator=(const BoardInstallation&) = delete;
};

}  // namespace sim
