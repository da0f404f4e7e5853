// The chipset's SMBus host controller, register by register: polled block
// write and block read, and the owned block write and 26-byte I2C read that
// first take the controller over. Nothing here touches a port while
// smbusBasePort is 0 (no host controller found).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Results of the SMBus routines, returned only, never recorded here; the IPMI
// layer turns them into error codes.
enum class SmbusResult : uint8_t {
  kOk,
  kTimeout,          // a byte of an owned transfer never completed
  kOwnershipFailed,  // the controller stayed busy, or there is none
  kBusError,
  kDeviceError,
  kFailed,  // a polled transfer that failed, or a frame that cannot be sent
};

// The most a block read stores, whatever count the slave reports.
inline constexpr size_t kSmbusMaxReadBlock = 35;
// Bytes of a polled frame in front of the block: SMBus command, slave address.
inline constexpr size_t kSmbusFrameHeader = 2;
inline constexpr size_t kSmbusI2cReadLength = 26;

inline constexpr uint32_t kBusOwnershipTimeoutMs = 3000;
inline constexpr uint32_t kOwnedByteTimeoutMs = 3000;
inline constexpr int kPolledAttempts = 50;

// Waits for the controller to be free and claims it; kOwnershipFailed (after
// the kill and two lines on stderr) when it stays busy, and without any port
// access when there is no host controller.
SmbusResult GetBusOwnership();

// frame = [SMBus command][slave address][block byte 1..n]; the frame must hold
// n + 2 bytes and 1 <= n <= 255. kOk or kFailed.
SmbusResult SmbusBlockWrite(std::span<const uint8_t> frame, size_t n);

// frame = [SMBus command][slave address][room for the block]; the block is
// stored from frame[2] on, at most kSmbusMaxReadBlock bytes and never more
// than the frame holds. `count` is the number of bytes of a complete read, 0
// when nothing complete arrived. kFailed only for a frame without room or
// when there is no host controller.
SmbusResult SmbusBlockRead(std::span<uint8_t> frame, size_t& count);

// frame = [slave address][SMBus command][block byte 1..n], the whole frame sent
// (3 to 257 bytes). kOk, kTimeout, kOwnershipFailed, kBusError, or kFailed for
// a frame that does not fit.
SmbusResult SmbusOwnedBlockWrite(std::span<const uint8_t> frame);

// buffer[0..1] = the two command bytes; the 26 bytes read from slave 0xC0
// overwrite the buffer from its start. kOk with count 26, or kTimeout,
// kOwnershipFailed, kBusError, kDeviceError, or kFailed for a buffer shorter
// than 26 bytes.
SmbusResult SmbusOwnedI2cRead(std::span<uint8_t> buffer, size_t& count);
