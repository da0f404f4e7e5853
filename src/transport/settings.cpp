/*
 * Keeps one process-wide ProtocolSettings that starts as the built-in defaults and can be replaced
 * from environment variables. ReadProtocolSettings fills a caller's copy all or nothing.
 * LoadProtocolSettings installs that result, and Settings() hands out a reference to it. An unset
 * variable keeps its default; a malformed value discards every override.
 */
#include "transport/settings.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "core/errors.h"

namespace {

constexpr ProtocolSettings kDefaults = {
    {'T', 'V', 'X', 'F', 'W'},
    {'N', 'V', 'R'},
    {0x5A, 0xA5},
};

// Settings() returns a reference to this object, so holders of that reference see any later load
// or reset.
ProtocolSettings current = kDefaults;

template <size_t N>
bool ReadText(const char* name, std::array<uint8_t, N>& out) {
  const char* value = std::getenv(name);
  // An unset variable is not an error; the field keeps its default.
  if (value == nullptr) return true;
  const std::string_view text(value);
  if (text.size() != N) return false;
  for (char c : text) {
    // Only characters 0x21 to 0x7E pass, so a space or control character rejects the value.
    if (c < 0x21 || c > 0x7E) return false;
  }
  std::memcpy(out.data(), text.data(), N);
  return true;
}

std::optional<uint8_t> HexByte(std::string_view two) {
  uint8_t value = 0;
  for (char c : two) {
    // Shifts before adding each digit: "3c" gives 0x03, then 0x30 | 0x0C = 0x3C.
    value = static_cast<uint8_t>(value << 4);
    if (c >= '0' && c <= '9')
      value |= static_cast<uint8_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      value |= static_cast<uint8_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      value |= static_cast<uint8_t>(c - 'A' + 10);
    else
      return std::nullopt;
  }
  return value;
}

bool ReadCode(const char* name, std::array<uint8_t, 2>& out) {
  const char* value = std::getenv(name);
  if (value == nullptr) return true;
  const std::string_view text(value);
  if (text.size() != 4) return false;
  const auto high = HexByte(text.substr(0, 2));
  const auto low = HexByte(text.substr(2, 2));
  if (!high || !low) return false;
  // The field is written only once both digit pairs are valid.
  out = {*high, *low};
  return true;
}

}  // namespace

bool ReadProtocolSettings(ProtocolSettings& out) {
  out = kDefaults;
  if (!ReadText("TOLVANEX_TRANSFER_KEY", out.transferKey) ||
      !ReadText("TOLVANEX_CONFIRMATION", out.confirmation) ||
      !ReadCode("TOLVANEX_UPDATE_MODE_CODE", out.updateModeCode)) {
    // Restores the defaults so that a partly filled `out` never escapes.
    out = kDefaults;
    return false;
  }
  return true;
}

int LoadProtocolSettings() {
  // On failure `current` holds the defaults, never a mix of defaults and overrides.
  const bool valid = ReadProtocolSettings(current);
  return valid ? 0 : kErrInvalidArgument;
}

const ProtocolSettings& Settings() { return current; }

void ResetProtocolSettings() { current = kDefaults; }
