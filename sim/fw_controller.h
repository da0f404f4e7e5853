// The firmware-transfer command set of a controller that holds flash: enter
// and leave transfer mode (with the transfer key, after a latency), the
// segment register, write, read and range checksum, and the OEM maintenance
// commands (platform check, restoration of the non-volatile settings,
// front-panel lock). The same engine answers the BMC form (NetFn 08h/30h
// requests, on the BMC and on controllers bridged through it) and the direct
// HSC form (SMBus commands 0x38-0x3F, sim/direct_hsc.h); each command is one
// function from request data to an answer.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "board_context.h"
#include "flash.h"
#include "ipmi_controller.h"

namespace sim {

inline constexpr uint8_t kNetFnFirmware = 0x08;
inline constexpr uint8_t kNetFnOem = 0x30;

// BMC form command numbers (NetFn 08h).
inline constexpr uint8_t kCmdEnterTransfer = 0x00;
inline constexpr uint8_t kCmdWriteData = 0x01;
inline constexpr uint8_t kCmdReadData = 0x02;
inline constexpr uint8_t kCmdRangeChecksum = 0x03;
inline constexpr uint8_t kCmdExitTransfer = 0x04;
inline constexpr uint8_t kCmdSetSegment = 0x05;
// OEM command numbers (NetFn 30h).
inline constexpr uint8_t kCmdRestoreNvConfig = 0x02;
inline constexpr uint8_t kCmdCheckPlatform = 0x0F;
inline constexpr uint8_t kCmdLockFrontPanel = 0x1E;

inline constexpr uint8_t kCcParameterOutOfRange = 0xC9;
inline constexpr uint8_t kCcCannotReturnCount = 0xCA;
inline constexpr uint8_t kCcNotInPresentState = 0xD5;

// When an injected fault strikes. Requests are counted per command, from 1
// (the third WriteData is request 3 of WriteData). With neither request
// numbers nor a range the fault strikes every request of its command; `times`
// limits how often it strikes in all (-1: no limit).
struct FaultTrigger {
  bool armed = false;
  std::vector<uint32_t> requests;
  bool ranged = false;
  uint32_t first = 0;  // inclusive flash addresses (segment << 16 | offset)
  uint32_t last = 0;
  int times = -1;
  uint8_t code = kCcUnspecified;  // the completion code of faults that answer one
  uint32_t bytes = 0;             // shortRead: the flash bytes the answer carries

  // Whether the fault strikes request `number` touching [first, last]
  // (`addressed` false for a request without flash addresses); counts a use.
  bool Strikes(uint32_t number, bool addressed, uint32_t firstAddress, uint32_t lastAddress);
};

enum class WriteLie { Drop, Corrupt };

struct FirmwareFaults {
  FirmwareFaults() { refuseSetSegment.code = kCcInvalidCommand; }

  FaultTrigger refuseWrite;            // WriteData answered with `code`, nothing written
  FaultTrigger shortRead;              // ReadData answers only `bytes` flash bytes
  FaultTrigger readOutOfRange;         // ReadData answered 0xC9 as if past the flash end
  FaultTrigger refuseSetSegment;       // SetSegment answered with `code` (0xC1: no segment register)
  FaultTrigger neverEnter;             // enter accepted, the mode stays operational
  FaultTrigger neverLeave;             // exit accepted, the mode stays transfer
  FaultTrigger hangSetSegment;         // direct HSC: busy until reset
  FaultTrigger hangWriteData;          // direct HSC: busy until reset, nothing written
  FaultTrigger restoreNeverCompletes;  // the restoration reports "in progress" for ever
  FaultTrigger lockFails;              // LockFrontPanel answered with `code`
  FaultTrigger wrongChecksum;          // GetRangeChecksum answers the sum plus one
  FaultTrigger writeLie;               // WriteData acknowledged, then dropped or corrupted
  WriteLie writeLieKind = WriteLie::Drop;
  uint32_t writeLieSeed = 1;  // which byte and bit a corruption flips
};

struct FirmwareSettings {
  std::array<uint8_t, 5> transferKey{};
  std::array<uint8_t, 3> confirmation{};
  uint64_t enterLatencyMs = 1000;        // from the enter request to transfer mode
  uint64_t exitLatencyMs = 3000;         // from the exit request to operational mode
  bool segmentResetOnModeChange = true;  // the segment register reads 0 after enter and exit
  uint32_t maxReadCount = 64;            // larger ReadData requests are answered 0xCA
  uint8_t exitWaitS = 30;                // the wait the extended exit announces (0: none announced)
  bool platformChanged = false;          // the platform check's answer byte
  uint64_t restoreMs = 2000;             // how long a restoration runs
  bool versionsFromFlash = true;         // Get Device ID versions from the flash's information blocks
  bool operationalReads = true;          // ReadData and SetSegment answer in operational mode too
};

// The versions a controller finds in its own flash's information blocks.
struct FlashVersions {
  bool boot = false;
  uint8_t bootMajor = 0, bootMinor = 0;
  bool op = false;
  uint8_t opMajor = 0, opMinor = 0;
  bool pia = false;
  uint8_t piaMajor = 0, piaMinor = 0;
};
FlashVersions FindFlashVersions(const FlashStore& flash);

class FirmwareTransfer {
 public:
  enum class Command { Enter, Write, Read, Checksum, Exit, SetSegment, CheckPlatform, Restore, Lock, Count };

  FirmwareTransfer(BoardContext& context, uint16_t lastSegment);

  FlashStore& Flash() { return flash_; }
  FirmwareSettings& Settings() { return settings_; }
  FirmwareFaults& Faults() { return faults_; }

  bool InTransferMode();
  // Puts the controller into a mode at once (power-on state, tests).
  void SetTransferMode(bool transfer);
  // Powers on in the mode the flash file kept: a controller keeps its mode
  // across a loss of power. False when the file names no mode it knows.
  bool TakeModeFromFlash(std::string& error);
  uint16_t SegmentRegister() const { return segment_; }
  bool FrontPanelLocked() const { return locked_; }
  uint32_t Restorations() const { return restorations_; }
  uint32_t Requests(Command command) const { return counts_[static_cast<size_t>(command)]; }
  // Sets what Get Device ID reports: the mode bit, and the running versions.
  void Present(DeviceIdentity& identity);

  // The commands, request data in, answer out (both forms).
  IpmiAnswer Enter(std::span<const uint8_t> data);
  IpmiAnswer Exit(std::span<const uint8_t> data);
  IpmiAnswer SetSegment(std::span<const uint8_t> data);
  IpmiAnswer WriteData(std::span<const uint8_t> data);
  IpmiAnswer ReadData(std::span<const uint8_t> data);
  IpmiAnswer RangeChecksum(std::span<const uint8_t> data);
  IpmiAnswer CheckPlatform(std::span<const uint8_t> data);
  IpmiAnswer RestoreNvConfig(std::span<const uint8_t> data);
  IpmiAnswer LockFrontPanel(std::span<const uint8_t> data);

  // Direct HSC: whether this request hangs the controller until a reset (it
  // then runs no command); a reset clears the segment register.
  bool Hangs(uint8_t hscCommand, std::span<const uint8_t> data);
  void Reset();

  // The BMC form's NetFn 08h and 30h commands as dispatcher rows: {netFn,
  // command, minimum length, concealed request}.
  struct Row {
    uint8_t netFn;
    uint8_t command;
    size_t minLength;
    bool concealed;
    IpmiAnswer (FirmwareTransfer::*run)(std::span<const uint8_t>);
  };
  static std::span<const Row> Rows();

 private:
  uint32_t Count(Command command) { return ++counts_[static_cast<size_t>(command)]; }
  void Settle();
  void Schedule(bool toTransfer, uint64_t latencyMs);
  uint32_t NextLieRandom();

  BoardContext& context_;
  FlashStore flash_;
  FirmwareSettings settings_;
  FirmwareFaults faults_;
  bool transfer_ = false;
  bool switchPending_ = false;
  bool switchToTransfer_ = false;
  uint64_t switchAtUs_ = 0;
  uint16_t segment_ = 0;
  bool locked_ = false;
  bool restoring_ = false;
  bool restoreStuck_ = false;
  uint64_t restoreDoneAtUs_ = 0;
  uint32_t restorations_ = 0;
  bool versionsStale_ = true;
  FlashVersions versions_;
  uint32_t lieState_ = 0;
  std::array<uint32_t, static_cast<size_t>(Command::Count)> counts_{};
};

}  // namespace sim
