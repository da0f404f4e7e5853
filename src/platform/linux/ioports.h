// Who holds which I/O ports, as the kernel lists them in /proc/ioports. Raw
// port access to an interface a kernel driver is using corrupts the
// transactions of both sides, so such ports are left alone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct IoPortEntry {
  uint32_t first = 0;
  uint32_t last = 0;
  std::string name;
};

// Every "first-last : name" line of the listing, nesting ignored; lines that
// do not parse are skipped.
std::vector<IoPortEntry> ParseIoPorts(std::string_view text);

// True when the name is a kernel driver's ("ipmi_si", "i801_smbus") rather than
// a resource record naming a bus or an ACPI/PnP device ("PCI Bus 0000:00",
// "IPI0001:00", "IPMI Address 1", "0000:00:1f.3").
bool IsDriverName(std::string_view name);

// The first entry of a driver that overlaps ports first..last, or nullptr.
const IoPortEntry* FindDriverClaim(const std::vector<IoPortEntry>& entries, uint32_t first, uint32_t last);

// The command that releases the ports a driver holds (its module's removal).
std::string ReleaseCommand(std::string_view driver);

// The one line that tells the user why the interface at ports first..last is
// treated as absent.
std::string DriverClaimNotice(std::string_view driver, uint32_t first, uint32_t last);
