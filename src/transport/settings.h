// The protocol keys the controllers expect: the firmware-transfer key, the
// restore confirmation characters and the mini BMC's update-mode code. Built-in
// defaults, overridable from the environment; never printed, logged or traced.
#pragma once

#include <array>
#include <cstdint>

struct ProtocolSettings {
  std::array<uint8_t, 5> transferKey;
  std::array<uint8_t, 3> confirmation;
  std::array<uint8_t, 2> updateModeCode;
};

// Reads TOLVANEX_TRANSFER_KEY (5 printable ASCII characters),
// TOLVANEX_CONFIRMATION (3 printable ASCII characters) and
// TOLVANEX_UPDATE_MODE_CODE (4 hex digits). Returns 0, or 17 when a value is
// malformed (the settings then keep their defaults).
int LoadProtocolSettings();
// The same reading into `out` without installing it (the virtual board's
// controllers expect what the environment sets); false, with `out` holding
// the defaults, when a value is malformed.
bool ReadProtocolSettings(ProtocolSettings& out);

const ProtocolSettings& Settings();
void ResetProtocolSettings();
