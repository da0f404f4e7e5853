// Range upload and verify against a scripted controller behind the BMC (and a
// directly attached hot-swap controller for resets): the requests each range
// turns into, the restarts after refused writes and resets, the read-back's
// comparison and the lines both print.
#include "update/rangexfer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "captured_run.h"
#include "core/errors.h"
#include "front/process_state.h"
#include "hex_fixture.h"
#include "image/hexfile.h"
#include "transport/fwxfer.h"
#include "transport/hsc.h"
#include "transport/hwaccess.h"
#include "transport/shared_state.h"
#include "update/update_options.h"
#include "xfer_fakes.h"

namespace {

using fakes::Bytes;
using fakes::kNetFnFirmware;
using hexfix::HexBuilder;
using hexfix::TempFile;

constexpr uint8_t kTarget = 0xC0;

// Image bytes that differ from their neighbours: byte i of a segment is i + segment.
Bytes Pattern(uint32_t address, uint32_t count) {
  Bytes bytes(count);
  for (uint32_t i = 0; i < count; ++i)
    bytes[i] = static_cast<uint8_t>((address + i) * 7 + ((address + i) >> 16));
  return bytes;
}

struct Write {
  uint16_t segment;
  uint16_t offset;
  size_t length;
  bool operator==(const Write&) const = default;
};

class RangeTest : public testing::Test {
 protected:
  void SetUp() override {
    installed.reset();
    board = fakes::MakeBoard(R"({"kcs": {}})");
    installed = std::make_unique<sim::BoardInstallation>(*board);
    activeInterface = InterfaceKcs;
    target = static_cast<fakes::ScriptedController*>(&board->Bmc()->AddIpmbController(
        std::make_unique<fakes::ScriptedController>(board->Context(), kTarget)));
    WatchWrites();
  }

  // The image: the pattern over [first, last].
  void MakeImage(uint32_t first, uint32_t last) { MakeImageOf(first, Pattern(first, last - first + 1)); }
  void MakeImageOf(uint32_t first, const Bytes& bytes) {
    file = std::make_unique<TempFile>(HexBuilder().Data(first, bytes).End().Text());
    image = std::make_unique<CHexImage>(file->c_str());
    ASSERT_TRUE(image->Init());
    image->Load();
    ASSERT_FALSE(ErrorPending());
  }

  // Writes are answered by `refuse` (0 takes the write into the flash).
  void WatchWrites(std::function<uint8_t(const sim::IpmiCall&)> refuse = nullptr) {
    target->On(kNetFnFirmware, fakes::kWrite, [this, refuse](const sim::IpmiCall& call) {
      const uint16_t offset = static_cast<uint16_t>(call.data.at(0) | call.data.at(1) << 8);
      writes.push_back({target->segment, offset, call.data.size() - 2});
      const uint8_t code = refuse ? refuse(call) : 0;
      if (code == 0) {
        const size_t at = static_cast<size_t>(target->segment) << 16 | offset;
        if (target->flash.size() < at + call.data.size() - 2)
          target->flash.resize(at + call.data.size() - 2, 0xFF);
        std::copy(call.data.begin() + 2, call.data.end(),
                  target->flash.begin() + static_cast<std::ptrdiff_t>(at));
      }
      return sim::IpmiAnswer{code, {}};
    });
  }

  CapturedRun Upload(uint32_t start, uint32_t end, uint32_t chunk = kRangeChunk) {
    return RunCaptured([&] { UploadRange(*image, kTarget, start, end, chunk, "Op Code   ", args); });
  }
  CapturedRun Verify(uint32_t start, uint32_t end, uint32_t chunk = kRangeChunk) {
    return RunCaptured([&] { VerifyRange(*image, kTarget, start, end, chunk, "Op Code   "); });
  }

  // The flash holds the image's bytes over [first, last].
  void ExpectFlashHolds(uint32_t first, uint32_t last) {
    ASSERT_GE(target->flash.size(), size_t{last} + 1);
    EXPECT_EQ(Bytes(target->flash.begin() + first, target->flash.begin() + last + 1),
              Pattern(first, last - first + 1));
  }

  std::unique_ptr<sim::VirtualBoard> board;
  std::unique_ptr<sim::BoardInstallation> installed;
  fakes::ScriptedController* target = nullptr;
  std::unique_ptr<TempFile> file;
  std::unique_ptr<CHexImage> image;
  std::vector<Write> writes;
  UpdateOptions args;
};

TEST_F(RangeTest, RangesBecomeChunksThatNeverCrossASegment) {
  const struct {
    const char* what;
    uint32_t start, end, chunk;
    std::vector<Write> expected;
  } cases[] = {
      {"shorter than a chunk", 0x1FF10, 0x1FF14, 16, {{1, 0xFF10, 5}}},
      {"last chunk shortened", 0x1FF00, 0x1FF27, 16, {{1, 0xFF00, 16}, {1, 0xFF10, 16}, {1, 0xFF20, 8}}},
      {"direct-HSC chunk", 0x1FF00, 0x1FF2F, 24, {{1, 0xFF00, 24}, {1, 0xFF18, 24}}},
      // A chunk that would run over the segment's end stops there; the next
      // starts the new segment at offset 0.
      {"across a segment", 0x1FFF8, 0x20011, 16, {{1, 0xFFF8, 8}, {2, 0x00, 16}, {2, 0x10, 2}}},
      {"aligned across a segment", 0x1FFF0, 0x2000F, 16, {{1, 0xFFF0, 16}, {2, 0x00, 16}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResetProcessState();
    SetUp();
    writes.clear();
    MakeImage(0x1FF00, 0x200FF);
    const CapturedRun run = Upload(c.start, c.end, c.chunk);
    EXPECT_TRUE(run.errors.empty());
    EXPECT_EQ(writes, c.expected);
    ExpectFlashHolds(c.start, c.end);
    char line[80];
    std::snprintf(line, sizeof line, "Uploaded Op Code    %04X:%04X -> %04X:%04X          \n", c.start >> 16,
                  c.start & 0xFFFF, c.end >> 16, c.end & 0xFFFF);
    EXPECT_EQ(run.out, line);
  }
}

TEST_F(RangeTest, ProgressLinesCarryEachChunksBounds) {
  MakeImage(0x10000, 0x100FF);
  const CapturedRun run = Upload(0x10000, 0x10017);
  EXPECT_EQ(run.err,
            "Uploading Op Code    0001:0000 -> 0001:000F              \r"
            "Uploading Op Code    0001:0010 -> 0001:0017              \r");
}

TEST_F(RangeTest, EmptyAndOutOfReachRangesSendNothing) {
  MakeImage(0x10000, 0x100FF);
  // A start above its end: nothing to write.
  CapturedRun run = Upload(0x10010, 0x1000F);
  EXPECT_TRUE(run.errors.empty());
  EXPECT_EQ(run.out, "Uploaded Op Code    0001:0010 -> 0001:000F          \n");
  // An end beyond the flash: 48 before any request.
  for (const uint32_t end : {0x04000000u, 0xFFFFFFFFu}) {
    run = Upload(0x03FFFFF0, end);
    EXPECT_EQ(run.errors, std::vector<int>{kErrBufferGet});
    EXPECT_EQ(run.out, "Upload failed.                                    \n");
    run = Verify(0x03FFFFF0, end);
    EXPECT_EQ(run.errors, std::vector<int>{kErrBufferGet});
  }
  EXPECT_TRUE(writes.empty());
  EXPECT_EQ(target->RequestCount(), 0u);
}

// A controller without a segment register (0xC1 to every selection) takes
// every write into its first 64 KiB: a range reaching beyond it is refused
// with 44 before any of its writes; one within it is written.
TEST_F(RangeTest, ARangeBeyondTheFirstSegmentNeedsASegmentRegister) {
  const struct {
    const char* what;
    uint32_t start, end;
    std::vector<int> errors;
  } cases[] = {
      {"within segment 0", 0xFFE0, 0xFFFF, {}},
      {"across into segment 1", 0xFFF0, 0x1000F, {kErrSetSegmentFailure}},
      {"in segment 1", 0x10000, 0x1000F, {kErrSetSegmentFailure}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResetProcessState();
    SetUp();
    writes.clear();
    target->On(kNetFnFirmware, fakes::kSetSegment,
               [](const sim::IpmiCall&) { return sim::IpmiAnswer{sim::kCcInvalidCommand, {}}; });
    MakeImage(0xFF00, 0x100FF);
    const CapturedRun run = Upload(c.start, c.end);
    EXPECT_EQ(run.errors, c.errors);
    if (c.errors.empty()) {
      ExpectFlashHolds(c.start, c.end);
    } else {
      EXPECT_TRUE(writes.empty());
      EXPECT_EQ(run.out, "Upload failed.                                    \n");
    }
  }
}

TEST_F(RangeTest, RefusedWritesHalveTheChunkAndRestartTheRange) {
  MakeImage(0x10000, 0x100FF);
  // Refuses anything longer than 4 bytes.
  WatchWrites([](const sim::IpmiCall& call) { return uint8_t(call.data.size() - 2 > 4 ? 0xCC : 0); });
  const CapturedRun run = Upload(0x10000, 0x1000B);
  EXPECT_TRUE(run.errors.empty());
  // A 12-byte range at chunk 16: a refused 12-byte write, a refused 8, then
  // 4-byte chunks from the start.
  EXPECT_EQ(writes, (std::vector<Write>{{1, 0, 12}, {1, 0, 8}, {1, 0, 4}, {1, 4, 4}, {1, 8, 4}}));
  EXPECT_EQ(run.out, "Uploaded Op Code    0001:0000 -> 0001:000B          \n");
  ExpectFlashHolds(0x10000, 0x1000B);
}

TEST_F(RangeTest, RefusalsThatCannotBeDegradedEndWith47) {
  const struct {
    const char* what;
    bool noDegrade;
    std::vector<size_t> lengths;  // of the writes sent
  } cases[] = {
      {"-nodegrade: the first refusal is final", true, {16}},
      {"halved down to one byte, which is refused too", false, {16, 8, 4, 2, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResetProcessState();
    SetUp();
    writes.clear();
    MakeImage(0x10000, 0x100FF);
    WatchWrites([](const sim::IpmiCall&) { return uint8_t{0xCC}; });
    args.noDegrade = c.noDegrade;
    const CapturedRun run = Upload(0x10000, 0x1003F);
    std::vector<size_t> lengths;
    for (const Write& w : writes) lengths.push_back(w.length);
    EXPECT_EQ(lengths, c.lengths);
    // The refused write's own error stays beneath 47.
    EXPECT_EQ(run.errors, (std::vector<int>{kErrWriteSizeChange, kErrWriteError}));
    EXPECT_EQ(run.out, "Upload failed.                                    \n");
  }
}

TEST_F(RangeTest, ErrorsRecordedBeforeTheCallSurviveARestart) {
  // The callers call with an empty list; a restart only drops what the range itself recorded.
  MakeImage(0x10000, 0x100FF);
  int calls = 0;
  WatchWrites([&calls](const sim::IpmiCall&) { return uint8_t(++calls == 1 ? 0xCC : 0); });
  const CapturedRun run = Upload(0x10000, 0x1001F);
  EXPECT_TRUE(run.errors.empty());
  EXPECT_EQ(writes.size(), 5u);  // one refused 16, then four of 8
  ExpectFlashHolds(0x10000, 0x1001F);
}

TEST_F(RangeTest, VerifyComparesEveryByteAndDumpsTheFirstDifferingChunk) {
  MakeImage(0x10000, 0x100FF);
  target->flash.assign(0x20000, 0xFF);
  const Bytes pattern = Pattern(0x10000, 0x100);
  std::copy(pattern.begin(), pattern.end(), target->flash.begin() + 0x10000);
  CapturedRun run = Verify(0x10000, 0x1002F);
  EXPECT_TRUE(run.errors.empty());
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "Verifying Op Code    0001:0000 -> 0001:000F              \r"
            "Verifying Op Code    0001:0010 -> 0001:001F              \r"
            "Verifying Op Code    0001:0020 -> 0001:002F              \r"
            "Verified Op Code    0001:0000 -> 0001:002F          \n");

  // The third byte of the second chunk differs.
  target->flash[0x10012] ^= 0x5A;
  run = Verify(0x10000, 0x1002F);
  EXPECT_EQ(run.errors, std::vector<int>{kErrVerifyMismatch});
  std::string file = "File: ", read = "Read: ";
  for (uint32_t i = 0x10010; i < 0x10020; ++i) {
    char hex[4];
    std::snprintf(hex, sizeof hex, " %02X", pattern[i - 0x10000]);
    file += hex;
    std::snprintf(hex, sizeof hex, " %02X", target->flash[i]);
    read += hex;
  }
  EXPECT_EQ(run.out, "At character 2\n" + file + "\n" + read + "\n");
  EXPECT_NE(run.err.find("Verify failed Op Code    0001:0000 -> 0001:002F          \n"), std::string::npos);
  EXPECT_EQ(run.err.find("0001:0020 -> 0001:002F              \r"), std::string::npos)
      << "stops at the mismatch";
}

TEST_F(RangeTest, BytesTheControllerDidNotSendAreNeverPassed) {
  // The image's bytes from the 11th on are zero, as the cleared read buffer is.
  Bytes pattern = Pattern(0x10000, 16);
  std::fill(pattern.begin() + 10, pattern.end(), uint8_t{0});
  MakeImageOf(0x10000, pattern);
  // Sends the right bytes, but only the first 10 of 16.
  target->On(kNetFnFirmware, fakes::kRead, [&](const sim::IpmiCall& call) {
    Bytes data{call.data.at(0), call.data.at(1)};
    data.insert(data.end(), pattern.begin(), pattern.begin() + 10);
    return sim::IpmiAnswer{0, data};
  });
  const CapturedRun run = Verify(0x10000, 0x1000F);
  EXPECT_EQ(run.errors, std::vector<int>{kErrVerifyMismatch});
  EXPECT_EQ(run.out.substr(0, run.out.find('\n') + 1), "At character 10\n");
}

}  // namespace

namespace {

// A hot-swap controller spoken to directly, which resets in the middle of the
// writes `resetsAt` says.
class HscRangeTest : public RangeTest {
 protected:
  void SetUp() override {
    installed.reset();
    board = fakes::MakeBoard(R"({"smbus": {}})");
    installed = std::make_unique<sim::BoardInstallation>(*board);
    hsc = static_cast<fakes::ScriptedHsc*>(
        &board->Smbus()->AddSlave(std::make_unique<fakes::ScriptedHsc>(board->Context(), kTarget)));
    target = &hsc->firmware;
    ASSERT_EQ(ReadSmbusBase(), 0);
    activeInterface = InterfaceNone;
    CIpmi::Instance().SelectTransport(IpmiTransport::kDirectHsc);
    CFwXfer::Instance().SetHscMode();
    WatchWrites([this](const sim::IpmiCall&) {
      // Busy until the program gives up on the answer and resets the controller.
      if (resetsAt(writes.size())) {
        hsc->scripted.insert(hsc->scripted.end(), kHscPolls, Bytes{kHscWriteData, kHscBusy});
      }
      return uint8_t{0};
    });
  }

  fakes::ScriptedHsc* hsc = nullptr;
  std::function<bool(size_t)> resetsAt = [](size_t) { return false; };
};

TEST_F(HscRangeTest, AResetRestartsTheRangeFromItsStart) {
  MakeImage(0x10000, 0x100FF);
  // The third write (the last chunk of the range) is lost in a reset.
  resetsAt = [](size_t n) { return n == 3; };
  const CapturedRun run = Upload(0x10010, 0x10057, kRangeHscChunk);
  EXPECT_TRUE(run.errors.empty());
  EXPECT_EQ(hsc->resets, 1);
  EXPECT_EQ(writes,
            (std::vector<Write>{
                {1, 0x10, 24}, {1, 0x28, 24}, {1, 0x40, 24}, {1, 0x10, 24}, {1, 0x28, 24}, {1, 0x40, 24}}));
  EXPECT_EQ(run.out, "Uploaded Op Code    0001:0010 -> 0001:0057          \n");
  ExpectFlashHolds(0x10010, 0x10057);
}

TEST_F(HscRangeTest, TheEleventhResetEndsTheRangeWith69) {
  MakeImage(0x10000, 0x100FF);
  resetsAt = [](size_t) { return true; };
  const CapturedRun run = Upload(0x10010, 0x10057, kRangeHscChunk);
  EXPECT_EQ(run.errors, std::vector<int>{kErrHscReset});
  EXPECT_EQ(hsc->resets, kMaxResetRestarts + 1);
  EXPECT_EQ(writes.size(), size_t{kMaxResetRestarts + 1});
  EXPECT_EQ(run.out, "Upload failed.                                    \n");
}

}  // namespace
