// The one seam between the program and the machine: ports, clocks, the SMBus
// controller's PCI configuration, physical memory and the console. Everything
// above it is the same on real hardware and on the virtual board.
#pragma once

#include <cstddef>
#include <cstdint>

// Key codes handed out by Platform::ReadKey besides plain bytes.
inline constexpr int kKeyBackspace = 8;
inline constexpr int kKeyEnter = 13;
inline constexpr int kKeyEscape = 27;
// A multi-byte terminal sequence (arrow keys, function keys): no question takes it.
inline constexpr int kKeySequence = 0x100;
// No more keys will come (end of input, a read error, a hang-up).
inline constexpr int kKeyEndOfInput = 0x101;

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

  // One key without echo. End of input yields kKeyEndOfInput, and again at
  // every later call; Backspace (127 or 8) yields kKeyBackspace, LF and CR
  // yield kKeyEnter, a multi-byte escape sequence yields kKeySequence.
  virtual int ReadKey() = 0;
  virtual bool StdoutIsCharDevice() = 0;
  virtual void ClearScreen() = 0;
  virtual void IgnoreConsoleInterrupt() = 0;
};

// The installed platform. The binaries install theirs before anything runs;
// unit tests install a virtual board.
Platform& CurrentPlatform();
void InstallPlatform(Platform* platform);

// Maps the bytes of one key press, as read at once from a terminal or a key
// script, to a key code (see ReadKey); no bytes at all is the end of input.
int DecodeKeyBytes(const uint8_t* bytes, size_t count);
