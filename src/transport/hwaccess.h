// Ports, ticks, delays and the PCI services of the SMBus host controller:
// thin operations over the installed platform.
#pragma once

#include <cstdint>

#include "core/errors.h"

// I/O base of the SMBus host controller; 0 means there is none.
extern uint32_t smbusBasePort;

uint8_t InPort(uint16_t port);
void OutPort(uint16_t port, uint8_t value);
uint32_t TickMs();
void DelayMs(uint32_t ms);

uint32_t DeadlineAfter(uint32_t ms);
bool DeadlinePassed(uint32_t deadline);

// About `count` milliseconds / `us` microseconds; 0 (and a negative `us`
// that counts no timer change) returns at once.
void RefreshDelayMs(uint16_t count);
void TimerDelayUs(int16_t us);

inline constexpr int kPciUnavailable = kErrPciBiosUnavailable;
// Subclass (low byte) and base class (high byte) of the class code.
inline constexpr uint8_t kPciRegClass = 0x0A;
inline constexpr uint16_t kSmbusClass = 0x0C05;  // serial bus controller, SMBus
inline constexpr uint8_t kPciRegIoBase = 0x20;
inline constexpr uint8_t kPciRegHostConfig = 0x40;
inline constexpr uint8_t kHostConfigEnableI2c = 0x05;

// Each of the three also refuses (49) a function at 0:31.3 whose class code
// is not an SMBus controller's (0x0C05xx): on many chipsets that function is
// something else, and host-controller sequences written into it would do harm.
int PciBiosPresent();
int ReadSmbusBase();
// Switches the host controller into the mode of the -useKVH3 transfers, after
// noting the host configuration it finds so that RestoreSmbusHost can put it
// back.
int EnableSmbusHost();
// Puts back the host configuration EnableSmbusHost found: left in I2C mode,
// the controller mangles the SMBus block transfers of every later user of the
// bus. 0 when done or when there is nothing to put back.
int RestoreSmbusHost();
// Forgets the noted host configuration (a new run starts with none).
void ResetHostConfigState();
