// The mini BMC's update commands: the CRC-8 against its standard check value,
// the command bytes as they cross the SMBus, the CRC status answers and the
// failures each command records.
#include "transport/minibmc.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "board_file.h"
#include "captured_run.h"
#include "mini_bmc.h"
#include "scripted_mini.h"
#include "smbus_host.h"
#include "transport/fwxfer.h"
#include "transport/hwaccess.h"
#include "transport/ipmi.h"
#include "transport/settings.h"
#include "transport/shared_state.h"
#include "virtual_board.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kMini = 0x84;

class MiniBmcCommands : public testing::Test, protected MiniBoard {
 protected:
  void SetUp() override { Install(R"({"smbus": {}})"); }

  ScriptedMini& Recorder() {
    if (recorder == nullptr) {
      recorder = &static_cast<ScriptedMini&>(board->Smbus()->AddSlave(std::make_unique<ScriptedMini>()));
    }
    return *recorder;
  }

  ScriptedMini* recorder = nullptr;
};

TEST(Crc8, StandardCheckValueAndEdges) {
  const std::string digits = "123456789";
  EXPECT_EQ(Crc8(Bytes(digits.begin(), digits.end())), 0xF4);
  EXPECT_EQ(Crc8({}), 0x00);
  EXPECT_EQ(Crc8(Bytes{0x01}), 0x07);  // the polynomial itself
  EXPECT_EQ(Crc8(Bytes{0x80}), 0x89);  // the top bit carries out once
  // Against a bit-by-bit computation, for every single byte and a long run.
  for (int value = 0; value < 256; ++value) {
    const Bytes one{static_cast<uint8_t>(value)};
    EXPECT_EQ(Crc8(one), sim::SmbusPec(one)) << value;
  }
  Bytes block(128);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 37 + 11);
  EXPECT_EQ(Crc8(block), sim::SmbusPec(block));
}

TEST_F(MiniBmcCommands, CommandBytesOnTheWire) {
  ScriptedMini& mini = Recorder();
  Bytes piece(32);
  for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<uint8_t>(0xA0 + i);
  const uint64_t before = board->NowUs();
  EXPECT_EQ(MiniEnterUpdate(kMini), 0);
  EXPECT_GE(board->NowUs() - before, uint64_t{kMiniEnterSettleMs} * 1000);
  EXPECT_EQ(MiniWrite(kMini, piece), 0);
  EXPECT_EQ(MiniCrcCheck(kMini, piece), kMiniCrcAccepted);
  EXPECT_EQ(MiniExitUpdate(kMini), 0);

  const auto& code = Settings().updateModeCode;
  ASSERT_EQ(mini.writes.size(), 4u);
  EXPECT_EQ(mini.writes[0].command, 0x30);
  EXPECT_EQ(mini.writes[0].block, (Bytes{0x93, 0x06, code[0], code[1]}));
  EXPECT_EQ(mini.writes[1].command, 0x32);
  EXPECT_EQ(mini.writes[1].block, piece);
  EXPECT_EQ(mini.writes[2].command, 0x31);
  EXPECT_EQ(mini.writes[2].block, Bytes{Crc8(piece)});
  EXPECT_EQ(mini.writes[3].command, 0x33);
  EXPECT_EQ(mini.writes[3].block, (Bytes{0x31, 0x07, 0x00}));
  // Only the CRC check reads an answer, with its own read command.
  EXPECT_EQ(mini.reads, Bytes{0xB1});
  EXPECT_EQ(CErrorList::Instance().HasError(), 0);
}

TEST_F(MiniBmcCommands, CrcStatusDecidesTheAnswer) {
  const struct {
    int status;
    int result;
    int recorded;
    int readCount = -1;  // the byte count the read reports, whatever the answer's length
  } cases[] = {
      {0x00, kMiniCrcAccepted, 0},
      {0x3C, kMiniCrcMismatch, 0},
      // Only the two verdicts count. A status byte nobody drives reads 0xFF: taken
      // for a mismatch it would have a block the mini BMC kept written again.
      {0xFF, kMiniCrcNoAnswer, kErrGetMode},
      {0x01, kMiniCrcNoAnswer, kErrGetMode},
      {0x3D, kMiniCrcNoAnswer, kErrGetMode},
      {ScriptedMini::kNoAnswer, kMiniCrcNoAnswer, kErrGetMode},  // five empty reads
      // A status block of more than one byte (the rest floating 0xFF) is no answer,
      // whatever its first byte; so is an empty one that claims to hold bytes.
      {0x00, kMiniCrcNoAnswer, kErrGetMode, 2},
      {0x3C, kMiniCrcNoAnswer, kErrGetMode, 30},
      {ScriptedMini::kNoAnswer, kMiniCrcNoAnswer, kErrGetMode, 30},
  };
  for (const auto& c : cases) {
    SetUp();
    recorder = nullptr;
    Recorder().script = {c.status};
    Recorder().BusFaults().readCount = c.readCount;
    EXPECT_EQ(MiniCrcCheck(kMini, Bytes(128, 0x55)), c.result);
    EXPECT_EQ(CErrorList::Instance().HasError(), c.recorded);
    CErrorList::Instance().Clear();
  }
}

TEST_F(MiniBmcCommands, CommandsWithoutAnAnswerFailWhenTheirWriteNeverCompletes) {
  // The host controller stops raising byte done: no write gets through.
  Install(R"({"smbus": {"faults": {"byteDoneStopsAfter": 0},
                        "devices": [{"type": "miniBmc"}]}})");
  uint64_t start = board->NowUs();
  EXPECT_EQ(MiniExitUpdate(kMini), kErrExitTransferMode);
  const uint64_t exitUs = board->NowUs() - start;
  start = board->NowUs();
  EXPECT_EQ(MiniEnterUpdate(kMini), kErrEnterTransferMode);
  const uint64_t enterUs = board->NowUs() - start;
  EXPECT_EQ(MiniWrite(kMini, Bytes(32, 0x00)), kErrMiniBmcWrite);
  const CapturedRun run = RunCaptured([] {});
  EXPECT_EQ(run.errors, (std::vector<int>{kErrMiniBmcWrite, kErrEnterTransferMode, kErrExitTransferMode}));
  // A failed enter gives up as the exit does, without the wait for the mini BMC.
  EXPECT_LT(enterUs, exitUs + 1000000);
  EXPECT_FALSE(board->SmbusDeviceAs<sim::MiniBmc>(kMini)->InUpdateMode());
}

TEST_F(MiniBmcCommands, VersionOfTheMiniBmc) {
  const struct {
    const char* name;
    const char* entry;
    uint8_t major;
    uint8_t minor;
    int recorded;
  } cases[] = {
      {"answered", R"("deviceId": {"firmwareMajor": 2, "firmwareMinor": "0x31"})", 2, 0x31, 0},
      {"answered from its boot code",
       R"("deviceId": {"transferMode": true, "firmwareMajor": 3, "firmwareMinor": 1})", 3, 1, 0},
      {"answer without the revision", R"("faults": {"answerLength": 6})", 0xAA, 0xBB, kErrGetVersion},
      {"no answer", R"("faults": {"silentRequests": -1})", 0, 0, kErrGetVersion},
  };
  for (const auto& c : cases) {
    Install(std::string(R"({"smbus": {"devices": [{"type": "miniBmc", )") + c.entry + "}]}}");
    uint8_t major = 0xAA;
    uint8_t minor = 0xBB;
    CFwXfer::Instance().GetVersion(kMini, major, minor);
    EXPECT_EQ(major, c.major) << c.name;
    EXPECT_EQ(minor, c.minor) << c.name;
    EXPECT_EQ(CErrorList::Instance().HasError(), c.recorded) << c.name;
    CErrorList::Instance().Clear();
  }
}

}  // namespace
