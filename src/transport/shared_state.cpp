/*
 * Defines the shared transport globals and resets them to KCS and default timing.
 */
#include "transport/shared_state.h"

uint8_t activeInterface = InterfaceKcs;
CSmbusTiming SmbusTiming;

void ResetSharedTransportState() {
  activeInterface = InterfaceKcs;
  SmbusTiming = CSmbusTiming{};
}
