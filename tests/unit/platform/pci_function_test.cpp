#include "platform/linux/pci_function.h"

#include <gtest/gtest.h>

#include <array>

namespace {

using Header = std::array<uint8_t, kPciHeaderBytes>;

// A configuration header with the given class code and base register 0x20.
Header MakeHeader(uint8_t classCode, uint8_t subclass, uint16_t base) {
  Header header{};
  header[0x00] = 0x86;
  header[0x01] = 0x80;
  header[0x0A] = subclass;
  header[0x0B] = classCode;
  header[0x20] = static_cast<uint8_t>(base);
  header[0x21] = static_cast<uint8_t>(base >> 8);
  return header;
}

TEST(PciFunction, AcceptsOnlyAnSmbusControllerWithAnIoBase) {
  struct Case {
    const char* what;
    Header header;
    bool smbus;
    uint16_t window;
  };
  const Case cases[] = {
      {"SMBus with I/O base", MakeHeader(0x0C, 0x05, 0xEFA1), true, 0xEFA0},
      {"I/O indicator only", MakeHeader(0x0C, 0x05, 0x0001), true, 0x0000},
      {"low bits cleared", MakeHeader(0x0C, 0x05, 0x05BF), true, 0x05A0},
      {"memory base", MakeHeader(0x0C, 0x05, 0xEFA0), false, 0},
      {"other serial bus controller", MakeHeader(0x0C, 0x80, 0xEFA1), false, 0},
      {"audio device", MakeHeader(0x04, 0x03, 0xEFA1), false, 0},
      {"subclass and class swapped", MakeHeader(0x05, 0x0C, 0xEFA1), false, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsSmbusHostFunction(c.header.data(), c.header.size()), c.smbus) << c.what;
    EXPECT_EQ(SmbusWindowBase(c.header.data(), c.header.size()), c.window) << c.what;
  }
}

TEST(PciFunction, RefusesAHeaderTooShortToHoldTheBase) {
  const Header header = MakeHeader(0x0C, 0x05, 0xEFA1);
  EXPECT_FALSE(IsSmbusHostFunction(header.data(), 0x21));
  EXPECT_EQ(SmbusWindowBase(header.data(), 0x21), 0);
  EXPECT_TRUE(IsSmbusHostFunction(header.data(), 0x22));
}

}  // namespace
