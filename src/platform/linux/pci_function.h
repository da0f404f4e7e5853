// The window of ports decoded by the function at bus 0, device 31, function 3,
// from its configuration header. Whether that function is an SMBus host
// controller at all is decided above the platform, from its class code.
#pragma once

#include <cstddef>
#include <cstdint>

// The part of the configuration header read to find the window.
inline constexpr size_t kPciHeaderBytes = 0x40;

// The SMBus host controller decodes a window of 32 ports at its I/O base.
inline constexpr uint32_t kSmbusWindowPorts = 32;

// The first port of that window (the base with its low five bits, the I/O
// indicator among them, cleared); 0 when register 0x20 does not hold an I/O
// base (bit 0 clear) or the header is too short to hold it.
uint16_t SmbusWindowBase(const uint8_t* header, size_t size);
