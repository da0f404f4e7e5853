// The inventory of an image file: the frame, the version lines of the blocks
// the file holds in their fixed order, and the errors of a file that fails.
#include "update/inventory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "captured_run.h"
#include "core/errors.h"
#include "hex_fixture.h"

namespace {

using hexfix::HexBuilder;
using hexfix::TempFile;

constexpr const char* kFrame =
    "*******************************************************************************\n";

CapturedRun RunInventory(const std::string& fileName) {
  return RunCaptured([&] { InventoryFile(fileName); });
}

TEST(InventoryFile, PrintsEveryBlockInFixedOrder) {
  // Blocks stored in the file in another order than they are printed; versions
  // that show the hexadecimal conversions and the two-digit minor.
  const std::string text = HexBuilder()
                               .Data(0x0000, hexfix::EfsBlock().U16(80, 0x1F).U16(82, 0x2).Sealed())
                               .Data(0x0100, hexfix::PiaBlock(3).U8(18, 0x0C).U8(19, 0xAB).Sealed())
                               .Data(0x0200, hexfix::OpBlock().U16(40, 0x10).U16(42, 0x00).Sealed())
                               .Data(0x0300, hexfix::BootBlock().U16(60, 0x2).U16(62, 0x5).Sealed())
                               .End()
                               .Text();
  TempFile file(text);
  const CapturedRun shown = RunInventory(file.path());
  EXPECT_EQ(shown.err, "Loading " + file.path() + "\n");
  EXPECT_EQ(shown.out, std::string(kFrame) + "Inventory on " + file.path() +
                           "\n"
                           "Boot Block 2.05\n"
                           "Op Code    10.00\n"
                           "PIA        C.AB\n"
                           "EFS\t    1F.02\n" +
                           kFrame);
  EXPECT_TRUE(shown.errors.empty());
}

TEST(InventoryFile, ImageWithOnlyAnOpCodeBlock) {
  TempFile file(HexBuilder().Data(0x0000, hexfix::OpBlock().Sealed()).End().Text());
  EXPECT_EQ(RunInventory(file.path()).out,
            std::string(kFrame) + "Inventory on " + file.path() + "\nOp Code    3.04\n" + kFrame);
}

TEST(InventoryFile, LoaderErrorsEndAsInvalidHexFile) {
  const struct {
    const char* what;
    std::string text;
    std::vector<int> errors;
  } cases[] = {
      {"data before the extended linear address", HexBuilder().Record(0x00, 0, {1, 2}).End().Text(), {3, 30}},
      {"no end record", HexBuilder().Data(0, hexfix::OpBlock().Sealed()).Text(), {3, 3}},
  };
  for (const auto& c : cases) {
    TempFile file(c.text);
    const CapturedRun shown = RunInventory(file.path());
    EXPECT_EQ(shown.out, "") << c.what;
    EXPECT_EQ(shown.errors, c.errors) << c.what;
  }
  const CapturedRun missing = RunInventory("/nonexistent/dir/image.hex");
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.errors, (std::vector<int>{3, 2}));
}

TEST(InventoryFile, DoesNothingWhileAnErrorIsPending) {
  TempFile file(HexBuilder().Data(0x0000, hexfix::OpBlock().Sealed()).End().Text());
  RECORD_ERROR(17);
  const CapturedRun shown = RunInventory(file.path());
  EXPECT_EQ(shown.out, "");
  EXPECT_EQ(shown.err, "");
  EXPECT_EQ(shown.errors, std::vector<int>{17});
}

}  // namespace
