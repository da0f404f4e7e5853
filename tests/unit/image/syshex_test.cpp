// Reading a controller's flash back into an image, against scripted
// controllers that answer ReadData from a byte vector: where each chunk is
// asked for, what the window holds afterwards, and the blocks found.
#include "image/syshex.h"

#include <gtest/gtest.h>

#include "captured_run.h"
#include "front/process_state.h"
#include "hex_fixture.h"
#include "transport/fwxfer.h"
#include "transport/hwaccess.h"
#include "transport/shared_state.h"
#include "xfer_fakes.h"

namespace {

using fakes::Bytes;
using fakes::kNetFnFirmware;

constexpr uint8_t kTarget = 0xC0;

void Put(Bytes& flash, uint32_t at, const Bytes& bytes) {
  if (flash.size() < at + bytes.size()) flash.resize(at + bytes.size(), 0xFF);
  std::copy(bytes.begin(), bytes.end(), flash.begin() + at);
}

// Flash address and length of every ReadData request, in order.
std::vector<std::pair<uint32_t, uint8_t>> Reads(const fakes::ScriptedController& controller) {
  std::vector<std::pair<uint32_t, uint8_t>> reads;
  uint32_t segment = 0;
  for (const sim::IpmiCall& call : controller.RecentRequests()) {
    if (call.netFn != kNetFnFirmware) continue;
    if (call.command == fakes::kSetSegment) segment = call.data[0] | call.data[1] << 8;
    if (call.command == fakes::kRead) {
      reads.emplace_back(segment << 16 | call.data[0] | call.data[1] << 8, call.data[2]);
    }
  }
  return reads;
}

class SysImageTest : public testing::Test {
 protected:
  void SetUp() override {
    installed.reset();
    board = fakes::MakeBoard(R"({"kcs": {}})");
    installed = std::make_unique<sim::BoardInstallation>(*board);
    target = static_cast<fakes::ScriptedController*>(&board->Bmc()->AddIpmbController(
        std::make_unique<fakes::ScriptedController>(board->Context(), kTarget)));
  }

  // The direct-HSC form, with 24-byte chunks: the controller at `address` on the SMBus.
  void HscForm(uint8_t address = kTarget) {
    installed.reset();
    board = fakes::MakeBoard(R"({"smbus": {}})");
    installed = std::make_unique<sim::BoardInstallation>(*board);
    auto& slave = board->Smbus()->AddSlave(std::make_unique<fakes::ScriptedHsc>(board->Context(), address));
    target = &static_cast<fakes::ScriptedHsc&>(slave).firmware;
    ASSERT_EQ(ReadSmbusBase(), 0);
    activeInterface = InterfaceNone;
    CIpmi::Instance().SelectTransport(IpmiTransport::kDirectHsc);
    CFwXfer::Instance().SetHscMode();
  }

  CSysImage& Image(uint8_t address = kTarget) {
    image = std::make_unique<CSysImage>(address);
    EXPECT_TRUE(image->Init());
    return *image;
  }

  std::unique_ptr<sim::VirtualBoard> board;
  std::unique_ptr<sim::BoardInstallation> installed;
  fakes::ScriptedController* target = nullptr;
  std::unique_ptr<CSysImage> image;
};

TEST_F(SysImageTest, BootBlockIsReadPastEndUntilFound) {
  Put(target->flash, 0x0124, hexfix::BootBlock().Sealed());
  CSysImage& sys = Image();
  const CapturedRun run = RunCaptured([&] { sys.ReadBootBlock(0x0000, 0x0100); });
  EXPECT_TRUE(run.errors.empty());
  EXPECT_EQ(sys.bootInfo.platformName, "TESTPLAT");
  EXPECT_EQ(sys.bootInfo.majorVersion, 1);
  // 16-byte chunks from 0 up to the chunk that completes the block (0x0124 + 92 = 0x0180).
  const auto reads = Reads(*target);
  ASSERT_EQ(reads.size(), 0x180u / 16);
  EXPECT_EQ(reads.back(), (std::pair<uint32_t, uint8_t>{0x0170, 16}));
  EXPECT_NE(run.err.find("Reading Boot Block 0000:0160 -> 0000:016F\r"), std::string::npos);
  EXPECT_EQ(run.err.find("Reading Boot Block 0000:0170"), std::string::npos)
      << "no line for the finding chunk";
  EXPECT_TRUE(run.err.ends_with("Read 0000:0000 -> 0000:00FF                  \n"));
}

TEST_F(SysImageTest, BootBlockSearchEnds) {
  // 24-byte chunks stop at end; 16-byte chunks at the end of the flash address space.
  HscForm();
  CSysImage& hsc = Image();
  CapturedRun run = RunCaptured([&] { hsc.ReadBootBlock(0x0000, 0x0100); });
  EXPECT_EQ(run.errors, (std::vector<int>{kErrUnknownBootBlock}));
  EXPECT_TRUE(run.err.ends_with("Read 0000:0000 -> 0000:00FF                  \n"));
  EXPECT_EQ(Reads(*target).back(), (std::pair<uint32_t, uint8_t>{0x00F0, 16})) << "clipped to end";

  ResetProcessState();
  SetUp();
  CSysImage& bmc = Image();
  run = RunCaptured([&] { bmc.ReadBootBlock(CSysImage::kFlashEnd - 0x40, CSysImage::kFlashEnd - 0x80); });
  EXPECT_EQ(run.errors, (std::vector<int>{kErrUnknownBootBlock}));
  const auto reads = Reads(*target);
  ASSERT_EQ(reads.size(), 4u);
  EXPECT_EQ(reads.back().first, CSysImage::kFlashEnd - 0x10);
}

TEST_F(SysImageTest, BootBlockChecks) {
  struct Case {
    const char* name;
    Bytes block;
    int recorded;
  };
  // A block whose 84-byte sum is zero but not its 92-byte sum is found and refused.
  Bytes short84 = hexfix::BootBlock().Sealed();
  Bytes first84(short84.begin(), short84.begin() + 84);
  const uint16_t rest = hexfix::WordSumOf(Bytes(first84.begin(), first84.end() - 2));
  short84[82] = static_cast<uint8_t>(-rest);
  short84[83] = static_cast<uint8_t>(static_cast<uint16_t>(-rest) >> 8);
  const Case cases[] = {
      {"sum of 84 bytes only", short84, kErrInvalidSystemFlash},
      {"version 4", hexfix::BootBlock(4).Sealed(), kErrUnknownBootBlock},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetProcessState();
    SetUp();
    Put(target->flash, 0x40, c.block);
    CSysImage& sys = Image();
    const CapturedRun run = RunCaptured([&] { sys.ReadBootBlock(0, 0x100); });
    ASSERT_FALSE(run.errors.empty());
    EXPECT_EQ(run.errors.front(), c.recorded);
    EXPECT_EQ(Reads(*target).back().first, 0x90u) << "reading stops at the block";
  }
}

TEST_F(SysImageTest, ChunksNeverCrossASegmentAndShortAnswersLeaveErasedBytes) {
  HscForm();
  for (uint32_t a = 0xFF00; a < 0x10100; ++a) Put(target->flash, a, {static_cast<uint8_t>(a)});
  // Half of the answer at the start of segment 1 goes missing.
  target->On(kNetFnFirmware, fakes::kRead, [this](const sim::IpmiCall& call) {
    const uint32_t at = static_cast<uint32_t>(target->segment) << 16 | call.data[0] | call.data[1] << 8;
    const uint32_t count = at == 0x10000 ? call.data[2] / 2u : call.data[2];
    Bytes data{call.data[0], call.data[1]};
    for (uint32_t i = 0; i < count; ++i) data.push_back(target->flash.at(at + i));
    return sim::IpmiAnswer{0, data};
  });
  CSysImage& sys = Image();
  const CapturedRun run = RunCaptured([&] { sys.ReadEfs(0xFFE0, 0x10040); });
  EXPECT_EQ(run.errors, (std::vector<int>{kErrUnknownEfsBlock, kErrReadError}));
  using Read = std::pair<uint32_t, uint8_t>;
  EXPECT_EQ(Reads(*target), (std::vector<Read>{{0xFFE0, 24}, {0xFFF8, 8}, {0x10000, 24}}));
  // Direct placement: segment offsets. The half that never arrived reads as
  // erased flash, not as the bytes of the chunk before.
  const uint8_t* window = sys.memImage->Get(0, 0x10000);
  EXPECT_EQ(window[0xFFE0], 0xE0);
  EXPECT_EQ(window[0xFFF7], 0xF7);
  EXPECT_EQ(window[0xFFFF], 0xFF);
  EXPECT_EQ(window[0x0000], 0x00);
  EXPECT_EQ(window[0x000B], 0x0B);
  EXPECT_EQ(window[0x000C], 0xFF);
  EXPECT_EQ(window[0x0017], 0xFF);
}

TEST_F(SysImageTest, EfsAndPiaBlocks) {
  struct Case {
    const char* name;
    Bytes block;
    bool pia;
    int recorded;
  };
  const Case cases[] = {
      {"EFS", hexfix::EfsBlock().Sealed(), false, 0},
      {"EFS version 2", hexfix::EfsBlock(2).Sealed(), false, kErrUnknownEfsBlock},
      {"EFS broken", hexfix::EfsBlock().Broken(), false, kErrUnknownEfsBlock},
      {"PIA layout 3", hexfix::PiaBlock(3).Sealed(), true, 0},
      {"PIA layout 3 version 4", hexfix::PiaBlock(3, 4).Sealed(), true, kErrUnknownPiaHeader},
      {"no PIA", Bytes(16, 0x00), true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetProcessState();
    // The PIA is read from the BMC whichever controller the image is for.
    HscForm(c.pia ? kBmcAddress : kTarget);
    Put(target->flash, 0x0010, c.block);
    CSysImage& sys = Image();
    const CapturedRun run = RunCaptured([&] { c.pia ? sys.ReadPia(0, 0x100) : sys.ReadEfs(0, 0x100); });
    EXPECT_EQ(run.errors.empty() ? 0 : run.errors.front(), c.recorded);
    EXPECT_EQ(Reads(*target).size(), 11u);
    if (c.recorded == 0 && !c.pia) {
      EXPECT_EQ(sys.efsInfo.contentVersion, "EFS-1.0");
    }
    if (c.recorded == 0 && c.pia && c.block.size() > 16) {
      EXPECT_EQ(sys.piaLayout, kPiaLayout72);
    }
  }
}

// A chunk's progress line names the whole chunk, also the last chunk of an area
// whose length is no multiple of it, of which only the bytes left are read.
TEST_F(SysImageTest, ProgressLinesNameWholeChunks) {
  struct Case {
    const char* name;
    bool pia;  // read in the direct-HSC form, 24-byte chunks
    const char* last;
    const char* cut;
  };
  const Case cases[] = {
      {"EFS, 16-byte chunks", false, "Reading EFS Area 0000:C0F0 -> 0000:C0FF\r", "C0F0 -> 0000:C0FE"},
      {"PIA, 24-byte chunks", true, "Reading PIA  0000:C0F0 -> 0000:C107\r", "C0F0 -> 0000:C0FE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetProcessState();
    if (c.pia) {
      HscForm(kBmcAddress);
    } else {
      SetUp();
    }
    CSysImage& sys = Image();
    const CapturedRun run =
        RunCaptured([&] { c.pia ? sys.ReadPia(0xC000, 0xC0FF) : sys.ReadEfs(0xC000, 0xC0FF); });
    using Read = std::pair<uint32_t, uint8_t>;
    EXPECT_EQ(Reads(*target).back(), (Read{0xC0F0, 15}));
    EXPECT_NE(run.err.find(c.last), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(c.cut), std::string::npos);
  }
}

TEST_F(SysImageTest, SegmentsTakeEveryValidBlockOnceAndCarryTheTail) {
  Put(target->flash, 0x0100, hexfix::BootBlock().Sealed());
  Put(target->flash, 0x0300, hexfix::OpBlock(4).Sealed());  // not a version a controller may hold
  Put(target->flash, 0xFFE0, hexfix::OpBlock().Sealed());   // crosses into segment 1
  Put(target->flash, 0x1FFFF, {0xFF});
  CSysImage& sys = Image();
  CapturedRun run = RunCaptured([&] { sys.ReadSegment(0); });
  EXPECT_TRUE(run.errors.empty());
  EXPECT_TRUE(sys.bootFound);
  EXPECT_FALSE(sys.opFound);
  EXPECT_TRUE(run.err.ends_with("Read 0000:0000 -> 0000:FFFF                  \n"));
  run = RunCaptured([&] { sys.ReadSegment(1); });
  EXPECT_TRUE(run.errors.empty());
  EXPECT_TRUE(sys.opFound);
  EXPECT_EQ(sys.opInfo.version, 6);
  EXPECT_FALSE(sys.piaFound);
  EXPECT_FALSE(sys.efsFound);
}

TEST_F(SysImageTest, SegmentReadStopsAtTheFirstFailureAndErasesItsLine) {
  size_t reads = 0;
  target->On(kNetFnFirmware, fakes::kRead, [&reads](const sim::IpmiCall& call) {
    ++reads;
    return call.data[1] >= 0x10
               ? sim::IpmiAnswer{0xC9, {}}
               : sim::IpmiAnswer{0, {0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
  });
  CSysImage& sys = Image();
  const CapturedRun run = RunCaptured([&] { sys.ReadSegment(2); });
  EXPECT_EQ(run.errors, (std::vector<int>{kErrReadError2}));
  EXPECT_EQ(reads, 0x1000u / 16 + 1);
  EXPECT_TRUE(run.err.ends_with(std::string(73, ' ') + "\r"));
}

}  // namespace
