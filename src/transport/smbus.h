// The chipset's SMBus host controller, register by register: polled block
// write and block read, and the owned block write and 26-byte I2C read that
// first take the controller over. Nothing here touches a port while
// smbusBasePort is 0 (no host controller found).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "front/errors.h"

// Results (entries of the error table, returned only, never recorded here).
inline constexpr int kSmbusTimeout = kErrSmbusTimeout;
inline constexpr int kSmbusOwnershipFailed = kErrSmbusOwnership;
inline constexpr int kSmbusBusError = kErrSmbusBusError;
inline constexpr int kSmbusDeviceError = kErrSmbusDeviceError;
// A polled transfer that failed, or a frame that cannot be sent.
inline constexpr int kSmbusFailed = 255;

// The most a block read stores, whatever count the slave reports.
inline constexpr size_t kSmbusMaxReadBlock = 35;
// Bytes of a polled frame in front of the block: SMBus command, slave address.
inline constexpr size_t kSmbusFrameHeader = 2;
inline constexpr size_t kSmbusI2cReadLength = 26;

inline constexpr uint32_t kBusOwnershipTimeoutMs = 3000;
inline constexpr uint32_t kOwnedByteTimeoutMs = 3000;
inline constexpr int kPolledAttempts = 50;

// Waits for the controller to be free and claims it; 51 (after the kill and
// two lines on stderr) when it stays busy. 51 without any port access when
// there is no host controller.
int GetBusOwnership();

// frame = [SMBus command][slave address][block byte 1..n]; the frame must hold
// n + 2 bytes and 1 <= n <= 255. 0 or kSmbusFailed.
int SmbusBlockWrite(std::span<const uint8_t> frame, size_t n);

// frame = [SMBus command][slave address][room for the block]; the block is
// stored from frame[2] on, at most kSmbusMaxReadBlock bytes and never more
// than the frame holds. `count` is the number of bytes of a complete read, 0
// when nothing complete arrived. kSmbusFailed only for a frame without room
// or when there is no host controller.
int SmbusBlockRead(std::span<uint8_t> frame, size_t& count);

// frame = [slave address][SMBus command][block byte 1..n], the whole frame sent
// (3 to 257 bytes). 0, 50, 51, 52, or kSmbusFailed for a frame that does not fit.
int SmbusOwnedBlockWrite(std::span<const uint8_t> frame);

// buffer[0..1] = the two command bytes; the 26 bytes read from slave 0xC0
// overwrite the buffer from its start. 0 with count 26, or 50, 51, 52, 53, or
// kSmbusFailed for a buffer shorter than 26 bytes.
int SmbusOwnedI2cRead(std::span<uint8_t> buffer, size_t& count);
