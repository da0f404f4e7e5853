// The SMBus devices (the mini BMC, the hot-swap controllers) through the
// kernel's SMBus device, for machines where a kernel driver owns the host
// controller: the same block writes and block reads as on the raw controller,
// carried by the kernel. The -useKVH3 transfers need the raw controller and
// have no counterpart here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "transport/smbus.h"

// True when the platform offers the kernel's SMBus device in place of the host
// controller; the polled block transfers then go through it, and a line on
// stderr says so. Also forgets which held addresses were already reported.
bool SmbusDeviceOpen();
// Back to the raw controller (each run starts there).
void SmbusDeviceRelease();
bool SmbusDeviceActive();

// As SmbusBlockWrite and SmbusBlockRead, one kernel transfer each (the callers
// repeat failed ones). A device at an address another kernel driver holds is
// reported once on stderr and treated as absent.
SmbusResult SmbusDeviceWrite(std::span<const uint8_t> frame, size_t n);
SmbusResult SmbusDeviceRead(std::span<uint8_t> frame, size_t& count);
