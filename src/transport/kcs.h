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

// Results of the KCS routines; the IPMI layer turns them into error codes.
enum class KcsResult : uint8_t {
  kOk,
  kInputStuck,  // IBF never cleared before a write began
  kTimeout,     // a wait timed out during a transfer
  kBadState,    // unexpected state, or the error exit failed
  kOverflow,    // buffer full while the BMC was still sending
};

// True once IBF reads 0 / OBF reads 1; false when the timeout passes first.
bool KcsWaitInputClear(uint32_t timeoutMs);
bool KcsWaitOutputFull(uint32_t timeoutMs);

// Writes one complete request (NetFn/LUN, command, data). An empty request is
// refused with kBadState before any port is touched.
KcsResult KcsWrite(const uint8_t* bytes, size_t length);

// Reads one response into `buffer`. `count` is set to 0 first and always holds
// the bytes stored so far. A response cut short by the error exit is a failure
// (kBadState), whatever state the interface is left in.
KcsResult KcsRead(uint8_t* buffer, size_t capacity, size_t& count);

// The error exit: ABORT, then READ until the interface is IDLE again; up to
// five attempts.
KcsResult KcsAbort();

// False only when both registers read 0xFF (nothing decodes the ports).
bool KcsPresent();
