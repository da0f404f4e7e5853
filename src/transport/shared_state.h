// Transport settings shared across layers: which interface detection found,
// and the timing of the polled SMBus transfers.
#pragma once

#include <cstdint>

enum : uint8_t {
  InterfaceKcs = 0,    // a BMC answers on KCS
  InterfaceSmbus = 1,  // a mini BMC on SMBus
  InterfaceNone = 2,   // nothing found
};

extern uint8_t activeInterface;

struct CSmbusTiming {
  int16_t writeRetryPauseMs = 50;
  int16_t readRetryPauseMs = 50;
  int16_t pollDelayUs = 1000;
  int16_t pollLimit = 5000;
};

extern CSmbusTiming SmbusTiming;

void ResetSharedTransportState();
