// The inventory of a thermal poller firmware file: its exact lines, the lines
// left out for versions of zero, and the errors of a file that does not load.
#include "update/moxiupdate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "captured_run.h"
#include "core/errors.h"
#include "hex_fixture.h"
#include "moxi_fixture.h"

namespace {

using namespace moxifix;

constexpr const char* kFrame =
    "*******************************************************************************\n";

CapturedRun RunInventory(const std::string& fileName) {
  return RunCaptured([&] { InventoryMoxiFile(fileName); });
}

TEST(InventoryMoxiFile, PrintsTheVersionsOfTheFile) {
  Info info;
  info.fwVersion = 0xAB;
  info.bootLoaderVersion = 0x0C;
  hexfix::TempFile file(FileText(Image(100, InfoRecord(info))));
  const CapturedRun shown = RunInventory(file.path());
  EXPECT_EQ(shown.err, "Loading file " + file.path() + "...\n");
  EXPECT_EQ(shown.out, std::string(kFrame) + "MOXI Poller Inventory in " + file.path() +
                           ":\n"
                           "Firmware Version         ab\n"
                           "Boot loader              c\n" +
                           kFrame);
  EXPECT_TRUE(shown.errors.empty());
}

TEST(InventoryMoxiFile, VersionsOfZeroAreLeftOut) {
  const struct {
    uint8_t fw;
    uint8_t boot;
    const char* lines;
  } cases[] = {
      {0, 0x02, "Boot loader              2\n"}, {0x31, 0, "Firmware Version         31\n"}, {0, 0, ""}};
  for (const auto& c : cases) {
    Info info;
    info.fwVersion = c.fw;
    info.bootLoaderVersion = c.boot;
    hexfix::TempFile file(FileText(Image(100, InfoRecord(info))));
    const CapturedRun shown = RunInventory(file.path());
    EXPECT_EQ(shown.out,
              std::string(kFrame) + "MOXI Poller Inventory in " + file.path() + ":\n" + c.lines + kFrame);
  }
}

TEST(InventoryMoxiFile, FileThatDoesNotLoadEndsAsInvalidHexFile) {
  Info old;
  old.recordVersion = 1;
  hexfix::TempFile file(FileText(Image(100, InfoRecord(old))));
  const CapturedRun shown = RunInventory(file.path());
  EXPECT_EQ(shown.err, "Loading file " + file.path() + "...\n");
  EXPECT_EQ(shown.out, "\n ERROR:Error reading hex file\n");
  EXPECT_EQ(shown.errors, (std::vector<int>{3, 24}));
}

}  // namespace
