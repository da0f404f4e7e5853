// The mini BMC's own SMBus commands for its update (enter update mode, write
// 32-byte pieces, have the CRC-8 of a written block checked, leave update
// mode) and the CRC-8 they use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/errors.h"

// SMBus commands of the mini BMC; the CRC status is read back with its own
// read command.
inline constexpr uint8_t kMiniEnterUpdateCommand = 0x30;
inline constexpr uint8_t kMiniCrcCheckCommand = 0x31;
inline constexpr uint8_t kMiniWriteCommand = 0x32;
inline constexpr uint8_t kMiniExitUpdateCommand = 0x33;
inline constexpr uint8_t kMiniCrcStatusCommand = 0xB1;

// The mini BMC needs this long after entering update mode before it takes data.
inline constexpr uint32_t kMiniEnterSettleMs = 5000;

// The status byte the CRC check is answered with: 0 when the block arrived as
// its CRC says, kMiniCrcStatusMismatch when it did not. The mismatch value
// has four bits set and four clear, so that neither a bus nobody drives
// (which floats high and reads 0xFF) nor a single flipped bit of 0xFF or 0x00
// can produce it. Any other byte is no verdict: the mini BMC is asked again,
// since writing a block it may already have kept would add it twice.
inline constexpr uint8_t kMiniCrcStatusMatch = 0x00;
inline constexpr uint8_t kMiniCrcStatusMismatch = 0x3C;

// Results of MiniCrcCheck: the error codes the caller records or retries on.
inline constexpr int kMiniCrcAccepted = 0;
inline constexpr int kMiniCrcMismatch = kErrCrcRetries;
inline constexpr int kMiniCrcNoAnswer = kErrCrcFailure;

// The SMBus packet-error-check CRC-8: polynomial 0x07, initial value 0, most
// significant bit first, no final XOR.
uint8_t Crc8(std::span<const uint8_t> bytes);

// 0, or 8 after recording it.
int MiniEnterUpdate(uint8_t address);
// 0, or 9 after recording it.
int MiniExitUpdate(uint8_t address);
// Sends `bytes` (at most 60) as one piece of the current block; 0, or 62
// after recording it.
int MiniWrite(uint8_t address, std::span<const uint8_t> bytes);
// Has the mini BMC compare the CRC-8 of `bytes` with that of what it received:
// kMiniCrcAccepted, kMiniCrcMismatch, or kMiniCrcNoAnswer after recording 37
// (also for a status that is neither verdict).
int MiniCrcCheck(uint8_t address, std::span<const uint8_t> bytes);
