/*
 * Reads the /proc/ioports listing into port ranges and decides whether a range belongs to a kernel
 * driver. ParseIoPorts cuts the text into lines, and ParseLine turns each line into first, last
 * and name. FindDriverClaim then takes the first overlapping entry whose name IsDriverName
 * accepts. DriverClaimNotice builds the user message, with the rmmod command from ReleaseCommand.
 */
#include "platform/linux/ioports.h"

#include <array>
#include <cstdio>
#include <utility>

namespace {

// Parses the hexadecimal number at the front of `text` and drops it; false when
// there is none or it does not fit.
bool TakeHex(std::string_view& text, uint32_t& value) {
  // A value above this would lose its top digit in the shift, so at most eight significant hex
  // digits fit. "FFFFFFFF" parses, while "100000000" fails at its ninth digit; leading zeros never
  // count.
  constexpr uint32_t kMaxBeforeShift = 0x0FFFFFFFu;
  size_t used = 0;
  value = 0;
  for (; used < text.size(); ++used) {
    const char c = text[used];
    uint32_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      break;
    }
    if (value > kMaxBeforeShift) return false;
    value = value << 4 | digit;
  }
  text.remove_prefix(used);
  // When there is no digit at all, the result is false and the text is left unchanged.
  return used != 0;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // A trailing '\r' is dropped as well, for listings with CRLF line ends.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

bool ParseLine(std::string_view line, IoPortEntry& entry) {
  // Trimming the front removes the indentation that marks nested entries, which is why nesting is
  // ignored. "  0cf8-0cff : PCI conf1" gives 0xCF8, 0xCFF and "PCI conf1". No space may stand
  // between a number and the dash.
  line = Trim(line);
  if (!TakeHex(line, entry.first) || line.empty() || line.front() != '-') return false;
  line.remove_prefix(1);
  if (!TakeHex(line, entry.last) || entry.last < entry.first) return false;
  line = Trim(line);
  if (line.empty() || line.front() != ':') return false;
  line = Trim(line.substr(1));
  if (line.empty()) return false;
  entry.name = std::string(line);
  return true;
}

}  // namespace

std::vector<IoPortEntry> ParseIoPorts(std::string_view text) {
  std::vector<IoPortEntry> entries;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // A last line without a newline is still taken.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    IoPortEntry entry;
    if (ParseLine(line, entry)) entries.push_back(std::move(entry));
  }
  return entries;
}

bool IsDriverName(std::string_view name) {
  // Drivers request their regions under their own lower-case identifier;
  // buses, PCI functions and ACPI/PnP devices carry spaces, colons or
  // capitals in theirs.
  if (name.empty()) return false;
  for (const char c : name) {
    const bool lower = c >= 'a' && c <= 'z';
    const bool digit = c >= '0' && c <= '9';
    // "0000:00:1f.3" fails on its colon, and "PCI Bus 0000:00" fails on its capitals and spaces.
    if (!lower && !digit && c != '_' && c != '-') return false;
  }
  return true;
}

const IoPortEntry* FindDriverClaim(const std::vector<IoPortEntry>& entries, uint32_t first, uint32_t last) {
  for (const IoPortEntry& entry : entries) {
    // Both bounds are inclusive. A parent bus entry fails the name test, so a driver nested inside
    // it is the one returned.
    if (entry.first <= last && first <= entry.last && IsDriverName(entry.name)) return &entry;
  }
  return nullptr;
}

std::string ReleaseCommand(std::string_view driver) {
  // Some drivers name their region differently from their module.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kModules = {{
      {"i801_smbus", "i2c_i801"},
      {"piix4_smbus", "i2c_piix4"},
      {"amd756_smbus", "i2c_amd756"},
  }};
  std::string_view module = driver;
  for (const auto& [region, owner] : kModules) {
    // "i801_smbus" gives "rmmod i2c_i801". A name not in the table is used as the module name
    // itself, as with "ipmi_si".
    if (region == driver) module = owner;
  }
  return "rmmod " + std::string(module);
}

std::string DriverClaimNotice(std::string_view driver, uint32_t first, uint32_t last) {
  char ports[32];
  // Each port prints with at least four upper-case digits: 0xCA2..0xCA3 gives "0CA2-0CA3". The 32
  // bytes hold two full eight-digit values.
  std::snprintf(ports, sizeof ports, "%04X-%04X", static_cast<unsigned>(first), static_cast<unsigned>(last));
  return "tolvanex: I/O ports " + std::string(ports) + " are in use by the kernel driver " +
         std::string(driver) + "; treating that interface as absent (release it with \"" +
         ReleaseCommand(driver) + "\")";
}
