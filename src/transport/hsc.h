// The direct hot-swap-controller protocol over SMBus (-dirhsc): a request is one
// block write [sequence][data...] whose SMBus command names the operation; the
// answer [echoed command][completion code][echoed sequence][data...] is fetched
// with block reads of command 0x37, while the HSC answers busy (0xC0) until it
// has a result. The HSC can be synchronised (read until it has nothing pending,
// 0x7E) and reset over the bus (read command 0x36).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "transport/ipmi.h"

// The sequence number of the next request; advances after a matching answer
// and after a reset that interrupted SetSegment or WriteData.
extern uint8_t hscSequence;
// How many resets were sent to an HSC: a reset clears the HSC's segment
// register, whichever request it interrupted.
extern uint32_t hscResets;

inline constexpr uint8_t kHscFetchCommand = 0x37;
inline constexpr uint8_t kHscResetCommand = 0x36;

// SMBus write commands of the firmware-transfer operations.
inline constexpr uint8_t kHscSetSegment = 0x38;
inline constexpr uint8_t kHscExitFwTransferMode = 0x39;
inline constexpr uint8_t kHscGetRangeChecksum = 0x3A;
inline constexpr uint8_t kHscReadData = 0x3B;
inline constexpr uint8_t kHscWriteData = 0x3C;
inline constexpr uint8_t kHscEnterFwTransferMode = 0x3D;
inline constexpr uint8_t kHscGetDeviceId = 0x3F;

// Completion codes with a meaning to the protocol.
inline constexpr uint8_t kHscResultReady = 0x00;
inline constexpr uint8_t kHscNothingPending = 0x7E;
inline constexpr uint8_t kHscBusy = 0xC0;
inline constexpr uint8_t kHscBeyondFlash = 0xC9;

// A request block is at most the 64-byte frame less the SMBus command, the
// slave address and the sequence number.
inline constexpr size_t kHscMaxRequestData = 61;

inline constexpr int kHscTransferAttempts = 10;
inline constexpr int kHscRequestAttempts = 2;
inline constexpr int kHscPolls = 500;
inline constexpr int kHscChecksumPolls = 3000;
inline constexpr int kHscSyncReads = 10;
inline constexpr uint32_t kHscPollPauseMs = 10;
inline constexpr uint32_t kHscAfterSendMs = 10;
inline constexpr uint32_t kHscAfterResetMs = 100;
inline constexpr uint32_t kHscEnterWaitMs = 5000;

// How a step of the protocol ended; CIpmi turns these into error codes.
enum class HscResult : uint8_t {
  kOk,
  kSendFailed,   // the request block was not taken, or does not fit a frame (64)
  kReadFailed,   // no answer block, or an answer code the protocol does not know (65)
  kMismatch,     // answers kept naming another command or sequence (66)
  kReset,        // the HSC was reset in the middle of SetSegment or WriteData (69)
  kResetFailed,  // the reset, or the synchronisation after it, failed (70)
};

// One block write of the request (up to 10 attempts); kSendFailed also for a
// request too long for the frame (before any port is touched).
HscResult HscSend(const IpmiRequest& request);
// One block read with the response's readCommand from its slaveAddress (up to
// 10 attempts; a block of fewer than 2 bytes counts as a failed attempt).
// kOk or kReadFailed. Fields the block did not carry are cleared.
HscResult HscReceive(IpmiResponse& response);
// Reads until the HSC has nothing pending (0x7E), 10 ms apart; after ten
// reads it resets the HSC once and must then see 0x7E at once. kOk,
// kReadFailed or kResetFailed.
HscResult HscSync(const IpmiRequest& request, bool afterReset);
// Resets the HSC at `address` and gives it 100 ms. kOk, kReadFailed or kResetFailed.
HscResult HscReset(uint8_t address);

// One pass of the direct-HSC transport of SendMessage: the result, or nothing
// when both attempts of the request came to nothing and another pass may
// follow. Runs the synchronisation first when `syncPending` is set, and
// clears it.
std::optional<HscResult> HscPass(IpmiRequest& request, IpmiResponse& response, bool& syncPending);

void ResetHscState();
