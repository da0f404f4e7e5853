/*
 * Tests SmbusWindowBase on a PCI configuration header whose base register sits at offset 0x20,
 * stored low byte first. Bit 0 set marks an I/O base, and the window is that base with its low
 * five bits cleared; 0x05BF gives 0x05A0. A memory base gives 0. So does a length too short to
 * reach byte 0x21.
 */
#include "platform/linux/pci_function.h"

#include <gtest/gtest.h>

#include <array>

namespace {

using Header = std::array<uint8_t, kPciHeaderBytes>;

// A configuration header with base register 0x20.
Header MakeHeader(uint16_t base) {
  Header header{};
  header[0x00] = 0x86;
  header[0x01] = 0x80;
  // Low byte first, so base 0xEFA1 is stored as A1 at 0x20 and EF at 0x21.
  header[0x20] = static_cast<uint8_t>(base);
  header[0x21] = static_cast<uint8_t>(base >> 8);
  return header;
}

TEST(PciFunction, WindowIsTheIoBaseWithoutItsLowFiveBits) {
  struct Case {
    const char* what;
    uint16_t base;
    uint16_t window;
  };
  const Case cases[] = {
      {"I/O base", 0xEFA1, 0xEFA0},
      {"I/O indicator only", 0x0001, 0x0000},
      {"low bits cleared", 0x05BF, 0x05A0},
      {"memory base", 0xEFA0, 0},
  };
  for (const Case& c : cases) {
    const Header header = MakeHeader(c.base);
    EXPECT_EQ(SmbusWindowBase(header.data(), header.size()), c.window) << c.what;
  }
}

TEST(PciFunction, NoWindowInAHeaderTooShortToHoldTheBase) {
  const Header header = MakeHeader(0xEFA1);
  // The base needs bytes 0x20 and 0x21, so a length of 0x21 stops one byte short and gives no
  // window, while 0x22 is just enough.
  EXPECT_EQ(SmbusWindowBase(header.data(), 0x21), 0);
  EXPECT_EQ(SmbusWindowBase(header.data(), 0x22), 0xEFA0);
}

}  // namespace
