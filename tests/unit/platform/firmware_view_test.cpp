#include "platform/linux/firmware_view.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// An SMBIOS 2.x entry point naming a table at `address`.
std::vector<uint8_t> EntryPoint2(uint32_t address, uint16_t length) {
  std::vector<uint8_t> ep(0x1F, 0);
  std::memcpy(ep.data(), "_SM_", 4);
  std::memcpy(ep.data() + 0x10, "_DMI_", 5);
  ep[0x16] = static_cast<uint8_t>(length);
  ep[0x17] = static_cast<uint8_t>(length >> 8);
  for (int i = 0; i < 4; ++i) ep[0x18 + i] = static_cast<uint8_t>(address >> (8 * i));
  return ep;
}

// An SMBIOS 3.x entry point naming a table at `address`.
std::vector<uint8_t> EntryPoint3(uint64_t address) {
  std::vector<uint8_t> ep(0x18, 0);
  std::memcpy(ep.data(), "_SM3_", 5);
  for (int i = 0; i < 8; ++i) ep[0x10 + i] = static_cast<uint8_t>(address >> (8 * i));
  return ep;
}

std::vector<uint8_t> Table(size_t size) {
  std::vector<uint8_t> table(size);
  for (size_t i = 0; i < size; ++i) table[i] = static_cast<uint8_t>(i + 1);
  return table;
}

TEST(FirmwareView, FindsAnchorsOnlyOnSixteenByteBoundaries) {
  std::vector<uint8_t> area(0x100, 0);
  EXPECT_FALSE(HasSmbiosAnchor(area.data(), area.size()));
  std::memcpy(area.data() + 0x48, "_SM_", 4);
  EXPECT_FALSE(HasSmbiosAnchor(area.data(), area.size()));
  std::memcpy(area.data() + 0x50, "_SM3_", 5);
  EXPECT_TRUE(HasSmbiosAnchor(area.data(), area.size()));
  // An anchor cut off by the end of the area is no anchor.
  std::vector<uint8_t> cut(0x12, 0);
  std::memcpy(cut.data() + 0x10, "_S", 2);
  EXPECT_FALSE(HasSmbiosAnchor(cut.data(), cut.size()));
  std::vector<uint8_t> last(0x14, 0);
  std::memcpy(last.data() + 0x10, "_SM_", 4);
  EXPECT_TRUE(HasSmbiosAnchor(last.data(), last.size()));
}

TEST(FirmwareView, ReadsTheTableAddressOfBothEntryPointLayouts) {
  uint64_t address = 0;
  ASSERT_TRUE(SmbiosTableAddress(EntryPoint2(0x7A5E1000, 0x1234), address));
  EXPECT_EQ(address, 0x7A5E1000u);
  ASSERT_TRUE(SmbiosTableAddress(EntryPoint3(0x1234567890ull), address));
  EXPECT_EQ(address, 0x1234567890ull);

  std::vector<uint8_t> shortEp = EntryPoint2(0x7A5E1000, 0x10);
  shortEp.resize(0x1B);
  EXPECT_FALSE(SmbiosTableAddress(shortEp, address));
  std::vector<uint8_t> shortEp3 = EntryPoint3(0x1000);
  shortEp3.resize(0x17);
  EXPECT_FALSE(SmbiosTableAddress(shortEp3, address));
  std::vector<uint8_t> noAnchor = EntryPoint2(0x1000, 0x10);
  noAnchor[3] = 'X';
  EXPECT_FALSE(SmbiosTableAddress(noAnchor, address));
  EXPECT_FALSE(SmbiosTableAddress({}, address));
}

TEST(FirmwareView, PutsTheEntryPointInTheBiosAreaAndTheTableAtItsAddress) {
  const uint32_t tableAddress = 0x7A5E1000;
  const std::vector<uint8_t> ep = EntryPoint2(tableAddress, 0x80);
  const CFirmwareView view(ep, Table(0x80));
  ASSERT_TRUE(view.HasEntryPoint());

  // A scan of the whole area meets the entry point at its start.
  std::vector<uint8_t> area(kBiosAreaEnd - kBiosAreaStart, 0xEE);
  ASSERT_TRUE(view.Read(kBiosAreaStart, area.data(), area.size()));
  EXPECT_EQ(std::vector<uint8_t>(area.begin(), area.begin() + ep.size()), ep);
  EXPECT_EQ(area[ep.size()], 0);
  EXPECT_EQ(area.back(), 0);

  // Reads in pieces see the same bytes.
  uint8_t piece[8] = {};
  ASSERT_TRUE(view.Read(kBiosAreaStart + 0x18, piece, sizeof piece));
  EXPECT_EQ(0, std::memcmp(piece, ep.data() + 0x18, 7));
  EXPECT_EQ(piece[7], 0);

  std::vector<uint8_t> table(0x80);
  ASSERT_TRUE(view.Read(tableAddress, table.data(), table.size()));
  EXPECT_EQ(table, Table(0x80));
  ASSERT_TRUE(view.Read(tableAddress + 0x7F, piece, 1));
  EXPECT_EQ(piece[0], 0x80);
}

TEST(FirmwareView, RefusesReadsOutsideWhatItHolds) {
  const uint32_t tableAddress = 0x7A5E1000;
  const CFirmwareView view(EntryPoint2(tableAddress, 0x80), Table(0x80));
  uint8_t buffer[16];
  std::memset(buffer, 0xA5, sizeof buffer);
  EXPECT_FALSE(view.Read(tableAddress + 0x78, buffer, sizeof buffer));  // past the table's end
  EXPECT_FALSE(view.Read(tableAddress - 1, buffer, 2));                 // before its start
  EXPECT_FALSE(view.Read(kBiosAreaEnd - 8, buffer, sizeof buffer));     // past the BIOS area
  EXPECT_FALSE(view.Read(0x9FC00, buffer, sizeof buffer));              // memory it knows nothing of
  EXPECT_FALSE(view.Read(UINT64_MAX - 4, buffer, sizeof buffer));       // a range that wraps
  for (const uint8_t byte : buffer) EXPECT_EQ(byte, 0xA5);

  const CFirmwareView empty;
  EXPECT_FALSE(empty.HasEntryPoint());
  EXPECT_FALSE(empty.Read(kBiosAreaStart, buffer, sizeof buffer));
  const CFirmwareView broken({'_', 'S', 'M'}, Table(0x80));
  EXPECT_FALSE(broken.HasEntryPoint());
  EXPECT_FALSE(broken.Read(kBiosAreaStart, buffer, sizeof buffer));
  // A table address at the top of the address space cannot hold the table.
  const CFirmwareView wrapping(EntryPoint3(UINT64_MAX - 0x10), Table(0x80));
  EXPECT_FALSE(wrapping.HasEntryPoint());
}

TEST(FirmwareView, KeepsATableThatLiesInTheBiosAreaWhereItIs) {
  // Legacy boards keep the table in the area: the entry point goes to the
  // first boundary after it, and the scan still meets it.
  const uint32_t tableAddress = static_cast<uint32_t>(kBiosAreaStart);
  const std::vector<uint8_t> ep = EntryPoint2(tableAddress, 0x50);
  const CFirmwareView view(ep, Table(0x50));
  std::vector<uint8_t> area(kBiosAreaEnd - kBiosAreaStart);
  ASSERT_TRUE(view.Read(kBiosAreaStart, area.data(), area.size()));
  EXPECT_EQ(std::vector<uint8_t>(area.begin(), area.begin() + 0x50), Table(0x50));
  EXPECT_EQ(std::vector<uint8_t>(area.begin() + 0x50, area.begin() + 0x50 + ep.size()), ep);
  EXPECT_TRUE(HasSmbiosAnchor(area.data(), area.size()));

  std::vector<uint8_t> table(0x50);
  ASSERT_TRUE(view.Read(tableAddress, table.data(), table.size()));
  EXPECT_EQ(table, Table(0x50));
}

}  // namespace
