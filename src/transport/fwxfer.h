// The firmware-transfer command set: the process-wide object whose operations
// put a controller into firmware-transfer mode, select a 64 KiB segment, write,
// read and checksum flash, ask for the mode and the versions and leave
// transfer mode again, in the BMC form (IPMI over KCS, bridged, SMBus or
// -useKVH3) or the direct-HSC form; and the OEM maintenance commands (front
// panel lock, platform check, restoration of the non-volatile settings).
// Every operation records its own errors in the error list.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "transport/ipmi.h"

// What an operation returns when its exchange failed (its own error is recorded).
inline constexpr int kXferFailed = 255;

// The largest WriteData request.
inline constexpr size_t kMaxWriteBytes = 126;

inline constexpr uint8_t kNetFnFirmware = 0x08;
inline constexpr uint8_t kNetFnOem = 0x30;

// Waits of the BMC-form enter and exit, and the mode checks after them.
inline constexpr uint32_t kEnterSettleMs = 5000;
inline constexpr int kEnterModeChecks = 5;
inline constexpr uint32_t kEnterRecheckMs = 100;
inline constexpr int kExitRequests = 5;
inline constexpr uint32_t kExitRequestPauseMs = 2000;
inline constexpr uint32_t kExitSettleMs = 5000;
inline constexpr uint32_t kExitBmcRestartMs = 40000;
inline constexpr uint32_t kExitControllerRestartMs = 2000;
inline constexpr uint32_t kExtendedExitDefaultS = 60;
inline constexpr int kGetModeRepeats = 11;
inline constexpr int kReadDataAttempts = 32;
inline constexpr uint32_t kReadDataRetryMs = 100;
inline constexpr int kLockRepeats = 5;
inline constexpr uint32_t kLockRepeatPauseMs = 50;
inline constexpr int kRestoreStatusLimit = 400;  // the status is asked for at most 399 times
inline constexpr uint32_t kRestorePollMs = 50;

// GetMode answers besides a completion code.
inline constexpr int kModeNormal = 0;
inline constexpr int kModeTransfer = 1;
inline constexpr int kModeUnknown = 255;

// What SetSegment and WriteData report. `code` is 0, the controller's non-zero
// completion code, kXferFailed, or 69 when the HSC was reset in the middle of
// the request; only then is `hscReset` set (a controller may well answer 0x45
// itself, which is a refused write), and only a reset restarts a range.
struct XferResult {
  int code = 0;
  bool hscReset = false;

  bool Ok() const { return code == 0; }
};

// A version one answer carried; `known` is false for one it did not.
struct AreaVersion {
  uint8_t major = 0;
  uint8_t minor = 0;
  bool known = false;
};

struct BmcVersions {
  AreaVersion op;
  AreaVersion boot;
  AreaVersion pia;
};

class CFwXfer {
 public:
  static CFwXfer& Instance();
  static void Release();

  // Post-verify uploads: every write, with its segment selection, is sent
  // without waiting for the controller's answer. Everything else (the mode
  // checks, reads and checksums) waits for its answer as always.
  void SetPostVerify(bool on) { postVerify = on; }
  // Every operation uses its direct hot-swap-controller form.
  void SetHscMode() { hscMode = true; }
  bool IsHscMode() const { return hscMode; }
  bool IsPostVerify() const { return postVerify; }

  // Puts the controller into firmware-transfer mode; records 8 when it does
  // not get there (after five checks).
  void EnterFwTransferMode(uint8_t address);
  // Takes it out again; records 9 when it stays. `extended` (a "VSC"
  // controller behind the BMC) locks the front panel and waits as long as the
  // controller announces; it is not taken in the direct-HSC form. Errors
  // recorded before the call stay whatever the exit does.
  void ExitFwTransferMode(uint8_t address, bool extended);
  // kModeNormal, kModeTransfer, kModeUnknown (no usable answer, 37 recorded) or
  // the non-zero completion code of the answer (37 recorded).
  int GetMode(uint8_t address);
  // Selects the 64 KiB segment of the following reads and writes; nothing is
  // sent when the controller has it selected already.
  XferResult SetSegment(uint8_t address, uint16_t segment);
  // Whether the controller can be written in `segment` (not 0): selects it and
  // waits for the answer, post-verify or not. A controller without a segment
  // register refuses, and one whose flash ends before it too: 44 is recorded.
  bool ReachesSegment(uint8_t address, uint16_t segment);
  // Writes `count` (at most 126) bytes at segment:offset.
  XferResult WriteData(uint8_t address, uint16_t segment, uint16_t offset, size_t count,
                       const uint8_t* bytes);
  // Reads `count` bytes at segment:offset into `buffer` (which holds `count`);
  // `received` is the number the controller sent, of which at most `count`
  // are copied. 0, a completion code or kXferFailed.
  int ReadData(uint8_t address, uint16_t segment, uint16_t offset, uint8_t count, uint8_t* buffer,
               size_t& received);
  // The controller's checksum of segment:start .. segment:end into the low 16
  // bits of `checksum`. 0, a completion code or kXferFailed.
  int GetRangeChecksum(uint8_t address, uint16_t segment, uint16_t start, uint16_t end, uint32_t& checksum);
  // The version of the code the controller runs (38 when it does not say).
  void GetVersion(uint8_t address, uint8_t& major, uint8_t& minor);
  // The BMC's versions from one Get Device ID: the Op Code version, or the
  // Boot Block version while the boot code runs; the Boot Block and PIA
  // versions besides the Op Code only when the answer carries the auxiliary
  // revision bytes. Only what was set is marked known.
  void GetBmcVersions(uint8_t address, BmcVersions& versions);
  // Locks (true) or unlocks the BMC's front panel; records 77 when it will
  // not. The last completion code (kXferFailed for no answer).
  int LockFrontPanel(bool lock);

  // Asks the BMC whether the platform changed, so that its non-volatile
  // settings must be restored; `restore` is written only without an error.
  void CheckPlatform(uint8_t address, uint8_t& restore);
  // Restores the controller's default non-volatile settings and restarts it
  // through transfer mode; records 73 when the restoration fails or never ends.
  void RestoreNvConfig(uint8_t address);

 private:
  static constexpr uint16_t kNoSegment = 0xFFFF;
  static constexpr uint8_t kNoAddress = 0xFF;
  static constexpr int kSelectionRounds = 2;

  void ForgetSegment();
  // Whether a refused selection may mean that `address` has no segment
  // register (and the flash is addressed by offset alone).
  bool MayLackSegmentRegister(uint8_t address) const { return !selectionTaken[address]; }
  // A request in the form in force, to `address`, and the response record
  // prepared for it.
  void Prepare(uint8_t address, uint8_t bmcCommand, uint8_t hscCommand, IpmiRequest& request,
               IpmiResponse& response) const;
  void PlainExit(uint8_t address, int depth);
  // Drops the 43 of a refused segment 0 recorded since `depth` when the
  // controller may have no segment register: offsets alone reach segment 0.
  void ForgiveMissingRegister(uint8_t address, int depth);
  // Selects the segment of a read, a range checksum or a reach check,
  // forgiving a refused segment 0 (no segment register). A reset in the middle
  // of the selection leaves the HSC without its segment: it is selected once
  // more, and a second reset records `failure`. False while an error is pending.
  bool SelectAnswered(uint8_t address, uint16_t segment, int failure);
  // Selects `segment` and runs `exchange` (a read or a range checksum), whose
  // result goes to `rc`. A reset the HSC needed while the exchange was busy has
  // cleared its segment, and the request the transport then sent again was
  // answered from segment 0: the segment is selected and the exchange run once
  // more; a second such reset records `failure`. False when nothing usable was
  // asked (an error is then pending).
  bool ExchangeAt(uint8_t address, uint16_t segment, int failure, const std::function<int()>& exchange,
                  int& rc);

  bool postVerify = false;
  bool hscMode = false;
  uint16_t lastSegment = kNoSegment;
  uint8_t lastSegmentAddress = kNoAddress;
  uint32_t lastSegmentResets = 0;  // hscResets when the cached selection was made
  // Controllers that have taken a selection have a segment register: a later
  // refusal is a failed selection, never the absence of the register.
  std::bitset<256> selectionTaken;
};
