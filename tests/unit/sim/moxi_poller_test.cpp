// The thermal poller model behind the BMC, driven over KCS with NetFn 08h
// requests: its status record, the states it passes through on the virtual
// clock, the checksum it checks over what it received, and its faults.
#include "moxi_poller.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "hex_fixture.h"
#include "sim_test_support.h"

namespace {

using simtest::Bytes;
using simtest::KcsHost;

constexpr uint8_t kNetFnLun = 0x08 << 2;
constexpr uint8_t kAnswerNetFnLun = 0x09 << 2;

class PollerModel : public testing::Test {
 protected:
  void Build(const std::string& settings = "") {
    board = simtest::Board(R"({"kcs": {}, "bmc": {"poller": {)" + settings + "}}}");
    host = std::make_unique<KcsHost>(*board);
  }

  // The completion code and data of one request.
  Bytes Ask(uint8_t command, const Bytes& data = {}) {
    Bytes request{kNetFnLun, command};
    request.insert(request.end(), data.begin(), data.end());
    const Bytes answer = host->Exchange(request);
    EXPECT_GE(answer.size(), 3u);
    EXPECT_EQ(answer[0], kAnswerNetFnLun);
    EXPECT_EQ(answer[1], command);
    return Bytes(answer.begin() + 2, answer.end());
  }

  uint8_t State() { return Ask(0x08).at(1); }

  static Bytes Word(uint16_t value) {
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
  }

  // A 4 KiB image (no holes) with an information record naming firmware 0x44.
  static Bytes Image() {
    Bytes image(0x1000);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 13 + 1);
    const std::string cookie = "*MOXICodeInfo*";
    std::fill(image.begin() + 0x100, image.begin() + 0x100 + 51, 0);
    std::copy(cookie.begin(), cookie.end(), image.begin() + 0x100);
    image[0x100 + 16] = 2;
    image[0x100 + 21] = 0x44;
    image[0x100 + 22] = 0x05;
    uint8_t sum = 0;
    for (size_t i = 0; i < 50; i += 2) sum = static_cast<uint8_t>(sum + image[0x100 + i]);
    image[0x100 + 48] = static_cast<uint8_t>(-sum);
    return image;
  }

  // Sends the image from `first` on in 32-byte blocks; the checksum of the stream.
  uint16_t Stream(const Bytes& image, size_t first = 0) {
    uint16_t sum = 0;
    for (size_t at = first; at < image.size(); at += 32) {
      Bytes data = Word(static_cast<uint16_t>(at));
      const Bytes count = Word(32);
      data.insert(data.end(), count.begin(), count.end());
      data.insert(data.end(), image.begin() + static_cast<long>(at),
                  image.begin() + static_cast<long>(at + 32));
      EXPECT_EQ(Ask(0x06, data), Bytes{0x00}) << at;
      for (size_t i = at; i < at + 32; i += 2)
        sum = static_cast<uint16_t>(sum + image[i] + (image[i + 1] << 8));
    }
    return static_cast<uint16_t>(~sum);
  }

  Bytes Start(uint16_t size) {
    Bytes data{0x42, 0x00, 0xEF, 0xBE};
    const Bytes s = Word(size);
    data.insert(data.end(), s.begin(), s.end());
    return Ask(0x05, data);
  }

  Bytes Finish(uint16_t checksum, uint16_t size) {
    Bytes data = Word(checksum);
    const Bytes s = Word(size);
    data.insert(data.end(), s.begin(), s.end());
    return Ask(0x07, data);
  }

  std::unique_ptr<sim::VirtualBoard> board;
  std::unique_ptr<KcsHost> host;
};

TEST_F(PollerModel, StatusRecord) {
  Build(
      R"("idByte": "0x46", "idWord": "0x1234", "maxImageSize": "0x4000", "fwVersion": 7, "bootLoaderVersion": 3)");
  EXPECT_EQ(Ask(0x08), (Bytes{0x00, 0x00, 0x46, 0x34, 0x12, 0x00, 0x40, 0x07, 0x03, 0x00}));
  Build(R"("firmwareInfo": false, "faults": {"statusLength": 4})");
  EXPECT_EQ(Ask(0x08), (Bytes{0x00, 0x00, 0x42, 0xEF, 0xBE}));
}

TEST_F(PollerModel, GoodTransferEndsFinishedWithTheNewVersion) {
  Build(R"("completionMs": 2000)");
  const Bytes image = Image();
  EXPECT_EQ(Start(0x1000), Bytes{0x00});
  EXPECT_EQ(State(), sim::MoxiPoller::kStateReceiving);
  EXPECT_EQ(Finish(Stream(image), 0x1000), Bytes{0x00});
  EXPECT_EQ(State(), sim::MoxiPoller::kStateProgramming);
  board->DelayMs(2000);
  const Bytes status = Ask(0x08);
  EXPECT_EQ(status[1], sim::MoxiPoller::kStateFinished);
  EXPECT_EQ(status[7], 0x44);
  EXPECT_EQ(status[8], 0x05);
  EXPECT_EQ(status[9], 0x00);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), board->Bmc()->Poller()->Flash().begin()));
}

TEST_F(PollerModel, ImagesAreItsFactoryFlash) {
  const std::string dir = testing::TempDir() + "/tvx_poller_images";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/poller.hex") << hexfix::HexBuilder().Data(0, Image()).End().Text();
  std::string error;
  board = sim::MakeBoard(R"({"kcs": {}, "bmc": {"poller": {"fwVersion": 7, "images": ["poller.hex"]}}})",
                         error, dir);
  ASSERT_NE(board, nullptr) << error;
  host = std::make_unique<KcsHost>(*board);
  // The versions of the image's information record, not the configured ones.
  const Bytes status = Ask(0x08);
  EXPECT_EQ(status.at(7), 0x44);
  EXPECT_EQ(status.at(8), 0x05);
  std::filesystem::remove_all(dir);
}

TEST_F(PollerModel, TransferEndings) {
  const Bytes image = Image();
  const struct {
    const char* name;
    const char* settings;
    bool skipFirstBlock;
    int checksumDelta;
    uint8_t state;
    uint8_t result;
  } cases[] = {
      {"wrong checksum", "", false, 1, 5, 0x01},
      {"checksum rejected", R"("faults": {"checksumRejects": 1})", false, 0, 5, 0x01},
      {"a block missing", "", true, 0, 6, 0x00},
  };
  for (const auto& c : cases) {
    Build(c.settings);
    EXPECT_EQ(Start(0x1000), Bytes{0x00});
    const uint16_t checksum = Stream(image, c.skipFirstBlock ? 32 : 0);
    EXPECT_EQ(Finish(static_cast<uint16_t>(checksum + c.checksumDelta), 0x1000), Bytes{0x00});
    board->DelayMs(3000);
    const Bytes status = Ask(0x08);
    EXPECT_EQ(status[1], c.state) << c.name;
    EXPECT_EQ(status[9], c.result) << c.name;
    EXPECT_EQ(status[7], 0x10) << c.name;  // still the old firmware
  }
}

TEST_F(PollerModel, HolesCountAsWordsOf0x3030) {
  Build();
  Bytes image(0x2000);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i ^ 0x5A);
  EXPECT_EQ(Start(0x2000), Bytes{0x00});
  uint16_t sum = static_cast<uint16_t>(~Stream(Bytes(image.begin(), image.begin() + 0x1780), 0x80));
  Bytes data = Word(0x1FC0);
  const Bytes count = Word(0x40);
  data.insert(data.end(), count.begin(), count.end());
  data.insert(data.end(), image.begin() + 0x1FC0, image.end());
  EXPECT_EQ(Ask(0x06, data), Bytes{0x00});
  for (size_t i = 0x1FC0; i < 0x2000; i += 2)
    sum = static_cast<uint16_t>(sum + image[i] + (image[i + 1] << 8));
  sum = static_cast<uint16_t>(sum + (0x80 + 0x840) / 2 * 0x3030);  // [0, 0x80) and [0x1780, 0x1FC0)
  EXPECT_EQ(Finish(static_cast<uint16_t>(~sum), 0x2000), Bytes{0x00});
  board->DelayMs(3000);
  EXPECT_EQ(Ask(0x08).at(9), 0x00);
}

TEST_F(PollerModel, CommandsOutOfTurnAndBadSizes) {
  Build(R"("maxImageSize": "0x2000")");
  EXPECT_EQ(Ask(0x06, {0x00, 0x00, 0x02, 0x00, 0x11, 0x22}), Bytes{0xD5});  // no update started
  EXPECT_EQ(Ask(0x07, {0x00, 0x00, 0x00, 0x10}), Bytes{0xD5});
  EXPECT_EQ(Start(0x2001), Bytes{sim::kCcInvalidField});
  EXPECT_EQ(Start(0x0000), Bytes{sim::kCcInvalidField});
  // Command 05h with the two bytes of a segment selection is not the poller's:
  // the BMC's own firmware engine takes it (its running code selects the
  // segment it reads), and the start that follows is the first the poller sees.
  EXPECT_EQ(Ask(0x05, {0x00, 0x00}), Bytes{0x00});
  EXPECT_EQ(Ask(0x05, {0x00}), Bytes{sim::kCcRequestTooShort});
  EXPECT_EQ(Start(0x1000), Bytes{0x00});
  EXPECT_EQ(Start(0x1000), Bytes{0xD5});                                        // already receiving
  EXPECT_EQ(Ask(0x06, {0xF0, 0x0F, 0x20, 0x00}), Bytes{sim::kCcInvalidField});  // count without its bytes
}

TEST_F(PollerModel, StatesOnTheClock) {
  Build(R"("busyMs": 50, "faults": {"stateLagMs": 1000})");
  EXPECT_EQ(State(), sim::MoxiPoller::kStateStarting);
  EXPECT_EQ(Start(0x1000), Bytes{0xD5});
  board->DelayMs(50);
  EXPECT_EQ(board->Bmc()->Poller()->State(), sim::MoxiPoller::kStateIdle);
  EXPECT_EQ(State(), sim::MoxiPoller::kStateStarting);  // shown a second late
  board->DelayMs(1000);
  EXPECT_EQ(State(), sim::MoxiPoller::kStateIdle);

  Build(R"("updatePossible": false)");
  EXPECT_EQ(State(), sim::MoxiPoller::kStateNotPossible);
  EXPECT_EQ(Start(0x1000), Bytes{0xD5});

  // Settled as an earlier transfer left it: finished, good; it takes the next one.
  Build(R"("startsFinished": true, "busyMs": 50)");
  EXPECT_EQ(State(), sim::MoxiPoller::kStateStarting);
  board->DelayMs(50);
  const Bytes status = Ask(0x08);
  EXPECT_EQ(status.at(1), sim::MoxiPoller::kStateFinished);
  EXPECT_EQ(status.at(9), sim::MoxiPoller::kResultGood);
  EXPECT_EQ(Start(0x1000), Bytes{0x00});
  EXPECT_EQ(State(), sim::MoxiPoller::kStateReceiving);
}

}  // namespace
