// An update killed (SIGKILL) at points spread over its run, followed by the
// same command again: the second run must end with status 0 and the flash
// file must hold the image over every area written.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "flash.h"
#include "hex_fixture.h"
#include "sim_run.h"

namespace {

using hexfix::Bytes;
using hexfix::HexBuilder;

struct Span {
  uint32_t first, last;
};
constexpr Span kBoot{0x00000, 0x00FFF}, kOp{0x10000, 0x13FFF}, kPia{0x40000, 0x400FF};

Bytes Fill(const Span& span, uint8_t salt) {
  Bytes bytes(span.last - span.first + 1);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>((span.first + i) * 29 + salt);
  return bytes;
}

std::string Image(uint8_t salt, uint16_t opMinor) {
  Bytes boot = Fill(kBoot, salt), op = Fill(kOp, salt), pia = Fill(kPia, salt);
  const Bytes bootBlock = hexfix::BootBlock().U32(48, kBoot.last).Sealed();
  const Bytes opBlock = hexfix::OpBlock().U32(20, kOp.first).U32(24, kOp.last).U16(42, opMinor).Sealed();
  const Bytes piaBlock = hexfix::PiaBlock(1).U32(40, kPia.first).U32(44, kPia.last).Sealed();
  std::copy(bootBlock.begin(), bootBlock.end(), boot.begin() + 0x100);
  std::copy(opBlock.begin(), opBlock.end(), op.begin());
  std::copy(piaBlock.begin(), piaBlock.end(), pia.begin());
  return HexBuilder()
      .Data(kBoot.first, boot, 32)
      .Data(kOp.first, op, 32)
      .Data(kPia.first, pia, 32)
      .End()
      .Text();
}

constexpr const char* kBoard =
    R"({"kcs": {}, "bmc": {"deviceId": {"productId": "0x1234"},
        "firmware": {"lastSegment": 7, "images": ["installed.hex"], "flashFile": "flash.hex"}}})";

TEST(InterruptedUpdate, TheSameCommandAgainCompletesTheUpdate) {
  SimWorkspace workspace;
  workspace.Write("installed.hex", Image(0x11, 1));
  workspace.Write("update.hex", Image(0x77, 2));
  SimRun run;
  run.board = kBoard;
  run.arguments = {"-ni", "-upload", "-b", "-op", "-pia", "-primary", "update.hex"};

  // How long a whole run takes on this machine.
  const auto started = std::chrono::steady_clock::now();
  const SimResult whole = workspace.Run(run);
  const auto wall = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(whole.status, 0) << whole.err;

  sim::FlashStore image;
  std::string why;
  ASSERT_TRUE(image.LoadHexText(Image(0x77, 2), why)) << why;
  constexpr int kPoints = 8;
  int interrupted = 0;
  for (int point = 1; point <= kPoints; ++point) {
    SCOPED_TRACE(point);
    std::filesystem::remove(workspace.Dir() / "flash.hex");
    const pid_t pid = workspace.Start(run);
    std::this_thread::sleep_for(wall * point / (kPoints + 1));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) ++interrupted;

    const SimResult again = workspace.Run(run);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("Successful termination."), std::string::npos);
    sim::FlashStore flash;
    ASSERT_TRUE(flash.LoadHex((workspace.Dir() / "installed.hex").string(), why)) << why;
    ASSERT_TRUE(flash.AttachFile((workspace.Dir() / "flash.hex").string(), why)) << why;
    for (const Span& span : {kBoot, kOp, kPia}) {
      EXPECT_EQ(flash.Read(span.first, span.last - span.first + 1),
                image.Read(span.first, span.last - span.first + 1));
    }
  }
  // Start-up and the machine's load move the points; most runs must really have been cut short.
  EXPECT_GE(interrupted, kPoints / 2);
}

}  // namespace
