// The trace: what the devices saw, with request bytes that may hold a protocol
// key never written out.
#include "sim_trace.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <sstream>

#include "fw_controller.h"
#include "sim_test_support.h"
#include "transport/settings.h"

namespace {

using simtest::Bytes;

// Returns the file's lines with leading spaces stripped; a line that then starts with a digit
// loses its first word and the space after it, so the tests compare only the text after a leading
// number. A line with a digit but no space stays whole, since npos + 1 wraps to 0. A file that
// cannot be opened gives an empty list.
std::vector<std::string> Lines(const std::string& path) {
  std::ifstream file(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) {
    line.erase(0, line.find_first_not_of(' '));
    if (std::isdigit(static_cast<unsigned char>(line[0]))) line.erase(0, line.find(' ') + 1);
    lines.push_back(line);
  }
  return lines;
}

// The values written to `port`, as the trace shows them.
std::vector<std::string> Written(const std::vector<std::string>& lines, const std::string& port) {
  // Keeps the text after the "<-" of every line that starts with exactly "out <port> <- ". The
  // port must be spelled as the trace spells it, as in "0CA2".
  std::vector<std::string> values;
  const std::string head = "out " + port + " <- ";
  for (const std::string& line : lines) {
    if (line.rfind(head, 0) == 0) values.push_back(line.substr(head.size()));
  }
  return values;
}

// Whole-line equality only, so a wanted string that is just part of a line does not match.
bool Has(const std::vector<std::string>& lines, const std::string& wanted) {
  for (const std::string& line : lines) {
    if (line == wanted) return true;
  }
  return false;
}

// Each test builds requests that carry the configured transfer key, then checks that the trace
// shows those bytes as "**".
class TraceTest : public testing::Test {
 protected:
  void SetUp() override {
    const auto& key = Settings().transferKey;
    transferKey.assign(key.begin(), key.end());
  }
  // Runs even when a test failed early; removing a file that was never created only returns an
  // error, which is ignored.
  void TearDown() override { std::remove(path.c_str()); }

  // One file per test: ctest runs the tests of this suite in parallel processes.
  std::string path = testing::TempDir() + "/tvx_trace_" +
                     testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt";
  // A copy of the key as Bytes, so it can be appended to requests and indexed.
  Bytes transferKey;
};

TEST_F(TraceTest, KeyInAKcsRequestIsConcealedInPortsAndMessages) {
  auto board = simtest::Board(R"({"kcs": {}})");
  ASSERT_TRUE(board->OpenTrace(path, true));
  simtest::KcsHost host(*board);
  // 0x08 << 2 is 0x20, so the message line reads "netFn 08 lun 0", and the first two data-port
  // writes are "20" and "00".
  Bytes request{0x08 << 2, 0x00};  // firmware-transfer enter, with the key as data
  request.insert(request.end(), transferKey.begin(), transferKey.end());
  host.Exchange(request);
  // A second request with no key: its bytes 18 and 01 must appear in clear, so masking stops with
  // the request that held the key. 0x18 >> 2 is NetFn 06, and "-" stands for empty data.
  host.Exchange({0x18, 0x01});
  board->Context().trace.Close();

  const auto lines = Lines(path);
  const std::vector<std::string> expected{"20", "00", "**", "**", "**", "**",
                                          "**", "68", "68", "68", "18", "01"};
  std::vector<std::string> data = Written(lines, "0CA2");
  // Keeps only the first twelve writes and drops those of the read phases. If fewer were written,
  // resize pads with empty strings and the comparison fails.
  data.resize(expected.size());
  EXPECT_EQ(data, expected);
  EXPECT_TRUE(Has(lines, "ipmi 20 <- netFn 08 lun 0 cmd 00 data ** ** ** ** **"));
  EXPECT_TRUE(Has(lines, "ipmi 20 <- netFn 06 lun 0 cmd 01 data -"));
}

TEST_F(TraceTest, KeyInABridgedRequestIsConcealed) {
  auto board = simtest::Board(R"({"kcs": {}, "bmc": {"ipmb": [{"type": "controller", "address": "0x22"}]}})");
  ASSERT_TRUE(board->OpenTrace(path, true));
  simtest::KcsHost host(*board);
  Bytes tail{0x20, 0x06, 0x00};
  tail.insert(tail.end(), transferKey.begin(), transferKey.end());
  tail.push_back(sim::IpmbChecksum(tail));
  // The header checksum makes 0x22 + 0x20 + checksum zero modulo 256: 0x42 + 0xBE = 0x100, hence
  // the "BE" expected below.
  Bytes request{0x18, 0x34, 0x00, 0x22, 0x20, sim::IpmbChecksum(Bytes{0x22, 0x20})};
  request.insert(request.end(), tail.begin(), tail.end());
  host.Exchange(request);
  board->Context().trace.Close();

  const auto lines = Lines(path);
  std::vector<std::string> sent = Written(lines, "0CA2");
  sent.resize(15);
  EXPECT_EQ(sent, (std::vector<std::string>{"18", "34", "00", "22", "20", "BE", "20", "06", "00", "**", "**",
                                            "**", "**", "**", "**"}));
  EXPECT_TRUE(Has(lines, "ipmi 20 <- netFn 06 lun 0 cmd 34 data 00 22 20 BE 20 06 00 ** ** ** ** ** **"));
  // The bridged message to 0x22 is traced on its own line and is masked there too, not only in the
  // outer request.
  EXPECT_TRUE(Has(lines, "ipmi 22 <- netFn 08 lun 0 cmd 00 data ** ** ** ** **"));
}

TEST_F(TraceTest, KeyInAnSmbusFrameAndTheI2cReadCommandBytesIsConcealed) {
  auto board = simtest::Board(R"({"smbus": {"devices": [{"type": "kvh3Responder"}]}})");
  ASSERT_TRUE(board->OpenTrace(path, true));
  simtest::SmbusDriver bus(*board);
  Bytes block{sim::IpmbChecksum(Bytes{0x20, 0x20}), 0x44, 0x20, 0x00};
  block.insert(block.end(), transferKey.begin(), transferKey.end());
  block.push_back(sim::IpmbChecksum(std::span(block).subspan(1)));
  bus.BlockWrite(0x20, 0x20, block);
  // The answer is read with the request's first two data bytes as command bytes.
  bus.Out(sim::SmbusHost::kRegCommand, transferKey[0]);
  bus.Out(sim::SmbusHost::kRegData1, transferKey[1]);
  bus.Out(sim::SmbusHost::kRegAddress, 0xC0);
  bus.Out(sim::SmbusHost::kRegControl, sim::SmbusHost::kControlStart | sim::SmbusHost::kControlI2cRead);
  board->Context().trace.Close();

  const auto lines = Lines(path);
  const std::vector<std::string> expected{
      Written(lines, "0407")[0], "44", "20", "00", "**", "**", "**", "**", "**", "**"};
  EXPECT_EQ(Written(lines, "0407"), expected);
  // The writes to 0403 are the block write's command 20 and then the key's first byte, written as
  // a command byte.
  EXPECT_EQ(Written(lines, "0403"), (std::vector<std::string>{"20", "**"}));
  EXPECT_EQ(Written(lines, "0406"), (std::vector<std::string>{"**"}));
  // Every SMBus line shows at least one mask, whatever its layout.
  for (const std::string& line : lines) {
    if (line.rfind("smbus", 0) == 0) {
      EXPECT_NE(line.find("**"), std::string::npos) << line;
    }
  }
}

TEST_F(TraceTest, RestorationCharactersAreConcealedAndItsAnswerShown) {
  auto board = simtest::Board(R"({"kcs": {}, "bmc": {}})");
  ASSERT_TRUE(board->OpenTrace(path, true));
  simtest::KcsHost host(*board);
  const auto& confirmation = board->Bmc()->Firmware()->Settings().confirmation;
  // 0x30 << 2 is 0xC0. The confirmation bytes and the 0xAA after them are the data being
  // concealed.
  Bytes request{0x30 << 2, 0x02};
  request.insert(request.end(), confirmation.begin(), confirmation.end());
  request.push_back(0xAA);
  host.Exchange(request);
  board->Context().trace.Close();

  const auto lines = Lines(path);
  std::vector<std::string> sent = Written(lines, "0CA2");
  sent.resize(6);
  EXPECT_EQ(sent, (std::vector<std::string>{"C0", "02", "**", "**", "**", "**"}));
  EXPECT_TRUE(Has(lines, "ipmi 20 <- netFn 30 lun 0 cmd 02 data ** ** ** **"));
  // The answer (NetFn 31, completion code 00, data 00) is traced in clear.
  EXPECT_TRUE(Has(lines, "ipmi 20 -> netFn 31 lun 0 cmd 02 cc 00 data 00"));
}

TEST_F(TraceTest, KeyInADirectHscRequestIsConcealedAfterTheSequence) {
  auto board = simtest::Board(R"({"smbus": {"devices": [{"type": "hsc"}]}})");
  ASSERT_TRUE(board->OpenTrace(path, true));
  simtest::SmbusDriver bus(*board);
  Bytes block{0x21};
  block.insert(block.end(), transferKey.begin(), transferKey.end());
  bus.BlockWrite(0xC0, 0x3D, block);
  board->Context().trace.Close();

  const auto lines = Lines(path);
  EXPECT_EQ(Written(lines, "0407"), (std::vector<std::string>{"21", "**", "**", "**", "**", "**"}));
  // The sequence byte 21 that comes before the key stays readable; only the bytes after it are
  // masked.
  EXPECT_TRUE(Has(lines, "hsc C0 <- cmd 3D seq 21 data ** ** ** ** **"));
}

TEST_F(TraceTest, RepeatedPollsFoldIntoOneLine) {
  auto board = simtest::Board(R"({"kcs": {}})");
  ASSERT_TRUE(board->OpenTrace(path, true));
  // Identical reads of the same port give one line plus a count of the 999 repeats, and the next
  // different access ends the run.
  for (int i = 0; i < 1000; ++i) board->InPort(0x0CA3);
  board->OutPort(0x80, 1);
  board->Context().trace.Close();
  EXPECT_EQ(Lines(path),
            (std::vector<std::string>{"in  0CA3 -> 00", "(repeated 999 more times)", "out 0080 <- 01"}));
}

}  // namespace
