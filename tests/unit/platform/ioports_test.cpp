/*
 * Tests how the kernel's I/O port listing is parsed into entries with a first port, a last port
 * and a name at any indent depth, and the helpers that decide whether a kernel driver holds a
 * range. ParseIoPorts yields the entries, IsDriverName tells driver names from resource records,
 * FindDriverClaim looks for a driver entry that overlaps a port range, and DriverClaimNotice and
 * ReleaseCommand build the message naming the module to unload. The two listings show one board
 * with its drivers loaded and with them unloaded.
 */
#include "platform/linux/ioports.h"

#include <gtest/gtest.h>

namespace {

// A board whose KCS interface and SMBus controller both have kernel drivers.
constexpr char kDriversLoaded[] =
    "0000-0cf7 : PCI Bus 0000:00\n"
    "  0000-001f : dma1\n"
    "  0070-0077 : rtc0\n"
    "  0ca2-0ca3 : IPI0001:00\n"
    "    0ca2-0ca2 : ipmi_si\n"
    "    0ca3-0ca3 : ipmi_si\n"
    "0cf8-0cff : PCI conf1\n"
    "0d00-ffff : PCI Bus 0000:00\n"
    "  efa0-efbf : 0000:00:1f.3\n"
    "    efa0-efbf : i801_smbus\n";

// The same board with the drivers unloaded: only the resource records remain.
constexpr char kRecordsOnly[] =
    "0000-0cf7 : PCI Bus 0000:00\n"
    "  0ca2-0ca3 : IPI0001:00\n"
    "  0ca8-0caf : IPMI Address 1\n"
    "0d00-ffff : PCI Bus 0000:00\n"
    "  efa0-efbf : 0000:00:1f.3\n";

TEST(IoPorts, ParsesRangesAndNamesAtEveryDepth) {
  const auto entries = ParseIoPorts(kDriversLoaded);
  // Every line of kDriversLoaded parses, nested ones too, giving ten entries in file order; index
  // 4 is the first ipmi_si line, two levels deep.
  ASSERT_EQ(entries.size(), 10u);
  EXPECT_EQ(entries[0].first, 0x0000u);
  EXPECT_EQ(entries[0].last, 0x0CF7u);
  EXPECT_EQ(entries[0].name, "PCI Bus 0000:00");
  EXPECT_EQ(entries[4].first, 0x0CA2u);
  EXPECT_EQ(entries[4].last, 0x0CA2u);
  EXPECT_EQ(entries[4].name, "ipmi_si");
  EXPECT_EQ(entries[9].first, 0xEFA0u);
  EXPECT_EQ(entries[9].last, 0xEFBFu);
  EXPECT_EQ(entries[9].name, "i801_smbus");
}

TEST(IoPorts, SkipsLinesThatAreNotEntries) {
  const auto entries = ParseIoPorts(
      "garbage\n"
      "0ca3-0ca2 : backwards\n"
      "0ca2-0ca3 :\n"
      "0ca2 : no_range\n"
      "1ffffffff-200000000 : too_wide\n"
      "\n"
      "  0ca2-0ca3 : ipmi_si\r\n"
      "0ca4-0ca5 : no_newline");
  // Only the indented ipmi_si line and the last line without a newline survive; reversed ranges,
  // empty names, lone ports, ranges wider than 32 bits and blank lines are dropped, and the
  // trailing carriage return is not kept in the name.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "ipmi_si");
  EXPECT_EQ(entries[1].first, 0x0CA4u);
  EXPECT_EQ(entries[1].name, "no_newline");
}

TEST(IoPorts, TellsDriversFromResourceRecords) {
  struct Case {
    const char* name;
    bool driver;
  };
  const Case cases[] = {
      {"ipmi_si", true},
      {"i801_smbus", true},
      {"piix4_smbus", true},
      {"nct6775", true},
      {"IPI0001:00", false},
      {"IPMI Address 1", false},
      {"0000:00:1f.3", false},
      {"PCI Bus 0000:00", false},
      {"ACPI PM1a_EVT_BLK", false},
      {"pnp 00:05", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsDriverName(c.name), c.driver) << c.name;
}

TEST(IoPorts, FindsTheDriverHoldingAnInterface) {
  const auto loaded = ParseIoPorts(kDriversLoaded);
  // The KCS range 0CA2-0CA3 is covered by two one-port ipmi_si entries, and either one is enough
  // to report the claim.
  const IoPortEntry* kcs = FindDriverClaim(loaded, 0x0CA2, 0x0CA3);
  ASSERT_NE(kcs, nullptr);
  EXPECT_EQ(kcs->name, "ipmi_si");
  // Only the data register's entry overlaps: still held.
  ASSERT_NE(FindDriverClaim(loaded, 0x0CA3, 0x0CA3), nullptr);
  const IoPortEntry* smbus = FindDriverClaim(loaded, 0xEFA0, 0xEFBF);
  ASSERT_NE(smbus, nullptr);
  EXPECT_EQ(smbus->name, "i801_smbus");
  // Overlap at either edge counts; a neighbouring window does not.
  EXPECT_NE(FindDriverClaim(loaded, 0xEF80, 0xEFA0), nullptr);
  EXPECT_NE(FindDriverClaim(loaded, 0xEFBF, 0xEFDF), nullptr);
  EXPECT_EQ(FindDriverClaim(loaded, 0xEFC0, 0xEFDF), nullptr);
  EXPECT_EQ(FindDriverClaim(loaded, 0x0CA4, 0x0CA5), nullptr);

  // Resource records (and the buses around everything) hold nothing.
  const auto records = ParseIoPorts(kRecordsOnly);
  // These ports lie under records such as IPI0001:00 and 0000:00:1f.3, but those names are not
  // drivers, so no claim is found.
  EXPECT_EQ(FindDriverClaim(records, 0x0CA2, 0x0CA3), nullptr);
  EXPECT_EQ(FindDriverClaim(records, 0xEFA0, 0xEFBF), nullptr);
  EXPECT_EQ(FindDriverClaim({}, 0x0CA2, 0x0CA3), nullptr);
}

TEST(IoPorts, NoticeNamesTheDriverAndHowToReleaseIt) {
  EXPECT_EQ(DriverClaimNotice("ipmi_si", 0x0CA2, 0x0CA3),
            "tolvanex: I/O ports 0CA2-0CA3 are in use by the kernel driver ipmi_si; treating that interface "
            "as absent (release it with \"rmmod ipmi_si\")");
  // The command names the kernel module, which for the SMBus drivers differs from the name in the
  // port listing; nct6775 keeps its name.
  EXPECT_EQ(ReleaseCommand("i801_smbus"), "rmmod i2c_i801");
  EXPECT_EQ(ReleaseCommand("piix4_smbus"), "rmmod i2c_piix4");
  EXPECT_EQ(ReleaseCommand("nct6775"), "rmmod nct6775");
}

}  // namespace
