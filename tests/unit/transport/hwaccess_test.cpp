// The hardware access layer over the virtual board: the SMBus host
// controller's PCI services, deadlines and the counted delays.
#include "transport/hwaccess.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "board_file.h"
#include "smbus_host.h"
#include "virtual_board.h"

namespace {

// Builds a virtual board from a JSON description. A parse failure is reported as a non-fatal
// expectation carrying the error text and returns null, so each caller still needs its own
// ASSERT_NE before using the board.
std::unique_ptr<sim::VirtualBoard> Board(const std::string& json) {
  std::string error;
  auto board = sim::MakeBoard(json, error);
  EXPECT_NE(board, nullptr) << error;
  return board;
}

TEST(HwAccess, SmbusBaseIsTheIoBaseWordWithoutItsLowFiveBits) {
  struct Case {
    const char* word;
    uint32_t base;
  };
  // 0x0001 is the I/O indicator alone: a base of 0, which means no controller.
  for (const Case& c : {Case{"0xF041", 0xF040}, Case{"0x041F", 0x0400}, Case{"0x0001", 0}}) {
    SCOPED_TRACE(c.word);
    // The word is spliced into the JSON as a string. For example, 0x041F with its low five bits
    // cleared gives 0x0400, and 0xF041 gives 0xF040.
    auto board = Board(std::string(R"({"smbus": {"ioBaseRegister": ")") + c.word + R"("}})");
    ASSERT_NE(board, nullptr);
    sim::BoardInstallation installed(*board);
    // Preset to a nonzero value so the check proves ReadSmbusBase overwrote it, including with 0
    // for the indicator-only word.
    smbusBasePort = 0x1234;
    EXPECT_EQ(ReadSmbusBase(), 0);
    EXPECT_EQ(smbusBasePort, c.base);
  }
}

// The first half records a good base of 0x0400 and an enabled host. The PCI faults injected
// afterwards must report kPciUnavailable while leaving that base as it was, not zeroed.
TEST(HwAccess, FailingPciServicesReport49AndKeepTheEarlierBase) {
  auto board = Board(R"({"smbus": {"ioBaseRegister": "0x0401"}})");
  ASSERT_NE(board, nullptr);
  sim::BoardInstallation installed(*board);
  EXPECT_EQ(PciBiosPresent(), 0);
  ASSERT_EQ(ReadSmbusBase(), 0);
  ASSERT_EQ(smbusBasePort, 0x0400u);
  EXPECT_EQ(EnableSmbusHost(), 0);
  EXPECT_EQ(board->Smbus()->Pci().Get(kPciRegHostConfig), kHostConfigEnableI2c);

  board->Smbus()->Pci().readFails = true;
  board->Smbus()->Pci().writeFails = true;
  EXPECT_EQ(ReadSmbusBase(), kPciUnavailable);
  EXPECT_EQ(smbusBasePort, 0x0400u);
  EXPECT_EQ(EnableSmbusHost(), kPciUnavailable);

  // Even the presence query fails once the board reports no PCI BIOS.
  board->SetPciBiosPresent(false);
  EXPECT_EQ(PciBiosPresent(), kPciUnavailable);
}

TEST(HwAccess, OnlyAnSmbusControllerIsUsed) {
  struct Case {
    const char* classCode;
    bool smbus;
  };
  // Any programming interface of an SMBus controller; nothing else, whatever
  // its other registers hold.
  const Case cases[] = {{"0x0C0500", true},  {"0x0C05FF", true},  {"0x0C8000", false},
                        {"0x040300", false}, {"0x050C00", false}, {"0x000000", false}};
  // Each class code expects one result from presence, base read and enable alike, so a function of
  // another class fails all three.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.classCode);
    auto board =
        Board(std::string(R"({"smbus": {"ioBaseRegister": "0x0401", "hostConfig": 0, "classCode": ")") +
              c.classCode + R"("}})");
    ASSERT_NE(board, nullptr);
    sim::BoardInstallation installed(*board);
    // Cleared first, so a refused function is seen to leave the base unset rather than keep a
    // stale one.
    smbusBasePort = 0;
    const int expected = c.smbus ? 0 : kPciUnavailable;
    EXPECT_EQ(PciBiosPresent(), expected);
    EXPECT_EQ(ReadSmbusBase(), expected);
    EXPECT_EQ(smbusBasePort, c.smbus ? 0x0400u : 0u);
    EXPECT_EQ(EnableSmbusHost(), expected);
    // A function of another kind is never written to.
    EXPECT_EQ(board->Smbus()->Pci().Get(kPciRegHostConfig), c.smbus ? kHostConfigEnableI2c : 0);
  }
  // Without the function there is nothing to install on.
  auto none = Board(R"({"kcs": {}})");
  ASSERT_NE(none, nullptr);
  sim::BoardInstallation installed(*none);
  EXPECT_EQ(PciBiosPresent(), kPciUnavailable);
}

// hostConfig starts at 0x41, and a restore can only write that back after an enable has recorded
// it.
TEST(HwAccess, RestoreSmbusHostPutsBackWhatTheFirstEnableFound) {
  auto board = Board(R"({"smbus": {"ioBaseRegister": "0x0401", "hostConfig": "0x41"}})");
  ASSERT_NE(board, nullptr);
  sim::BoardInstallation installed(*board);
  sim::SmbusPciFunction& pci = board->Smbus()->Pci();
  // Nothing changed yet: nothing to put back, and nothing is written.
  pci.writeFails = true;
  EXPECT_EQ(RestoreSmbusHost(), 0);
  // An enable that failed changed nothing either.
  EXPECT_EQ(EnableSmbusHost(), kPciUnavailable);
  EXPECT_EQ(RestoreSmbusHost(), 0);
  pci.writeFails = false;

  ASSERT_EQ(EnableSmbusHost(), 0);
  // A second enable finds the register already holding the enable value. The later restore still
  // yields 0x41, so the value noted by the first enable is kept.
  ASSERT_EQ(EnableSmbusHost(), 0);
  EXPECT_EQ(pci.Get(kPciRegHostConfig), kHostConfigEnableI2c);
  pci.writeFails = true;
  EXPECT_EQ(RestoreSmbusHost(), kPciUnavailable);
  pci.writeFails = false;
  // Still noted after a failed attempt; once put back, it is done.
  EXPECT_EQ(RestoreSmbusHost(), 0);
  EXPECT_EQ(pci.Get(kPciRegHostConfig), 0x41);
  // After one successful restore, the register is changed by hand. The next restore returns 0 and
  // leaves 0x05, so the noted value is put back only once.
  pci.Set(kPciRegHostConfig, 0x05);
  EXPECT_EQ(RestoreSmbusHost(), 0);
  EXPECT_EQ(pci.Get(kPciRegHostConfig), 0x05);
}

TEST(HwAccess, DelaysLastWhatTheyAskAndNothingForZero) {
  auto board = Board("{}");
  ASSERT_NE(board, nullptr);
  sim::BoardInstallation installed(*board);
  struct Case {
    const char* name;
    // A plain function pointer is enough here because the lambdas below capture nothing and
    // convert to it.
    void (*delay)();
    uint64_t elapsedUs;
  };
  // Elapsed time is read from the board's virtual microsecond clock. Zero and negative arguments
  // cost nothing, and RefreshDelayMs(1000) must advance exactly 1,000,000 µs.
  const Case cases[] = {
      {"TimerDelayUs(0)", [] { TimerDelayUs(0); }, 0},
      {"TimerDelayUs(-1)", [] { TimerDelayUs(-1); }, 0},
      {"TimerDelayUs(1)", [] { TimerDelayUs(1); }, 1},
      {"TimerDelayUs(1000)", [] { TimerDelayUs(1000); }, 1000},
      {"DelayMs(0)", [] { DelayMs(0); }, 0},
      {"RefreshDelayMs(0)", [] { RefreshDelayMs(0); }, 0},
      {"RefreshDelayMs(1000)", [] { RefreshDelayMs(1000); }, 1'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t start = board->NowUs();
    c.delay();
    EXPECT_EQ(board->NowUs() - start, c.elapsedUs);
  }
}

TEST(HwAccess, DeadlinesHoldAcrossTheTickWrap) {
  // With a start of UINT32_MAX - 3, the 32-bit millisecond tick wraps past zero within the 10 ms.
  // The deadline must still be pending at 9 ms, passed at exactly 10 ms, and remain passed 1000 ms
  // later.
  for (const uint32_t startMs : {0u, UINT32_MAX - 3}) {
    SCOPED_TRACE(startMs);
    auto board = Board(R"({"clock": {"startMs": )" + std::to_string(startMs) + "}}");
    ASSERT_NE(board, nullptr);
    sim::BoardInstallation installed(*board);
    const uint32_t deadline = DeadlineAfter(10);
    EXPECT_FALSE(DeadlinePassed(deadline));
    DelayMs(9);
    EXPECT_FALSE(DeadlinePassed(deadline));
    DelayMs(1);
    EXPECT_TRUE(DeadlinePassed(deadline));
    DelayMs(1000);
    EXPECT_TRUE(DeadlinePassed(deadline));
  }
}

}  // namespace
