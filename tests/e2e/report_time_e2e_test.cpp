// tolvanex-sim --report-time: the board's virtual time a run took, written to
// a file without touching what tolvanex prints.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hex_fixture.h"
#include "sim_run.h"

namespace {

// A BMC at 0x20 holding a Boot Block, an Op Code block and a PIA, with every
// port access costing `portAccessUs`.
std::string Board(int portAccessUs) {
  return R"({"clock": {"portAccessUs": )" + std::to_string(portAccessUs) +
         R"(}, "kcs": {}, "bmc": {"firmware": {"lastSegment": 3, "images": ["bmc.hex"]}}})";
}

class ReportTime : public testing::Test {
 protected:
  void SetUp() override {
    // Each block bounds its own area, so the areas verified are the blocks' pages.
    workspace_.Write("bmc.hex",
                     hexfix::HexBuilder()
                         .Data(0x00100, hexfix::BootBlock().U32(44, 0).U32(48, 0x00FFF).Sealed())
                         .Data(0x10000, hexfix::OpBlock().U32(20, 0x10000).U32(24, 0x10FFF).Sealed())
                         .Data(0x20000, hexfix::PiaBlock(1).U32(40, 0x20000).U32(44, 0x200FF).Sealed())
                         .End()
                         .Text());
  }

  SimResult Verify(int portAccessUs, const std::vector<std::string>& simOptions) const {
    SimRun run;
    run.board = Board(portAccessUs);
    run.simOptions = simOptions;
    run.arguments = {"-ni", "-verify", "-b", "-op", "-pia", "-primary", "bmc.hex"};
    return workspace_.Run(run);
  }

  // The time file's one line as a number; fails the test unless it is digits
  // and a line end.
  uint64_t ReadTime(const std::string& name) const {
    const std::string text = workspace_.Read(name);
    EXPECT_TRUE(text.size() > 1 && text.back() == '\n' &&
                text.find_first_not_of("0123456789") == text.size() - 1)
        << "\"" << text << "\"";
    return text.empty() ? 0 : std::stoull(text);
  }

  SimWorkspace workspace_;
};

// A verification of the BMC waits 5 s after the enter request and 5 x 2 s +
// 45 s around the exit request; the board's enter and exit latencies end
// inside those waits, so the rest of the clock is port accesses. Doubling
// their cost doubles that rest and nothing else.
TEST_F(ReportTime, TheClockHoldsThePrescribedWaitsPlusThePortAccesses) {
  const SimResult plain = Verify(1, {});
  ASSERT_EQ(plain.status, 0) << plain.err;
  const SimResult once = Verify(1, {"--report-time", "once.txt"});
  const SimResult twice = Verify(2, {"--report-time", "twice.txt"});
  EXPECT_EQ(once.status, 0);
  EXPECT_EQ(once.out, plain.out);
  EXPECT_EQ(once.err, plain.err);
  EXPECT_EQ(twice.out, plain.out);

  const uint64_t onceUs = ReadTime("once.txt");
  const uint64_t twiceUs = ReadTime("twice.txt");
  ASSERT_GT(twiceUs, onceUs);
  const uint64_t accesses = twiceUs - onceUs;
  EXPECT_EQ(onceUs - accesses, uint64_t{60'000'000});
}

TEST_F(ReportTime, AFileThatCannotBeWrittenStopsTheRunBeforeItStarts) {
  const SimResult result = Verify(1, {"--report-time", "no-such-folder/time.txt"});
  EXPECT_EQ(result.status, 125);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "tolvanex-sim: cannot write time file \"no-such-folder/time.txt\"\n");
}

}  // namespace
