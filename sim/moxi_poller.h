// The thermal poller behind the BMC, reached with NetFn 08h requests to the
// BMC: StartUpdate (05h), WriteBlock (06h), FinishUpdate (07h) and
// QueryStatus (08h), whose 9-byte record gives the state (0 idle, 5 finished,
// 6 failed, 7 update not possible, anything else busy), the identity, the
// largest image, the versions and a result byte. The poller checks the running
// checksum of the update stream over what it received (the words of every
// even-length block, and 0x3030 for every word of the regions an image of its
// size leaves out) and takes the versions of a good image from its
// information record. A good image is programmed into its flash (one 64 KiB
// segment, the image from address 0), whose information record names the
// versions it runs. Its busy and completion times are settings; states change
// on the virtual clock.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "flash.h"
#include "ipmi_controller.h"

namespace sim {

struct MoxiPollerFaults {
  int statusLength = -1;    // the status record cut to this many bytes
  int checksumRejects = 0;  // count: transfers whose checksum is judged wrong whatever arrived
  uint64_t stateLagMs = 0;  // the status shows the state as it was this long ago
};

class MoxiPoller {
 public:
  static constexpr uint8_t kNetFn = 0x08;
  static constexpr uint8_t kStartUpdate = 0x05;
  static constexpr uint8_t kWriteBlock = 0x06;
  static constexpr uint8_t kFinishUpdate = 0x07;
  static constexpr uint8_t kQueryStatus = 0x08;
  static constexpr size_t kStartUpdateLength = 6;

  static constexpr uint8_t kStateIdle = 0;
  static constexpr uint8_t kStateStarting = 1;     // busy after power-on
  static constexpr uint8_t kStateReceiving = 2;    // busy: between StartUpdate and FinishUpdate
  static constexpr uint8_t kStateProgramming = 3;  // busy: after FinishUpdate
  static constexpr uint8_t kStateFinished = 5;
  static constexpr uint8_t kStateFailed = 6;
  static constexpr uint8_t kStateNotPossible = 7;
  static constexpr uint8_t kResultGood = 0x00;
  static constexpr uint8_t kResultChecksum = 0x01;
  static constexpr uint8_t kResultNoFirmwareInfo = 0xFF;
  static constexpr uint8_t kAcceptsUpdate = 0x02;

  struct Settings {
    uint8_t idByte = 0x42;  // bit 1: takes updates
    uint16_t idWord = 0xBEEF;
    uint16_t maxImageSize = 0x8000;
    uint8_t fwVersion = 0x10;
    uint8_t bootLoaderVersion = 0x02;
    bool firmwareInfo = true;     // false: the result byte reads 0xFF
    bool updatePossible = true;   // false: state 7
    bool startsFinished = false;  // settles in state 5, result good, as a transfer before power-on left it
    int64_t busyMs = 0;           // busy after power-on for this long; -1 for ever
    int64_t completionMs = 3000;  // from FinishUpdate to the end state; -1 never
  };

  struct Command {
    uint8_t command;
    size_t minLength;
    std::function<IpmiAnswer(const IpmiCall&)> handler;
  };

  MoxiPoller(BoardContext& context, Settings settings);

  MoxiPollerFaults& Faults() { return faults_; }
  // The commands the BMC forwards to the poller.
  std::vector<Command> Commands();

  // The state and versions as they really are now (not as a lagging status shows them).
  uint8_t State() const;
  uint8_t FwVersion() const;
  uint8_t BootLoaderVersion() const;
  // Its flash, which the board fills from images or the flash file.
  FlashStore& Store() { return flash_; }
  // The flash's 64 KiB as they stand now.
  const std::vector<uint8_t>& Flash() const;
  // Runs the firmware the flash holds: the versions of its information record,
  // when it has one, replace the configured ones.
  void TakeVersionsFromFlash();
  struct Block {
    uint16_t offset;
    uint16_t count;
  };
  // The WriteBlock requests taken since the last StartUpdate.
  const std::vector<Block>& Blocks() const { return blocks_; }

 private:
  // What the status shows from a moment on.
  struct Phase {
    uint64_t fromUs;
    uint8_t state;
    uint8_t result;
    uint8_t fwVersion;
    uint8_t bootLoaderVersion;
  };

  IpmiAnswer StartUpdate(const IpmiCall& call);
  IpmiAnswer WriteBlock(const IpmiCall& call);
  IpmiAnswer FinishUpdate(const IpmiCall& call);
  IpmiAnswer QueryStatus(const IpmiCall& call);
  const Phase& PhaseAt(uint64_t us) const;
  void Enter(uint64_t fromUs, uint8_t state, uint8_t result);
  enum class Verdict { Good, Checksum, Incomplete };
  // What the poller makes of the stream it received.
  Verdict Judge(uint16_t checksum, uint16_t size) const;
  // Writes the received image into the flash, the regions left out excepted.
  void Program();

  BoardContext& context_;
  Settings settings_;
  MoxiPollerFaults faults_;
  std::vector<Phase> phases_;
  FlashStore flash_{context_.power, 0};
  mutable std::vector<uint8_t> bytes_;  // what Flash() shows, refilled in place

  uint32_t expectedSize_ = 0;
  std::vector<uint8_t> image_;
  std::vector<bool> written_;
  uint16_t sum_ = 0;
  std::vector<Block> blocks_;
};

// The information record of a poller image: the versions it names.
bool FindMoxiInfo(const std::vector<uint8_t>& image, size_t size, uint8_t& fwVersion,
                  uint8_t& bootLoaderVersion);

}  // namespace sim
