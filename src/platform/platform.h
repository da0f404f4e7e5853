// The one seam between the program and the machine: ports, clocks, the SMBus
// controller's PCI configuration, physical memory and the console. Everything
// above it is the same on real hardware and on the virtual board.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Key codes handed out by Platform::ReadKey besides plain bytes.
inline constexpr int kKeyBackspace = 8;
inline constexpr int kKeyEnter = 13;
inline constexpr int kKeyEscape = 27;
// A multi-byte terminal sequence (arrow keys, function keys): no question takes it.
inline constexpr int kKeySequence = 0x100;
// No more keys will come (end of input, a read error, a hang-up).
inline constexpr int kKeyEndOfInput = 0x101;

// One message through the kernel's IPMI device. A request goes to the BMC
// itself (address 0x20, through the system interface) or to an IPMB address on
// `channel`, where the kernel does the Send Message / Get Message bridging.
// The kernel hands the message id back with the answer.
struct IpmiDeviceMessage {
  long msgid = 0;
  uint8_t address = 0;  // 8-bit responder address
  uint8_t channel = 0;
  uint8_t netFn = 0;
  uint8_t lun = 0;
  uint8_t command = 0;
  std::vector<uint8_t> data;  // in an answer, the completion code comes first
};

// One of the kernel's IPMI devices and what the kernel says of the system
// interface behind it.
struct IpmiDeviceInfo {
  std::string name;    // "/dev/ipmi1"
  std::string type;    // the interface's type: "kcs", "ssif", "bt", ...; "" when the kernel does not say
  std::string params;  // where the interface is, as the kernel describes it
                       // ("kcs,i/o,0xca2,rsp=1,..."); "" when it does not (an SSIF interface)
};

enum class IpmiDeviceWait : uint8_t {
  kMessage,  // an answer was taken off the device
  kTimeout,  // none arrived in time
  kFailed,   // the device refused the read
};

enum class SmbusDeviceResult : uint8_t {
  kOk,
  kHeld,    // a kernel driver holds the device's address: it is not ours to talk to
  kFailed,  // the transfer failed (no acknowledge, a bad count, a block too long)
};

// Whether this run has the controllers to itself.
enum class RunLockResult : uint8_t {
  kTaken,
  kHeld,    // another run holds them
  kFailed,  // the lock could not be taken at all
};

struct RunLockState {
  RunLockResult result = RunLockResult::kTaken;
  std::string path;    // the lock file ("" when nothing needed locking)
  long holder = 0;     // kHeld: the holder's process id, 0 when it cannot be told
  std::string reason;  // kFailed: why
};

// The most an SMBus block transfer through the kernel carries.
inline constexpr size_t kSmbusDeviceBlockMax = 32;

class Platform {
 public:
  virtual ~Platform() = default;

  // Byte-wide I/O ports, in program order.
  virtual uint8_t InPort(uint16_t port) = 0;
  virtual void OutPort(uint16_t port, uint8_t value) = 0;

  // Milliseconds since the platform was installed, never decreasing.
  virtual uint32_t TickMs() = 0;
  virtual void DelayMs(uint32_t ms) = 0;
  virtual void DelayUs(uint32_t us) = 0;

  // Configuration space of the SMBus host controller (bus 0, device 31,
  // function 3). False means the access failed or the device is not there.
  virtual bool PciPresent() = 0;
  virtual bool PciReadWord(uint8_t reg, uint16_t& value) = 0;
  virtual bool PciWriteByte(uint8_t reg, uint8_t value) = 0;

  // Reads physical memory (the BIOS area below 1 MiB, or a table above it).
  virtual bool ReadPhysical(uint64_t address, uint8_t* buffer, size_t length) = 0;

  // One key without echo. End of input and a stop request yield
  // kKeyEndOfInput, and again at every later call; Backspace (127 or 8)
  // yields kKeyBackspace, LF and CR yield kKeyEnter, a multi-byte escape
  // sequence yields kKeySequence.
  virtual int ReadKey() = 0;
  virtual bool StdoutIsCharDevice() = 0;
  virtual void ClearScreen() = 0;

  // Whether the user or the system asked the run to end (Ctrl+C, a terminate
  // request, the session closing). A request is only noted when it comes;
  // the flows ask here at their safe points, between requests. A platform
  // that cannot be asked to stop never is.
  virtual bool StopRequested() { return false; }
  // From here to the end of the run nothing breaks it off: Ctrl+C and the
  // other stop requests are ignored, and one noted before is forgotten.
  virtual void IgnoreConsoleInterrupt() = 0;

  // Two runs at once would interleave their transactions on the same
  // controllers. Takes them for this run, exclusively, until the platform goes
  // away or the process ends (a run that dies never blocks the next one);
  // called before any port, device or PCI function is touched.
  virtual RunLockState LockControllers() = 0;

  // The kernel's IPMI devices, in the order of their numbers, offered only
  // when a kernel driver owns the BMC's KCS interface (raw port access would
  // corrupt its transactions). Which of them is the KCS interface's is for the
  // caller to tell: another may be another controller's (an SSIF interface).
  virtual std::vector<IpmiDeviceInfo> IpmiDevices() = 0;
  // Opens one of them for the rest of the run; false when it does not open.
  virtual bool OpenIpmiDevice(const std::string& name) = 0;
  virtual bool SendIpmiDevice(const IpmiDeviceMessage& request) = 0;
  // Waits up to timeoutMs (0: only what is already there) for one answer.
  virtual IpmiDeviceWait ReceiveIpmiDevice(IpmiDeviceMessage& answer, uint32_t timeoutMs) = 0;

  // The kernel's SMBus device of the chipset's SMBus adapter, offered only
  // when a kernel driver owns the host controller. False when there is none;
  // else `name` says which device it is. Addresses are 8-bit (write form).
  virtual bool OpenSmbusDevice(std::string& name) = 0;
  virtual SmbusDeviceResult SmbusDeviceBlockWrite(uint8_t address, uint8_t command,
                                                  const std::vector<uint8_t>& block) = 0;
  virtual SmbusDeviceResult SmbusDeviceBlockRead(uint8_t address, uint8_t command,
                                                 std::vector<uint8_t>& block) = 0;

  // The run is done with the controllers and is about to report how it went:
  // whatever the platform holds of their state must be durable by then. A
  // controller on a real board keeps each flash write as it takes it, so the
  // hardware has nothing left to do.
  virtual void SyncDevices() {}
};

// The installed platform. The binaries install theirs before anything runs;
// unit tests install a virtual board.
Platform& CurrentPlatform();
void InstallPlatform(Platform* platform);

// Maps the bytes of one key press, as read at once from a terminal or a key
// script, to a key code (see ReadKey); no bytes at all is the end of input.
int DecodeKeyBytes(const uint8_t* bytes, size_t count);
