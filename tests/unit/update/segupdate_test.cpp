// The segment-by-segment mode against a scripted controller behind the BMC:
// one question per segment the image holds, what each answer does, the range
// each segment is written over, and what stops the walk.
#include "update/segupdate.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "captured_run.h"
#include "core/errors.h"
#include "front/process_state.h"
#include "hex_fixture.h"
#include "image/hexfile.h"
#include "transport/shared_state.h"
#include "update/update_options.h"
#include "xfer_fakes.h"

namespace {

using fakes::Bytes;
using fakes::kNetFnFirmware;
using hexfix::HexBuilder;
using hexfix::TempFile;

// One address serves twice: the scripted controller is added at it, and SetUp puts it in
// `args.address`, so the walk reaches that controller unless a test changes the option.
constexpr uint8_t kHsc = 0xC0;

// Consecutive bytes step by 11 modulo 256, so neighbours differ; for example, address 0x0100 gives
// (0x100 * 11 + 3) & 0xFF = 0x03 and 0x0101 gives 0x0E.
Bytes Pattern(uint32_t address, uint32_t count) {
  Bytes bytes(count);
  for (uint32_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>((address + i) * 11 + 3);
  return bytes;
}

// Each test gets a fresh KCS board with one scripted controller behind the BMC. The options
// default to an upload with `noPc` set; only the platform-check test clears `noPc` so the walk
// compares Boot Blocks.
class SegmentTest : public testing::Test {
 protected:
  // This SetUp does not drop an earlier `installed`, so a test that calls it again resets
  // `installed` first, as the loop in AnswersThatWriteNothing does.
  void SetUp() override {
    board = fakes::MakeBoard(R"({"kcs": {}})");
    installed = std::make_unique<sim::BoardInstallation>(*board);
    activeInterface = InterfaceKcs;
    hsc = static_cast<fakes::ScriptedController*>(&board->Bmc()->AddIpmbController(
        std::make_unique<fakes::ScriptedController>(board->Context(), kHsc)));
    args.address = kHsc;
    args.upload = true;
    args.noPc = true;
  }

  // Init must succeed before Load; a failed parse stops the test here rather than surfacing later
  // as a walk error.
  void Load(const std::string& text) {
    file = std::make_unique<TempFile>(text);
    image = std::make_unique<CHexImage>(file->c_str());
    ASSERT_TRUE(image->Init());
    image->Load();
    ASSERT_FALSE(ErrorPending());
  }
  // Data in segment 0 at 0x0100 .. 0x7FFF and in segment 2 at 0x0000 .. 0x003F.
  void LoadTwoSegments() {
    Load(HexBuilder()
             .Data(0x0100, Pattern(0x0100, 0x7F00), 32)
             .Data(0x20000, Pattern(0x20000, 0x40))
             .End()
             .Text());
  }

  // Each queued key answers one prompt in order; the captured run collects stdout, stderr and the
  // error codes recorded during the walk.
  CapturedRun Walk(std::vector<std::string> keys) {
    board->SetKeys(std::move(keys));
    return RunCaptured([&] { UpdateBySegment(*image, args); });
  }
  size_t Sent(uint8_t command) const { return hsc->Calls(kNetFnFirmware, command).size(); }
  // Returns false when the flash is shorter than the span instead of reading past its end, so the
  // negative check after a declined segment holds even if nothing below it was written.
  bool FlashHolds(uint32_t first, const Bytes& bytes) const {
    return hsc->flash.size() >= first + bytes.size() &&
           Bytes(hsc->flash.begin() + first, hsc->flash.begin() + first + bytes.size()) == bytes;
  }

  std::unique_ptr<sim::VirtualBoard> board;
  std::unique_ptr<sim::BoardInstallation> installed;
  fakes::ScriptedController* hsc = nullptr;
  std::unique_ptr<TempFile> file;
  std::unique_ptr<CHexImage> image;
  UpdateOptions args;
};

TEST_F(SegmentTest, AsksPerSegmentAndUploadsTheConfirmedOnes) {
  LoadTwoSegments();
  // Segment 0 is declined and segment 2 is confirmed.
  const CapturedRun run = Walk({"n", "y"});
  EXPECT_TRUE(run.errors.empty());
  EXPECT_NE(run.out.find("\nSegment address range 0000:0100 -> 0000:7FFF\n"), std::string::npos);
  EXPECT_NE(run.out.find("\nSegment address range 0002:0000 -> 0002:003F\n"), std::string::npos);
  EXPECT_NE(run.err.find("Do you want to upload segment 0? [Y,N,ESC] n\n"), std::string::npos);
  EXPECT_NE(run.err.find("Do you want to upload segment 2? [Y,N,ESC] y\n"), std::string::npos);
  EXPECT_NE(run.out.find("Uploaded Seg 0002:0000 -> 0002:003F          \n"), std::string::npos);
  // Every confirmed segment is read back.
  EXPECT_NE(run.err.find("Verified Seg 0002:0000 -> 0002:003F          \n"), std::string::npos);
  EXPECT_TRUE(FlashHolds(0x20000, Pattern(0x20000, 0x40)));
  EXPECT_FALSE(FlashHolds(0x0100, Pattern(0x0100, 0x10)));
  EXPECT_FALSE(hsc->InTransferMode());
}

TEST_F(SegmentTest, AnswersThatWriteNothing) {
  const struct {
    const char* what;
    bool upload;
    std::vector<std::string> keys;
    std::vector<int> errors;
    size_t reads;
  } cases[] = {
      {"N to every question", true, {"n", "n"}, {}, 0},
      {"ESC at the first", true, {"\x1b"}, {kErrUploadAborted}, 0},
      {"ESC while verifying", false, {"\x1b"}, {kErrUploadAborted}, 0},
      {"verify only reads", false, {"n", "y"}, {}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResetProcessState();
    installed.reset();
    SetUp();
    args.upload = c.upload;
    args.verify = !c.upload;
    // The flash already holds segment 2's pattern over 0xFF fill, so the verify-only case compares
    // equal and records no error.
    hsc->flash.assign(0x20040, 0xFF);
    const Bytes tail = Pattern(0x20000, 0x40);
    std::copy(tail.begin(), tail.end(), hsc->flash.begin() + 0x20000);
    LoadTwoSegments();
    const CapturedRun run = Walk(c.keys);
    EXPECT_EQ(run.errors, c.errors);
    EXPECT_EQ(Sent(fakes::kWrite), 0u);
    EXPECT_EQ(Sent(fakes::kRead), c.reads);
    EXPECT_FALSE(hsc->InTransferMode()) << "entered and left whatever the answers";
    EXPECT_GE(Sent(fakes::kExit), 1u);
  }
}

TEST_F(SegmentTest, ARecordPastTheSegmentsEndStaysInItsSegment) {
  // 16 bytes from 0xFFF8: the window holds 8 of them beyond the segment.
  Load(HexBuilder().Segment(0).Record(0x00, 0xFFF8, Pattern(0xFFF8, 16)).End().Text());
  const CapturedRun run = Walk({"y"});
  EXPECT_TRUE(run.errors.empty());
  EXPECT_NE(run.out.find("\nSegment address range 0000:FFF8 -> 0000:FFFF\n"), std::string::npos);
  EXPECT_NE(run.out.find("Uploaded Seg 0000:FFF8 -> 0000:FFFF"), std::string::npos);
  EXPECT_TRUE(FlashHolds(0xFFF8, Pattern(0xFFF8, 8)));
  // Writing 0xFFF8..0xFFFF grows the flash to exactly 0x10000 bytes; a larger size would mean
  // bytes landed in segment 1.
  EXPECT_LE(hsc->flash.size(), 0x10000u) << "nothing written into segment 1";
}

TEST_F(SegmentTest, AddressZeroSendsNothing) {
  LoadTwoSegments();
  args.address = 0;
  const CapturedRun run = Walk({"y", "y"});
  // The missing address is reported before any request is sent, so the controller sees nothing and
  // stdout stays empty.
  EXPECT_EQ(run.errors, std::vector<int>{kErrControllerNotFound});
  EXPECT_EQ(hsc->RequestCount(), 0u);
  EXPECT_EQ(run.out, "");
}

TEST_F(SegmentTest, PlatformCheckComparesTheBootBlocksPlatformName) {
  const Bytes block = hexfix::BootBlock().Text(34, "HSC").U8(39, kHsc).U32(44, 0).U32(48, 0x1FF).Sealed();
  Load(HexBuilder().Data(0x100, block).End().Text());
  args.noPc = false;
  // The controller's Boot Block names another platform.
  const Bytes other =
      hexfix::BootBlock().Text(18, "OTHERPLT").Text(34, "HSC").U8(39, kHsc).U32(48, 0x1FF).Sealed();
  // The controller's Boot Block sits at the same address 0x100 as the image's and differs from it
  // in the text at offset 18.
  hsc->flash.assign(0x200, 0xFF);
  std::copy(other.begin(), other.end(), hsc->flash.begin() + 0x100);
  CapturedRun run = Walk({"y"});
  EXPECT_EQ(run.errors, std::vector<int>{kErrInvalidHexForPlatform});
  EXPECT_NE(run.err.find("Platform names don't match.\nThe update can not continue.\n"), std::string::npos);
  EXPECT_EQ(Sent(fakes::kWrite), 0u);
  EXPECT_FALSE(hsc->InTransferMode());

  // The same platform: the walk goes on.
  ResetProcessState();
  std::copy(block.begin(), block.end(), hsc->flash.begin() + 0x100);
  run = Walk({"y"});
  EXPECT_TRUE(run.errors.empty());
  EXPECT_TRUE(FlashHolds(0x100, block));
}

}  // namespace
