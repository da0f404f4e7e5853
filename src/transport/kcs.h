// The BMC's KCS system interface: one request written, one response read,
// the error exit that brings a stuck interface back to IDLE, and a presence probe.
// Knows nothing of message contents; the IPMI layer builds and reads the bytes.
#pragma once

#include <cstddef>
#include <cstdint>

// Data register at the base; status (read) and command (write) one above it.
inline constexpr uint16_t kcsBasePort = 0x0CA2;

// Every wait on the interface gives up after this long.
inline constexpr uint32_t kKcsTimeoutMs = 10000;

// Results of the KCS routines (local codes, not entries of the error table).
inline constexpr int kKcsOk = 0;
inline constexpr int kKcsInputStuck = 1;  // IBF never cleared before a write began
inline constexpr int kKcsTimeout = 2;     // a wait timed out during a transfer
inline constexpr int kKcsBadState = 3;    // unexpected state, or the error exit failed
inline constexpr int kKcsOverflow = 4;    // buffer full while the BMC was still sending

// 0 once IBF reads 0 / OBF reads 1; 1 when the timeout passes first.
int KcsWaitInputClear(uint32_t timeoutMs);
int KcsWaitOutputFull(uint32_t timeoutMs);

// Writes one complete request (NetFn/LUN, command, data). An empty request is
// refused with kKcsBadState before any port is touched.
int KcsWrite(const uint8_t* bytes, size_t length);

// Reads one response into `buffer`. `count` is set to 0 first and always holds
// the bytes stored so far. A response cut short by the error exit is a failure
// (kKcsBadState), whatever state the interface is left in.
int KcsRead(uint8_t* buffer, size_t capacity, size_t& count);

// The error exit: ABORT, then READ until the interface is IDLE again; up to
// five attempts.
int KcsAbort();

// False only when both registers read 0xFF (nothing decodes the ports).
bool KcsPresent();
