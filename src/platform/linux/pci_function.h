// Recognising the SMBus host controller at bus 0, device 31, function 3 from
// its configuration header. On many chipsets that function is something else,
// and host-controller sequences written into it would do harm.
#pragma once

#include <cstddef>
#include <cstdint>

// The part of the configuration header read to decide.
inline constexpr size_t kPciHeaderBytes = 0x40;

// True when the header names a serial bus controller of the SMBus kind (class
// code 0x0C05xx) whose register 0x20 is an I/O base (bit 0 set).
bool IsSmbusHostFunction(const uint8_t* header, size_t size);

// The SMBus host controller decodes a window of 32 ports at its I/O base.
inline constexpr uint32_t kSmbusWindowPorts = 32;

// The first port of that window (the base with its low five bits, the I/O
// indicator among them, cleared); 0 for a header IsSmbusHostFunction refuses.
uint16_t SmbusWindowBase(const uint8_t* header, size_t size);
