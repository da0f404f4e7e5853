// The mini BMC on the SMBus: Get Device ID through its IPMI request and answer
// commands, and its update commands. In update mode it takes 32-byte writes
// into a 128-byte block buffer; a CRC check compares the SMBus PEC CRC-8 of
// what it actually received with the one sent, and only a block whose last
// check passed is kept. Leaving update mode stores the blocks kept in its
// flash: 96 blocks are a boot block, 192 a firmware image; any other count
// changes nothing (the command tables leave open how the device tells the two
// images apart, and a boot loader that keeps its old image until a complete
// new one has arrived is the safe kind). The boot block sits at flash address
// 0, the firmware image after it; the running firmware reports the version
// bytes found in its firmware image.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "flash.h"
#include "smbus_devices.h"

namespace sim {

// Counts are "for the next N", -1 for all of them, 0 off.
struct MiniBmcFaults {
  int crcRejects = 0;         // CRC checks answered "mismatch" whatever was received
  int crcNoAnswer = 0;        // CRC checks made but whose status is never offered for reading
  int crcStatusUndriven = 0;  // CRC checks made but whose status byte nobody drives: it reads 0xFF
  int dropWrites = 0;         // 32-byte writes acknowledged but not stored
  int corruptWrites = 0;      // 32-byte writes stored with their first byte's low bit flipped
};

// The SMBus PEC CRC-8 (polynomial x^8 + x^2 + x + 1, initial value 0).
uint8_t SmbusPec(std::span<const uint8_t> bytes);

class MiniBmc : public SmbusIpmiSlave {
 public:
  static constexpr uint8_t kAddress = 0x84;
  static constexpr uint8_t kEnterUpdate = 0x30;
  static constexpr uint8_t kCrcCheck = 0x31;
  static constexpr uint8_t kWrite = 0x32;
  static constexpr uint8_t kExitUpdate = 0x33;
  static constexpr uint8_t kCrcStatus = 0xB1;
  static constexpr size_t kBlockSize = 128;
  static constexpr size_t kBootBlockSize = 0x3000;
  static constexpr size_t kFirmwareSize = 0x6000;
  static constexpr uint16_t kDefaultVersionOffset = 0x0100;
  // The CRC status: the block matches, or it does not (also out of update mode).
  static constexpr uint8_t kStatusAccepted = 0x00;
  static constexpr uint8_t kStatusMismatch = 0x3C;

  MiniBmc(BoardContext& context, uint8_t address);

  MiniBmcFaults& UpdateFaults() { return faults_; }
  // The two bytes the enter command must carry.
  void SetUpdateModeCode(std::array<uint8_t, 2> code) { updateModeCode_ = code; }
  // Where in the firmware image the running firmware's major and minor version stand.
  void SetVersionOffset(uint16_t offset) { versionOffset_ = offset; }
  // Its flash (one segment), which the board fills from images or the flash file.
  FlashStore& Store() { return flash_; }
  // The boot block and firmware areas as they stand now.
  const std::vector<uint8_t>& Flash() const;
  // Runs the firmware the flash holds: its version, when it has one, replaces the configured one.
  void TakeVersionFromFlash();

  bool InUpdateMode() const { return updateMode_; }
  // Blocks the current (or last) update session holds, counted also past
  // what an image can hold.
  size_t BlocksReceived() const { return blocks_; }
  size_t WritesReceived() const { return writes_; }
  size_t CrcChecks() const { return checks_; }

 private:
  void Enter(std::span<const uint8_t> block);
  void Write(std::span<const uint8_t> block);
  void Check(std::span<const uint8_t> block);
  void Exit(std::span<const uint8_t> block);
  // Takes the current block into the session, or out of it again.
  void Keep(bool match);

  BoardContext& context_;
  FlashStore flash_{context_.power, 0};
  mutable std::vector<uint8_t> areas_;  // what Flash() shows, refilled in place
  std::array<uint8_t, 2> updateModeCode_{0x5A, 0xA5};
  uint16_t versionOffset_ = kDefaultVersionOffset;
  MiniBmcFaults faults_;

  bool updateMode_ = false;
  std::vector<uint8_t> session_;  // the blocks accepted since entering update mode
  size_t blocks_ = 0;             // how many, also those past the end of session_
  std::vector<uint8_t> buffer_;   // what arrived for the current block
  bool checked_ = false;          // the buffer has been checked; the next write starts a new block
  bool kept_ = false;             // ... and its last check took it into the session
  std::vector<uint8_t> status_;   // the answer of the CRC status read
  size_t writes_ = 0;
  size_t checks_ = 0;
};

}  // namespace sim
