// Seeded fault schedules against the virtual board: the area update of a BMC,
// the area update of a hot-swap controller spoken to directly, and the
// segment-by-segment update, each run under faults drawn from a seed. Whatever
// the faults, a run either ends with "Successful termination.", status 0 and
// the flash holding the image over every area it was asked to write, or with
// a numbered error and that number as its status; and it ends within a bound
// of the board's time. TOLVANEX_FAULT_SEEDS=FIRST:COUNT picks the seeds (a
// failing seed prints itself so that it can be replayed alone).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bmc.h"
#include "board_file.h"
#include "direct_hsc.h"
#include "front/process_state.h"
#include "front/tolvanex.h"
#include "fw_controller.h"
#include "hex_fixture.h"
#include "virtual_board.h"

namespace {

using hexfix::Bytes;
using hexfix::HexBuilder;
using hexfix::TempFile;

// Small areas keep hundreds of runs quick; each in its own segment.
struct Span {
  uint32_t first, last;
};
constexpr Span kBoot{0x00000, 0x003FF}, kOp{0x10000, 0x107FF}, kPia{0x40000, 0x400FF};
constexpr uint64_t kVirtualBoundUs = 30ull * 60 * 1000 * 1000;  // 30 minutes of board time

Bytes Fill(const Span& span, uint8_t salt) {
  Bytes bytes(span.last - span.first + 1);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>((span.first + i) * 29 + salt);
  return bytes;
}

// An image whose areas hold their block and bytes drawn from `salt`: the
// installed firmware and the update differ in every area.
std::string Image(const char* acronym, uint8_t address, uint8_t salt, uint16_t opMinor) {
  Bytes boot = Fill(kBoot, salt), op = Fill(kOp, salt), pia = Fill(kPia, salt);
  const Bytes bootBlock = hexfix::BootBlock().Text(34, acronym).U8(39, address).U32(48, kBoot.last).Sealed();
  const Bytes opBlock = hexfix::OpBlock().U32(20, kOp.first).U32(24, kOp.last).U16(42, opMinor).Sealed();
  const Bytes piaBlock = hexfix::PiaBlock(1).U32(40, kPia.first).U32(44, kPia.last).Sealed();
  std::copy(bootBlock.begin(), bootBlock.end(), boot.begin() + 0x100);
  std::copy(opBlock.begin(), opBlock.end(), op.begin());
  std::copy(piaBlock.begin(), piaBlock.end(), pia.begin());
  HexBuilder hex;
  hex.Data(kBoot.first, boot, 32).Data(kOp.first, op, 32);
  if (address == 0x20) hex.Data(kPia.first, pia, 32);
  return hex.End().Text();
}

std::string Hex(uint8_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "\"0x%02X\"", value);
  return text;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

enum class Scenario { BmcAreas, DirectHscOpCode, BmcBySegment };

struct Outcome {
  int status = -1;
  std::string out, err, log;
  std::string faults;
  uint64_t virtualUs = 0;
  bool flashHoldsImage = false;
};

class FaultSchedule {
 public:
  explicit FaultSchedule(uint32_t seed) : rng_(seed) {}

  bool Coin(double p) { return std::bernoulli_distribution(p)(rng_); }
  uint32_t Pick(uint32_t low, uint32_t high) {
    return std::uniform_int_distribution<uint32_t>(low, high)(rng_);
  }

  // One request of the first `within` of its command, or a run of them.
  void Maybe(sim::FaultTrigger& trigger, const char* name, double p, uint32_t within, uint32_t longest = 1) {
    if (!Coin(p)) return;
    trigger.armed = true;
    const uint32_t first = Pick(1, within), count = Pick(1, longest);
    for (uint32_t n = 0; n < count; ++n) trigger.requests.push_back(first + n);
    armed += std::string(name) + " at " + std::to_string(first) +
             (count > 1 ? "+" + std::to_string(count - 1) : "") + "; ";
  }

  // What the seed armed, for the failure message.
  std::string armed;

  void ArmFlashFaults(sim::FirmwareTransfer& firmware, bool direct) {
    sim::FirmwareFaults& f = firmware.Faults();
    Maybe(f.refuseWrite, "refuseWrite", 0.3, 200, 6);
    f.refuseWrite.code = Coin(0.5) ? 0xFF : 0xCC;
    Maybe(f.shortRead, "shortRead", 0.3, 200);
    f.shortRead.bytes = Pick(0, 15);
    Maybe(f.readOutOfRange, "readOutOfRange", 0.15, 200);
    Maybe(f.writeLie, "writeLie", 0.35, 200);
    f.writeLieKind = Coin(0.5) ? sim::WriteLie::Drop : sim::WriteLie::Corrupt;
    f.writeLieSeed = Pick(1, 1000);
    Maybe(f.refuseSetSegment, "refuseSetSegment", 0.15, 4);
    Maybe(f.neverEnter, "neverEnter", 0.1, 2);
    Maybe(f.neverLeave, "neverLeave", 0.1, 2, 6);
    if (direct) {
      Maybe(f.hangWriteData, "hangWriteData", 0.4, 150, 12);
      Maybe(f.hangSetSegment, "hangSetSegment", 0.15, 4);
    }
    sim::FirmwareSettings& s = firmware.Settings();
    s.enterLatencyMs = Coin(0.1) ? Pick(4000, 9000) : Pick(0, 2000);
    s.exitLatencyMs = Coin(0.1) ? Pick(20000, 60000) : Pick(0, 4000);
  }

  void ArmAnswerFaults(sim::IpmiController& controller) {
    sim::ControllerFaults& f = controller.Faults();
    if (Coin(0.2)) f.busyAnswers = static_cast<int>(Pick(1, 3));
    if (Coin(0.15)) f.silentRequests = static_cast<int>(Pick(1, 2));
    if (Coin(0.1)) f.wrongCommandAnswers = 1;
    armed += "busy " + std::to_string(f.busyAnswers) + ", silent " + std::to_string(f.silentRequests) +
             ", wrong command " + std::to_string(f.wrongCommandAnswers) + "; ";
  }

 private:
  std::mt19937 rng_;
};

Outcome RunScenario(Scenario scenario, uint32_t seed) {
  const bool direct = scenario == Scenario::DirectHscOpCode;
  const uint8_t address = direct ? 0xC0 : 0x20;
  const TempFile installedImage(Image(direct ? "HSC" : "BMC", address, 0x11, 1));
  const TempFile update(Image(direct ? "HSC" : "BMC", address, 0x77, 2));
  const TempFile log("", ".log");
  const std::string firmware = R"({"lastSegment": 7, "images": [")" + installedImage.path() + R"("]})";
  const std::string json =
      direct ? R"({"smbus": {"devices": [{"type": "hsc", "address": )" + Hex(address) +
                   R"(, "deviceId": {"auxRevision": []}, "firmware": )" + firmware + "}]}}"
             : R"({"kcs": {}, "bmc": {"deviceId": {"productId": "0x1234"}, "firmware": )" + firmware + "}}";
  std::string error;
  std::unique_ptr<sim::VirtualBoard> board = sim::MakeBoard(json, error);
  if (!board) {
    ADD_FAILURE() << error;
    return {};
  }
  FaultSchedule schedule(seed);
  sim::FirmwareTransfer& flash =
      direct ? board->SmbusDeviceAs<sim::DirectHsc>(address)->Firmware() : *board->Bmc()->Firmware();
  schedule.ArmFlashFaults(flash, direct);
  if (!direct) schedule.ArmAnswerFaults(*board->Bmc());
  if (flash.Faults().writeLie.armed) {
    schedule.armed += flash.Faults().writeLieKind == sim::WriteLie::Drop ? "lie drops; " : "lie corrupts; ";
  }

  std::vector<std::string> words = {"tolvanex", "-ni", "-upload", "-primary"};
  std::vector<Span> written;
  switch (scenario) {
    case Scenario::BmcAreas:
      words.insert(words.end(), {"-b", "-op", "-pia"});
      written = {kBoot, kOp, kPia};
      break;
    case Scenario::DirectHscOpCode:
      words.insert(words.end(), {"-op", "-dirhsc"});
      written = {kOp};
      break;
    case Scenario::BmcBySegment:
      // The log keeps the question about saving the errors from taking the segments' keys.
      words = {"tolvanex", "-bysegment", "-upload", "-errlog=" + log.path()};
      board->SetKeys({"y", "y", "y"});
      written = {kBoot, kOp, kPia};
      break;
  }
  words.push_back(update.path());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  Outcome outcome;
  ResetProcessState();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  {
    sim::BoardInstallation installed(*board);
    outcome.status = TolvanexMain(static_cast<int>(words.size()), argv.data());
  }
  outcome.out = testing::internal::GetCapturedStdout();
  outcome.err = testing::internal::GetCapturedStderr();
  outcome.virtualUs = board->NowUs();
  outcome.log = ReadText(log.path());
  outcome.faults = schedule.armed;
  outcome.flashHoldsImage = true;
  for (const Span& span : written) {
    const Bytes expected = [&] {
      // The image's bytes, as the program's own reader sees them.
      std::string why;
      sim::FlashStore reference;
      reference.LoadHexText(Image(direct ? "HSC" : "BMC", address, 0x77, 2), why);
      return reference.Read(span.first, span.last - span.first + 1);
    }();
    outcome.flashHoldsImage =
        outcome.flashHoldsImage && flash.Flash().Read(span.first, span.last - span.first + 1) == expected;
  }
  return outcome;
}

// FIRST:COUNT from the environment, or the CI default.
std::pair<uint32_t, uint32_t> Seeds() {
  const char* text = std::getenv("TOLVANEX_FAULT_SEEDS");
  unsigned first = 1, count = 100;
  if (text != nullptr && std::sscanf(text, "%u:%u", &first, &count) < 1)
    ADD_FAILURE() << "TOLVANEX_FAULT_SEEDS=" << text;
  return {first, count};
}

void CheckSeeds(Scenario scenario, const char* name) {
  const auto [first, count] = Seeds();
  int successes = 0;
  for (uint32_t seed = first; seed < first + count; ++seed) {
    const Outcome o = RunScenario(scenario, seed);
    const std::string replay = std::string(name) + " seed " + std::to_string(seed) +
                               " (replay: TOLVANEX_FAULT_SEEDS=" + std::to_string(seed) + ":1; " + o.faults +
                               ")";
    // A run with a log writes its success there instead.
    const bool succeeded = (o.out + o.log).find("Successful termination.\n") != std::string::npos;
    if (o.status == 0) {
      ++successes;
      EXPECT_TRUE(succeeded) << replay;
      EXPECT_TRUE(o.flashHoldsImage) << replay
                                     << ": success reported for a flash that does not hold the image\n"
                                     << o.out << o.err;
    } else {
      char line[24];
      std::snprintf(line, sizeof line, "ERROR %03i: ", o.status);
      // With a log the status is the earliest error, which the log lists last.
      const std::string& shown = scenario == Scenario::BmcBySegment ? o.log : o.err;
      EXPECT_NE(shown.find(line), std::string::npos) << replay << ": status " << o.status << "\n" << o.err;
      EXPECT_FALSE(succeeded) << replay;
    }
    EXPECT_LT(o.virtualUs, kVirtualBoundUs) << replay;
  }
  // The faults are drawn so that both outcomes occur.
  if (count >= 50) {
    EXPECT_GT(successes, 0) << name;
    EXPECT_LT(successes, static_cast<int>(count)) << name;
  }
  std::printf("%s: %d of %u seeds succeeded\n", name, successes, count);
}

TEST(UpdateFaults, BmcAreaUpdate) { CheckSeeds(Scenario::BmcAreas, "BMC areas"); }
TEST(UpdateFaults, DirectHscOpCodeUpdate) { CheckSeeds(Scenario::DirectHscOpCode, "direct HSC"); }
TEST(UpdateFaults, BmcSegmentUpdate) { CheckSeeds(Scenario::BmcBySegment, "BMC by segment"); }

}  // namespace
