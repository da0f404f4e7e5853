// Board files: every setting reaches its device; every mistake names its key.
#include "board_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "sim_test_support.h"

namespace {

// A malformed board text and a piece of the error it must produce.
struct BadBoard {
  const char* json;
  const char* message;
};

TEST(BoardFile, MistakesAreErrorsNamingTheKey) {
  // Keys are named as dotted paths with array indexes, such as bmc.ipmb[0].address. Some cases
  // give only the start of the message, since each is matched as a substring. A rule that needs
  // another setting, such as ipmiDevice needing kernelDriver true, is reported before the value's
  // range is checked.
  const BadBoard cases[] = {
      {R"({"kcs": )", "not valid JSON (at character 9)"},
      {R"([1])", "\"\" must be an object"},
      {R"({"bmcc": {}})", "unknown key \"bmcc\""},
      {R"({"bmc": {"faults": {"bussy": 1}}})", "unknown key \"bmc.faults.bussy\""},
      {R"({"kcs": {"faults": {"ibfStuckAfterWrites": "x"}}})",
       "bad value for \"kcs.faults.ibfStuckAfterWrites\": expected a number from -1 to 2147483647"},
      {R"({"kcs": {"kernelDriver": 1}})", "bad value for \"kcs.kernelDriver\": expected true"},
      {R"({"kcs": {"ipmiDevice": 1}})", "bad value for \"kcs.ipmiDevice\": needs \"kernelDriver\": true"},
      {R"({"kcs": {"kernelDriver": true, "ipmiDevice": 16}})",
       "bad value for \"kcs.ipmiDevice\": expected a number from 0 to 15"},
      {R"({"smbus": {"ssif": {}, "devices": [{"type": "miniBmc"}]}})",
       "bad value for \"smbus.ssif\": needs \"kernelDriver\": true"},
      {R"({"smbus": {"kernelDriver": true, "ssif": {"adress": "0x84"}}})",
       "unknown key \"smbus.ssif.adress\""},
      {R"({"smbus": {"kernelDriver": true, "ssif": {"address": "0x84"}}})",
       "bad value for \"smbus.ssif.address\": no IPMI controller on the bus there"},
      {R"({"kcs": {"kernelDriver": true}, "bmc": {},
          "smbus": {"kernelDriver": true, "ssif": {"ipmiDevice": 0}, "devices": [{"type": "miniBmc"}]}})",
       "bad value for \"smbus.ssif.ipmiDevice\": /dev/ipmi0 is the KCS interface's"},
      {R"({"clock": {"portAccessUs": -1}})", "bad value for \"clock.portAccessUs\""},
      // Free port accesses would stop the clock: a polling wait would never end.
      {R"({"clock": {"portAccessUs": 0}})",
       "bad value for \"clock.portAccessUs\": expected a number from 1 to 1000000"},
      {R"({"bmc": {"deviceId": {"firmwareMajor": 128}}})",
       "bad value for \"bmc.deviceId.firmwareMajor\": expected a number from 0 to 127"},
      {R"({"bmc": {"deviceId": {"auxRevision": [1, 2, 3]}}})",
       "bad value for \"bmc.deviceId.auxRevision\": expected 4 bytes"},
      {R"({"bmc": {"deviceId": {"transferMode": 1}}})",
       "bad value for \"bmc.deviceId.transferMode\": expected true"},
      {R"({"bmc": {"ipmb": [{"type": "controller"}]}})", "missing key \"bmc.ipmb[0].address\""},
      {R"({"bmc": {"ipmb": [{"type": "controller", "address": "0x20"}]}})", "0x20 is the BMC"},
      {R"({"bmc": {"ipmb": [{"type": "controller", "address": "0x122"}]}})",
       "bad value for \"bmc.ipmb[0].address\""},
      {R"({"smbus": {"devices": [{"address": 1}]}})", "missing key \"smbus.devices[0].type\""},
      {R"({"smbus": {"devices": [{}, {"type": "toaster"}]}})", "missing key \"smbus.devices[0].type\""},
      {R"({"smbus": {"devices": [{"type": "miniBmc"}, {"type": "toaster"}]}})",
       "bad value for \"smbus.devices[1].type\": unknown device type \"toaster\""},
      {R"({"smbus": {"devices": [{"type": "miniBmc", "busFaults": {"noack": 1}}]}})",
       "unknown key \"smbus.devices[0].busFaults.noack\""},
      {R"({"smbus": {"devices": [{"type": "bmc"}]}})", "the board needs a \"bmc\""},
      {R"({"smbus": {"devices": [{"type": "kvh3Responder", "answers": ["0G"]}]}})",
       "bad value for \"smbus.devices[0].answers[0]\""},
      {R"({"smbus": {"faults": {"errorBits": "0x100"}}})", "bad value for \"smbus.faults.errorBits\""},
      {R"({"smbus": {"byteTimeUs": -1}})", "bad value for \"smbus.byteTimeUs\": expected a number from 0 to"},
      {R"({"console": {"keys": "\\q"}})", "bad value for \"console.keys\": unknown escape"},
      {R"({"memory": [{"address": 0, "bytes": "ABC"}]})", "bad value for \"memory[0].bytes\""},
      {R"({"memory": {"address": 0}})", "bad value for \"memory\": expected an array"},
  };
  // With two bad devices the first one is reported, as the devices[0] case with a later unknown
  // type shows.
  for (const BadBoard& c : cases) {
    std::string error;
    // A failed board is nullptr with the reason in error.
    EXPECT_EQ(sim::MakeBoard(c.json, error), nullptr) << c.json;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.json << "\n  gave: " << error;
  }
}

TEST(BoardFile, SettingsReachTheirDevices) {
  // The JSON text `y\\r` decodes to y, backslash, r, and the console's own escapes turn that into
  // two keys. Numbers are given as hex strings or plain decimals.
  auto board = simtest::Board(R"({
    "clock": {"portAccessUs": 3, "startMs": 1000},
    "console": {"keys": "y\\r", "tty": true},
    "kcs": {"responseDelayUs": 7, "faults": {"errorAtReadStart": 2, "abortNeverReads": -1}},
    "bmc": {"deviceId": {"firmwareMajor": "0x05", "productId": 258, "auxRevision": "01 02 03 04"},
            "faults": {"busyAnswers": 7, "answerLength": 128},
            "bridge": {"answerDelayUs": 100, "strayAnswers": -1, "strayAddress": "0x2C"},
            "ipmb": [{"type": "controller", "address": "0x22", "faults": {"silentRequests": -1}}]},
    "smbus": {"classCode": "0x0C0501", "hostConfig": 5, "byteTimeUs": 20,
              "faults": {"errorTransactions": 3, "errorBits": "0x08", "byteDoneStopsAfter": 2, "ownershipHeld": true},
              "devices": [{"type": "miniBmc", "address": "0x86", "busFaults": {"noAck": 1, "readCount": 40}},
                          {"type": "kvh3Responder", "writeAddresses": ["0x20", "0x24"], "answers": [[1, 2]]}]},
    "memory": [{"address": "0xF0000", "bytes": "5F 53 4D 5F"}]
  })");
  ASSERT_NE(board, nullptr);
  // startMs 1000 sets the clock to 1,000,000 us and the tick to 1000 ms.
  EXPECT_EQ(board->NowUs(), 1000000u);
  EXPECT_EQ(board->TickMs(), 1000u);
  // Each port access costs portAccessUs, so one InPort moves the clock from 1000000 to 1000003.
  board->InPort(0x80);
  EXPECT_EQ(board->NowUs(), 1000003u);
  EXPECT_EQ(board->KeysLeft(), 2u);
  EXPECT_TRUE(board->StdoutIsCharDevice());

  EXPECT_EQ(board->Kcs()->Faults().errorAtReadStart, 2);
  EXPECT_EQ(board->Kcs()->Faults().abortNeverReads, -1);
  sim::BmcController& bmc = *board->Bmc();
  EXPECT_EQ(bmc.Identity().firmwareMajor, 5);
  EXPECT_EQ(bmc.Identity().productId, 258);
  // auxRevision written as space-separated hex text becomes four bytes.
  EXPECT_EQ(bmc.Identity().auxRevision, (std::array<uint8_t, 4>{1, 2, 3, 4}));
  EXPECT_EQ(bmc.Faults().busyAnswers, 7);
  EXPECT_EQ(bmc.Faults().answerLength, 128);
  EXPECT_EQ(bmc.Bridge().answerDelayUs, 100u);
  EXPECT_EQ(bmc.Bridge().strayAnswers, -1);
  EXPECT_EQ(bmc.Bridge().strayAddress, 0x2C);
  ASSERT_NE(board->IpmbController(0x22), nullptr);
  EXPECT_EQ(board->IpmbController(0x22)->Faults().silentRequests, -1);

  sim::SmbusHost& host = *board->Smbus();
  uint16_t word = 0;
  // Configuration byte 0x09 is the upper half of word 0x08 and holds the programming interface.
  // Class code 0x0C0501 gives it 0x01.
  ASSERT_TRUE(board->PciReadWord(0x08, word));
  EXPECT_EQ(word >> 8, 0x01);
  // hostConfig lands in configuration byte 0x40.
  EXPECT_EQ(host.Pci().Get(0x40), 5);
  EXPECT_EQ(host.ByteTimeUs(), 20u);
  EXPECT_EQ(host.Faults().errorTransactions, 3);
  EXPECT_EQ(host.Faults().errorBits, 0x08);
  EXPECT_EQ(host.Faults().byteDoneStopsAfter, 2);
  EXPECT_TRUE(host.Faults().ownershipHeld);
  ASSERT_NE(board->SmbusDevice(0x86), nullptr);
  EXPECT_EQ(board->SmbusDevice(0x86)->BusFaults().noAck, 1);
  EXPECT_EQ(board->SmbusDevice(0x86)->BusFaults().readCount, 40);
  // This device is given no address in the file, yet it is found at 0xC0.
  auto* kvh3 = board->SmbusDeviceAs<sim::Kvh3Responder>(0xC0);
  ASSERT_NE(kvh3, nullptr);
  // Listing 0x20 and 0x24 as write addresses makes it answer at 0x24 with the flag false but not
  // with it true.
  EXPECT_TRUE(kvh3->AnswersAt(0x24, false));
  EXPECT_FALSE(kvh3->AnswersAt(0x24, true));
  // Answers [[1, 2]]: a 3-byte read gives the two configured bytes, then 0.
  EXPECT_EQ(kvh3->I2cRead(0, 0, 3), (simtest::Bytes{1, 2, 0}));

  uint8_t bytes[4] = {};
  ASSERT_TRUE(board->ReadPhysical(0xF0000, bytes, 4));
  // The memory entry's hex bytes are placed at physical address 0xF0000 and read back as the four
  // characters _SM_.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 4), "_SM_");
}

TEST(BoardFile, DefaultBoardIsABmcOnKcsAlone) {
  // The default board has KCS and a BMC and nothing on SMBus, so there is no PCI function to read.
  auto board = simtest::Board(sim::kDefaultBoardJson);
  EXPECT_NE(board->Kcs(), nullptr);
  EXPECT_NE(board->Bmc(), nullptr);
  EXPECT_EQ(board->Smbus(), nullptr);
  EXPECT_EQ(board->IpmbController(0x22), nullptr);
  uint16_t word = 0;
  EXPECT_FALSE(board->PciReadWord(0x20, word));
}

TEST(BoardFile, LoadedFromAFileRemembersItsFolder) {
  const std::string dir = testing::TempDir();
  const std::string path = dir + "/tvx_board_test.json";
  std::ofstream(path) << R"({"kcs": {}})";
  std::string error;
  auto board = sim::LoadBoardFile(path, error);
  ASSERT_NE(board, nullptr) << error;
  EXPECT_NE(board->Kcs(), nullptr);
  // Directory is the folder the file was loaded from.
  EXPECT_EQ(std::filesystem::path(board->Directory()), std::filesystem::path(path).parent_path());
  std::remove(path.c_str());

  // Once the file is removed, loading fails with a read error instead of a parse error.
  EXPECT_EQ(sim::LoadBoardFile(path, error), nullptr);
  EXPECT_NE(error.find("cannot read board file"), std::string::npos);
  std::ofstream(path) << R"({"kcs": {"faults": {"x": 1}}})";
  EXPECT_EQ(sim::LoadBoardFile(path, error), nullptr);
  // Errors from a file are prefixed with its quoted path; the key path itself is the same as
  // MakeBoard gives.
  EXPECT_EQ(error, "board file \"" + path + "\": unknown key \"kcs.faults.x\"");
  std::remove(path.c_str());
}

}  // namespace
