// The thermal poller behind the BMC: its four commands and status record
// (CMoxiPoller), the update of it from a firmware file (CMoxiUpdate), and the
// inventories and the update flow the driver runs in -moxi mode.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "core/errors.h"
#include "transport/ipmi.h"
#include "update/moxifile.h"

// Result codes besides those of the file; 0 is success. Never shown: the
// flows test them for zero and record errors of their own.
inline constexpr uint32_t kMoxiSendFailed = 0xC0130002;
inline constexpr uint32_t kMoxiCommandFailed = 0xC0130003;
inline constexpr uint32_t kMoxiWrongPoller = 0xC0130012;
inline constexpr uint32_t kMoxiNotReady = 0xC0130018;
inline constexpr uint32_t kMoxiTransferFailed = 0xC0130019;
inline constexpr uint32_t kMoxiSizeOutOfRange = 0xC013001A;
inline constexpr uint32_t kMoxiNotRunning = 0xC013001B;  // after the transfer, other versions run
inline constexpr uint32_t kMoxiPollerNotLoaded = 79;
inline constexpr uint32_t kMoxiNoFirmware = 80;
inline constexpr uint32_t kMoxiPollerUnreadable = 81;
// A stop was asked for; its error is recorded already.
inline constexpr uint32_t kMoxiStopped = kErrUserAborted;

// The poller's commands, NetFn 08h to the BMC.
inline constexpr uint8_t kMoxiNetFn = 0x08;
inline constexpr uint8_t kMoxiStartUpdate = 0x05;
inline constexpr uint8_t kMoxiWriteBlock = 0x06;
inline constexpr uint8_t kMoxiFinishUpdate = 0x07;
inline constexpr uint8_t kMoxiQueryStatus = 0x08;

// The status record: its length and the poller's states.
inline constexpr uint16_t kMoxiStatusLength = 9;
inline constexpr uint8_t kMoxiStateIdle = 0;
inline constexpr uint8_t kMoxiStateFinished = 5;
inline constexpr uint8_t kMoxiStateFailed = 6;
inline constexpr uint8_t kMoxiStateNotPossible = 7;
inline constexpr uint8_t kMoxiAcceptsUpdate = 0x02;   // in the status's idByte
inline constexpr uint8_t kMoxiNoFirmwareInfo = 0xFF;  // the status's result byte

// Waits: a busy poller is asked again at once this many times before the
// update gives up; the end of a transfer is polled once a second for at most
// 600 polls (about ten minutes); a status that still shows an earlier
// transfer's end after the start is polled as often for at most 60 polls.
inline constexpr int kMoxiReadyQueries = 101;
inline constexpr int kMoxiDonePolls = 600;
inline constexpr int kMoxiStartPolls = 60;
inline constexpr uint16_t kMoxiDonePollPauseMs = 1000;

// The stream: blocks of this many bytes, and the regions of an image that are
// not sent (counted in the checksum as if every word held 0x3030).
inline constexpr uint32_t kMoxiBlockSize = 32;
inline constexpr uint16_t kMoxiHoleWord = 0x3030;
struct MoxiHole {
  uint16_t low;
  uint16_t high;  // 0 ends the row
};
inline constexpr size_t kMoxiHolesPerRow = 5;
using MoxiHoleRow = std::array<MoxiHole, kMoxiHolesPerRow>;
// One row per image size: 4 KiB to under 8 KiB, 8 to 16, 16 to 32, 32 to 64.
inline constexpr std::array<MoxiHoleRow, 4> kMoxiHoles = {{
    {},
    {{{0x0000, 0x0080}, {0x1780, 0x1FC0}}},
    {},
    {{{0x0000, 0x0080}, {0x7800, 0x7FC0}}},
}};

// The row of the hole table for an image of `size` bytes; -1 when the size is
// under 4 KiB or 64 KiB or more.
int MoxiHoleRowFor(uint32_t size);

// The hole of `row` the stream must skip at `offset`, or null. `pair` is the
// next pair of the row to look at; it moves on past a hole that is taken. The
// walk ends at a pair whose high is 0 or after the row's last pair.
const MoxiHole* NextMoxiHole(const MoxiHoleRow& row, size_t& pair, uint32_t offset);

class CMoxiPoller {
 public:
  uint32_t QueryStatus();
  uint32_t StartUpdate(uint8_t idByte, uint16_t idWord, uint32_t size);
  uint32_t WriteBlock(uint16_t offset, uint16_t count, const uint8_t* bytes);
  uint32_t FinishUpdate(uint16_t checksum, uint32_t size);

  // Reads the status into the fields below; 80 when the poller has no usable
  // firmware information.
  uint32_t ReadInfo();
  // 79 before a successful ReadInfo.
  uint32_t GetInfo(uint8_t& fwVersionOut, uint8_t& bootLoaderVersionOut, uint8_t& idByteOut,
                   uint16_t& idWordOut, uint32_t& maxImageSizeOut) const;
  // Until the poller takes an update: 0, or kMoxiNotReady when it does not
  // take one or stays busy.
  uint32_t WaitReady();
  // After StartUpdate, until the status no longer shows an earlier transfer's
  // end: 0, or kMoxiNotReady when it still does after kMoxiStartPolls polls.
  uint32_t WaitStarted();
  // Until the transfer has ended: 0 when it succeeded, kMoxiTransferFailed when
  // it failed or did not end within kMoxiDonePolls polls.
  uint32_t WaitDone();

  uint8_t fwVersion = 0;
  uint8_t bootLoaderVersion = 0;
  uint8_t idByte = 0;
  uint16_t idWord = 0;
  uint32_t maxImageSize = 0;
  bool loaded = false;
  IpmiRequest request{};
  IpmiResponse response{};

 private:
  // Clears both records and addresses a command to the poller.
  void Prepare(uint8_t command, uint16_t dataLength);
  uint32_t Exchange();
  // The state in the last status record.
  uint8_t State() const;
};

class CMoxiUpdate {
 public:
  uint32_t LoadFile(const std::string& name);
  uint32_t LoadSystem();
  // Whether the file fits the poller: its identity (unless noPc), its
  // versions (with noDownRev) and its size.
  uint32_t CheckCompatibility(bool noDownRev, bool noPc, bool& ok);
  // Streams the file to the poller and waits for the end of the transfer; 0
  // only when the poller then runs the file's versions (kMoxiNotRunning when
  // it runs others).
  uint32_t Run(bool noPc);

  std::unique_ptr<CMoxiPoller> poller;
  std::unique_ptr<CMoxiFile> file;
  uint8_t fileFwVersion = 0;
  uint8_t pollerFwVersion = 0;
  uint8_t fileBootLoaderVersion = 0;
  uint8_t pollerBootLoaderVersion = 0;
  uint8_t fileIdByte = 0;
  uint8_t pollerIdByte = 0;
  uint16_t fileIdWord = 0;
  uint16_t pollerIdWord = 0;
  uint32_t fileSize = 0;
  uint32_t pollerMaxImageSize = 0;
  bool pollerLoaded = false;
  bool fileLoaded = false;

 private:
  uint32_t SendImage(const MoxiHoleRow& holes, uint16_t& sum);
  uint32_t CheckRunningVersions();
};

// Prints the versions held in the poller firmware file `hexFile`. Failures go to
// the error list, with 3 ("Invalid hex file.") on top.
void InventoryMoxiFile(const std::string& hexFile);

// Prints the versions of the poller's running firmware. Failures go to the
// error list, with 25 ("Invalid system flash.") on top.
void InventoryMoxiPoller();

// Updates the poller from `hexFile`; `noDownRev` and `noPc` as the options of
// those names. Failures go to the error list: 3 when the file or the poller
// cannot be read or do not fit, 5 when the update failed.
void UpdateMoxi(const std::string& hexFile, bool noDownRev, bool noPc);
