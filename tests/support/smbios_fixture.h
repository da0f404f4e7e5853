// Physical memory for a board file that publishes a BIOS version the way
// SMBIOS does: a 2.x entry point at 0xF0000 naming a table at 0xE0000 of one
// BIOS Information structure, whose version string is the one given.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>

#include "hex_fixture.h"

// The board file's "memory" value.
inline std::string SmbiosMemory(const std::string& version) {
  using hexfix::Bytes;
  Bytes table = {0, 0x18, 0, 0, 1, 2, 0, 0xE0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  for (const char c : std::string("Vendor") + '\0' + version + '\0' + '\0')
    table.push_back(static_cast<uint8_t>(c));
  Bytes entry(0x1F, 0);
  std::copy_n("_SM_", 4, entry.begin());
  entry[0x16] = static_cast<uint8_t>(table.size());
  entry[0x18] = 0x00, entry[0x19] = 0x00, entry[0x1A] = 0x0E;
  const auto hex = [](const Bytes& bytes) {
    std::string text;
    char two[4];
    for (const uint8_t b : bytes) {
      std::snprintf(two, sizeof two, "%02X", b);
      text += two;
    }
    return text;
  };
  return R"([{"address": "0xF0000", "bytes": ")" + hex(entry) + R"("}, {"address": "0xE0000", "bytes": ")" +
         hex(table) + R"("}])";
}
