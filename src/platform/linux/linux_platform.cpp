#include "platform/linux/linux_platform.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

#include "platform/linux/pci_function.h"

// Port instructions exist only on x86; elsewhere /dev/port is the way in.
#if defined(__x86_64__) || defined(__i386__)
#include <sys/io.h>
#define TOLVANEX_PORT_INSTRUCTIONS 1
#else
#define TOLVANEX_PORT_INSTRUCTIONS 0
#endif

namespace {

constexpr char kIoPortsPath[] = "/proc/ioports";
constexpr char kDevPortPath[] = "/dev/port";
constexpr char kDevMemPath[] = "/dev/mem";
constexpr char kSmbusConfigPath[] = "/sys/bus/pci/devices/0000:00:1f.3/config";
constexpr char kEntryPointPath[] = "/sys/firmware/dmi/tables/smbios_entry_point";
constexpr char kTablePath[] = "/sys/firmware/dmi/tables/DMI";
// Where every run of the program on this machine meets the others.
constexpr char kRunLockFolder[] = "/run/lock";
constexpr char kRunLockName[] = "tolvanex.lock";

constexpr size_t kPortCount = 0x10000;
constexpr uint8_t kAbsentPortValue = 0xFF;
// The BMC's KCS interface: data and command/status registers.
constexpr uint32_t kKcsFirstPort = 0x0CA2;
constexpr uint32_t kKcsLastPort = 0x0CA3;

// Physical memory below this is read; above it, mapped.
constexpr uint64_t kLowMemoryEnd = 0x100000;

constexpr size_t kMaxListingBytes = 1u << 20;
constexpr size_t kMaxEntryPointBytes = 0x100;
constexpr size_t kMaxTableBytes = 4u << 20;

constexpr uint64_t kNsPerUs = 1000;
constexpr uint64_t kNsPerMs = 1000 * kNsPerUs;
constexpr uint64_t kNsPerSecond = 1000 * kNsPerMs;

constexpr char kClearScreen[] = "\x1b[H\x1b[2J";

void Notice(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// pread() of exactly `length` bytes, resuming short reads.
bool ReadFully(int fd, uint8_t* buffer, size_t length, off_t offset) {
  while (length != 0) {
    const ssize_t got = pread(fd, buffer, length, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buffer += got;
    length -= static_cast<size_t>(got);
    offset += got;
  }
  return true;
}

// The whole of a small kernel file (their sizes are not known in advance);
// false when it cannot be read or is longer than `maxBytes`.
bool ReadWholeFile(const char* path, size_t maxBytes, std::vector<uint8_t>& contents) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  contents.assign(maxBytes + 1, 0);
  size_t used = 0;
  bool ok = true;
  while (used < contents.size()) {
    const ssize_t got = read(fd, contents.data() + used, contents.size() - used);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ok = false;
    if (got <= 0) break;
    used += static_cast<size_t>(got);
  }
  close(fd);
  contents.resize(used);
  return ok && used <= maxBytes;
}

uint64_t NsSince(const timespec& start) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const int64_t ns = (static_cast<int64_t>(now.tv_sec) - start.tv_sec) * static_cast<int64_t>(kNsPerSecond) +
                     (now.tv_nsec - start.tv_nsec);
  return static_cast<uint64_t>(ns);
}

// Sleeps until `ns` from now on the monotonic clock; a signal only shortens
// one turn, the deadline stays.
void SleepNs(uint64_t ns) {
  timespec until{};
  clock_gettime(CLOCK_MONOTONIC, &until);
  const uint64_t total = static_cast<uint64_t>(until.tv_nsec) + ns;
  until.tv_sec += static_cast<time_t>(total / kNsPerSecond);
  until.tv_nsec = static_cast<long>(total % kNsPerSecond);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

}  // namespace

LinuxPlatform::LinuxPlatform() : ports_(kPortCount, PortState::Unchecked), keys_(STDIN_FILENO) {
  clock_gettime(CLOCK_MONOTONIC, &start_);
}

LinuxPlatform::~LinuxPlatform() {
  if (devPort_ >= 0) close(devPort_);
  if (devMem_ >= 0) close(devMem_);
}

// ---- ports ----

uint8_t LinuxPlatform::InPort(uint16_t port) {
  if (!PortOpen(port)) return kAbsentPortValue;
#if TOLVANEX_PORT_INSTRUCTIONS
  if (portAccess_ == PortAccess::Instructions) return inb(port);
#endif
  uint8_t value = kAbsentPortValue;
  return ReadFully(devPort_, &value, 1, port) ? value : kAbsentPortValue;
}

void LinuxPlatform::OutPort(uint16_t port, uint8_t value) {
  if (!PortOpen(port)) return;
#if TOLVANEX_PORT_INSTRUCTIONS
  if (portAccess_ == PortAccess::Instructions) {
    outb(value, port);
    return;
  }
#endif
  while (pwrite(devPort_, &value, 1, port) < 0 && errno == EINTR) {
  }
}

bool LinuxPlatform::PortOpen(uint16_t port) {
  if (ports_[port] != PortState::Unchecked) return ports_[port] == PortState::Open;
  uint32_t first = port;
  uint32_t last = port;
  InterfaceRange(port, first, last);
  if (HeldByDriver(first, last)) {
    // The whole interface stays untouched, not just this register.
    std::fill(ports_.begin() + first, ports_.begin() + last + 1, PortState::Absent);
    return false;
  }
  ports_[port] = GrantPort(port) ? PortState::Open : PortState::Absent;
  return ports_[port] == PortState::Open;
}

void LinuxPlatform::InterfaceRange(uint16_t port, uint32_t& first, uint32_t& last) const {
  if (port >= kKcsFirstPort && port <= kKcsLastPort) {
    first = kKcsFirstPort;
    last = kKcsLastPort;
  } else if (smbusFirstPort_ != 0 && port >= smbusFirstPort_ && port - smbusFirstPort_ < kSmbusWindowPorts) {
    first = smbusFirstPort_;
    last = smbusFirstPort_ + kSmbusWindowPorts - 1;
  }
}

bool LinuxPlatform::GrantPort(uint16_t port) {
  if (portAccess_ == PortAccess::Unchecked) portAccess_ = ChoosePortAccess(port);
  switch (portAccess_) {
#if TOLVANEX_PORT_INSTRUCTIONS
    case PortAccess::Instructions:
      return ioperm(port, 1, 1) == 0;
#endif
    case PortAccess::DevPort:
      return true;
    default:
      return false;
  }
}

LinuxPlatform::PortAccess LinuxPlatform::ChoosePortAccess(uint16_t port) {
  std::string reasons;
#if TOLVANEX_PORT_INSTRUCTIONS
  if (ioperm(port, 1, 1) == 0) return PortAccess::Instructions;
  reasons = std::string("ioperm: ") + std::strerror(errno) + "; ";
#else
  (void)port;
#endif
  devPort_ = open(kDevPortPath, O_RDWR | O_CLOEXEC);
  if (devPort_ >= 0) return PortAccess::DevPort;
  reasons += std::string(kDevPortPath) + ": " + std::strerror(errno);
  Notice("tolvanex: no access to the I/O ports (" + reasons +
         "); treating the controller interfaces as absent (run it as root on the board itself)");
  return PortAccess::None;
}

const std::vector<IoPortEntry>& LinuxPlatform::IoPortTable() {
  if (!ioportsRead_) {
    ioportsRead_ = true;
    std::vector<uint8_t> text;
    if (ReadWholeFile(kIoPortsPath, kMaxListingBytes, text)) {
      ioports_ = ParseIoPorts(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
    }
  }
  return ioports_;
}

bool LinuxPlatform::HeldByDriver(uint32_t first, uint32_t last) {
  const IoPortEntry* claim = FindDriverClaim(IoPortTable(), first, last);
  if (claim == nullptr) return false;
  if (std::find(driversNoticed_.begin(), driversNoticed_.end(), claim->name) == driversNoticed_.end()) {
    driversNoticed_.push_back(claim->name);
    Notice(DriverClaimNotice(claim->name, first, last));
  }
  return true;
}

// ---- PCI configuration of 0:31.3 ----

bool LinuxPlatform::ReadPciConfig(uint8_t reg, uint8_t* buffer, size_t length) {
  const int fd = open(kSmbusConfigPath, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ReadFully(fd, buffer, length, reg);
  close(fd);
  return ok;
}

bool LinuxPlatform::SmbusFunction() {
  if (smbusFunction_ == Verdict::Unchecked) {
    // Whether the function is an SMBus host controller is the hardware-access
    // layer's check (its class code); here it only has to be there.
    uint8_t header[kPciHeaderBytes] = {};
    const bool ok = ReadPciConfig(0, header, sizeof header);
    smbusFunction_ = ok ? Verdict::Yes : Verdict::No;
    if (ok) smbusFirstPort_ = SmbusWindowBase(header, sizeof header);
  }
  return smbusFunction_ == Verdict::Yes;
}

bool LinuxPlatform::SmbusPortsFree() {
  if (smbusPortsFree_ == Verdict::Unchecked) {
    const bool held =
        smbusFirstPort_ != 0 && HeldByDriver(smbusFirstPort_, smbusFirstPort_ + kSmbusWindowPorts - 1);
    smbusPortsFree_ = held ? Verdict::No : Verdict::Yes;
  }
  return smbusPortsFree_ == Verdict::Yes;
}

bool LinuxPlatform::PciPresent() { return SmbusFunction(); }

bool LinuxPlatform::PciReadWord(uint8_t reg, uint16_t& value) {
  // A controller a kernel driver is using does not exist for us: without its
  // base nobody addresses its ports or changes its configuration.
  if (!SmbusFunction() || !SmbusPortsFree()) return false;
  uint8_t bytes[2] = {};
  if (!ReadPciConfig(reg, bytes, sizeof bytes)) return false;
  value = static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
  return true;
}

bool LinuxPlatform::PciWriteByte(uint8_t reg, uint8_t value) {
  if (!SmbusFunction() || !SmbusPortsFree()) return false;
  const int fd = open(kSmbusConfigPath, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t put = 0;
  do {
    put = pwrite(fd, &value, 1, reg);
  } while (put < 0 && errno == EINTR);
  close(fd);
  return put == 1;
}

// ---- physical memory ----

bool LinuxPlatform::ReadDevMem(uint64_t address, uint8_t* buffer, size_t length) {
  if (!devMemTried_) {
    devMemTried_ = true;
    devMem_ = open(kDevMemPath, O_RDONLY | O_CLOEXEC);
  }
  if (devMem_ < 0 || !RangeInside(address, length, 0, INT64_MAX)) return false;
  if (address + length <= kLowMemoryEnd)
    return ReadFully(devMem_, buffer, length, static_cast<off_t>(address));
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (pageSize <= 0) return false;
  const uint64_t pageBase = address & ~(static_cast<uint64_t>(pageSize) - 1);
  const size_t span = static_cast<size_t>(address - pageBase) + length;
  void* mapped = mmap(nullptr, span, PROT_READ, MAP_SHARED, devMem_, static_cast<off_t>(pageBase));
  if (mapped == MAP_FAILED) return false;
  std::memcpy(buffer, static_cast<const uint8_t*>(mapped) + (address - pageBase), length);
  munmap(mapped, span);
  return true;
}

const CFirmwareView& LinuxPlatform::FirmwareView() {
  if (!firmwareViewRead_) {
    firmwareViewRead_ = true;
    std::vector<uint8_t> entryPoint;
    std::vector<uint8_t> table;
    if (ReadWholeFile(kEntryPointPath, kMaxEntryPointBytes, entryPoint) &&
        ReadWholeFile(kTablePath, kMaxTableBytes, table)) {
      firmwareView_ = CFirmwareView(std::move(entryPoint), std::move(table));
    }
  }
  return firmwareView_;
}

const std::vector<uint8_t>& LinuxPlatform::BiosArea() {
  if (!biosAreaRead_) {
    biosAreaRead_ = true;
    std::vector<uint8_t> area(kBiosAreaEnd - kBiosAreaStart);
    const bool fromMemory = ReadDevMem(kBiosAreaStart, area.data(), area.size());
    // UEFI boards keep the entry point elsewhere; the kernel's copy then
    // stands in for the area.
    if (fromMemory && HasSmbiosAnchor(area.data(), area.size())) {
      biosArea_ = std::move(area);
    } else if (FirmwareView().Read(kBiosAreaStart, area.data(), area.size()) || fromMemory) {
      biosArea_ = std::move(area);
    }
  }
  return biosArea_;
}

bool LinuxPlatform::ReadPhysical(uint64_t address, uint8_t* buffer, size_t length) {
  if (length == 0) return true;
  if (RangeInside(address, length, kBiosAreaStart, kBiosAreaEnd - kBiosAreaStart)) {
    const std::vector<uint8_t>& area = BiosArea();
    if (area.empty()) return false;
    std::memcpy(buffer, area.data() + (address - kBiosAreaStart), length);
    return true;
  }
  return ReadDevMem(address, buffer, length) || FirmwareView().Read(address, buffer, length);
}

// ---- time ----

uint32_t LinuxPlatform::TickMs() { return static_cast<uint32_t>(NsSince(start_) / kNsPerMs); }

void LinuxPlatform::DelayMs(uint32_t ms) { SleepNs(ms * kNsPerMs); }

void LinuxPlatform::DelayUs(uint32_t us) { SleepNs(us * kNsPerUs); }

// ---- console ----

int LinuxPlatform::ReadKey() {
  // Whatever the program has written must be on the screen before it waits.
  std::fflush(stdout);
  std::fflush(stderr);
  return keys_.ReadKey();
}

bool LinuxPlatform::StdoutIsCharDevice() {
  struct stat info {};
  return fstat(STDOUT_FILENO, &info) == 0 && S_ISCHR(info.st_mode);
}

void LinuxPlatform::ClearScreen() {
  // A redirected screen has nothing to clear; the sequence would only litter the file.
  if (!isatty(STDOUT_FILENO)) return;
  std::fputs(kClearScreen, stdout);
  std::fflush(stdout);
}

bool LinuxPlatform::StopRequested() { return CStopSignals::Requested(); }

void LinuxPlatform::IgnoreConsoleInterrupt() { CStopSignals::Ignore(); }

// ---- one run at a time ----

RunLockState LinuxPlatform::LockControllers() {
  // A minimal system (an initramfs) may not have the folder yet; when it
  // cannot be made, the lock file does not open and says why.
  std::error_code ignored;
  std::filesystem::create_directories(kRunLockFolder, ignored);
  return runLock_.Take(std::string(kRunLockFolder) + "/" + kRunLockName);
}

// ---- the kernel's IPMI device ----

std::vector<IpmiDeviceInfo> LinuxPlatform::IpmiDevices() {
  // Only in place of a KCS interface a kernel driver holds: with the ports
  // free the raw interface is the way in.
  if (!HeldByDriver(kKcsFirstPort, kKcsLastPort)) return {};
  return ListIpmiDevices();
}

bool LinuxPlatform::OpenIpmiDevice(const std::string& name) { return ipmiDevice_.Open(name); }

bool LinuxPlatform::SendIpmiDevice(const IpmiDeviceMessage& request) { return ipmiDevice_.Send(request); }

IpmiDeviceWait LinuxPlatform::ReceiveIpmiDevice(IpmiDeviceMessage& answer, uint32_t timeoutMs) {
  return ipmiDevice_.Receive(answer, timeoutMs);
}

// ---- the kernel's SMBus device ----

bool LinuxPlatform::OpenSmbusDevice(std::string& name) {
  // Only in place of a host controller a kernel driver holds: with its ports
  // free the raw controller is the way in.
  if (!SmbusFunction() || SmbusPortsFree()) return false;
  return i2cDevice_.Open(name);
}

SmbusDeviceResult LinuxPlatform::SmbusDeviceBlockWrite(uint8_t address, uint8_t command,
                                                       const std::vector<uint8_t>& block) {
  return i2cDevice_.BlockWrite(address, command, block);
}

SmbusDeviceResult LinuxPlatform::SmbusDeviceBlockRead(uint8_t address, uint8_t command,
                                                      std::vector<uint8_t>& block) {
  return i2cDevice_.BlockRead(address, command, block);
}
