// Seeded fault schedules against the virtual board: the area update of a BMC,
// the area update of a hot-swap controller spoken to directly, the
// segment-by-segment update, the mini BMC's update over SMBus and the thermal
// poller's update through the BMC, each run under faults drawn from a seed.
// Whatever the faults, a run either ends with "Successful termination.",
// status 0 and the device's flash holding exactly what it was asked to write,
// or with a numbered error and that number as its status; and it ends within a
// bound of the board's time. TOLVANEX_FAULT_SEEDS=FIRST:COUNT picks the seeds
// (a failing seed prints itself so that it can be replayed alone).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bmc.h"
#include "board_file.h"
#include "direct_hsc.h"
#include "fault_seeds.h"
#include "front/process_state.h"
#include "front/tolvanex.h"
#include "fw_controller.h"
#include "hex_fixture.h"
#include "mini_bmc.h"
#include "moxi_fixture.h"
#include "moxi_poller.h"
#include "seeded_random.h"
#include "smbus_host.h"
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

  bool Coin(uint32_t percent) { return rng_.Percent(percent); }
  uint32_t Pick(uint32_t low, uint32_t high) { return rng_.Between(low, high); }

  // One request of the first `within` of its command, or a run of them.
  void Maybe(sim::FaultTrigger& trigger, const char* name, uint32_t percent, uint32_t within,
             uint32_t longest = 1) {
    if (!Coin(percent)) return;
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
    Maybe(f.refuseWrite, "refuseWrite", 30, 200, 6);
    f.refuseWrite.code = Coin(50) ? 0xFF : 0xCC;
    Maybe(f.shortRead, "shortRead", 30, 200);
    f.shortRead.bytes = Pick(0, 15);
    Maybe(f.readOutOfRange, "readOutOfRange", 15, 200);
    Maybe(f.writeLie, "writeLie", 35, 200);
    f.writeLieKind = Coin(50) ? sim::WriteLie::Drop : sim::WriteLie::Corrupt;
    f.writeLieSeed = Pick(1, 1000);
    Maybe(f.refuseSetSegment, "refuseSetSegment", 15, 4);
    Maybe(f.neverEnter, "neverEnter", 10, 2);
    Maybe(f.neverLeave, "neverLeave", 10, 2, 6);
    if (direct) {
      Maybe(f.hangWriteData, "hangWriteData", 40, 150, 12);
      Maybe(f.hangSetSegment, "hangSetSegment", 15, 4);
    }
    sim::FirmwareSettings& s = firmware.Settings();
    s.enterLatencyMs = Coin(10) ? Pick(4000, 9000) : Pick(0, 2000);
    s.exitLatencyMs = Coin(10) ? Pick(20000, 60000) : Pick(0, 4000);
  }

  void ArmAnswerFaults(sim::IpmiController& controller) {
    sim::ControllerFaults& f = controller.Faults();
    if (Coin(20)) f.busyAnswers = static_cast<int>(Pick(1, 3));
    if (Coin(15)) f.silentRequests = static_cast<int>(Pick(1, 2));
    if (Coin(10)) f.wrongCommandAnswers = 1;
    armed += "busy " + std::to_string(f.busyAnswers) + ", silent " + std::to_string(f.silentRequests) +
             ", wrong command " + std::to_string(f.wrongCommandAnswers) + "; ";
  }

  // A count for a fault that hits the next N times: off, a few, or for ever (-1).
  int Count(const char* name, uint32_t percent, uint32_t most) {
    if (!Coin(percent)) return 0;
    const int count = Coin(10) ? -1 : static_cast<int>(Pick(1, most));
    armed += std::string(name) + " " + std::to_string(count) + "; ";
    return count;
  }

  void ArmMiniFaults(sim::MiniBmc& mini, sim::SmbusHost& host) {
    sim::MiniBmcFaults& f = mini.UpdateFaults();
    f.crcRejects = Count("crcRejects", 30, 6);
    f.crcNoAnswer = Count("crcNoAnswer", 25, 15);
    f.dropWrites = Count("dropWrites", 30, 8);
    f.corruptWrites = Count("corruptWrites", 30, 8);
    sim::SmbusSlaveFaults& slave = mini.BusFaults();
    slave.noAck = Count("noAck", 15, 3);
    if (Coin(10)) {
      slave.readCount = static_cast<int>(Pick(0, 40));
      armed += "readCount " + std::to_string(slave.readCount) + "; ";
    }
    sim::SmbusHostFaults& h = host.Faults();
    h.errorTransactions = Count("errorTransactions", 25, 3);
    h.errorBits = static_cast<uint8_t>(0x04 << Pick(0, 2));
    h.errorAtByte = static_cast<int>(Pick(0, 36));
    if (h.errorTransactions != 0)
      armed +=
          "errorBits " + std::to_string(h.errorBits) + " at byte " + std::to_string(h.errorAtByte) + "; ";
    if (Coin(10)) {
      h.byteDoneStopsAfter = static_cast<int>(Pick(0, 40));
      armed += "byteDoneStopsAfter " + std::to_string(h.byteDoneStopsAfter) + "; ";
    }
  }

  // The poller's settings and faults as board-file keys (the settings are fixed at power-on).
  std::string PollerKeys() {
    const int64_t busyMs = Coin(25) ? (Coin(20) ? -1 : int64_t{Pick(1, 8000)}) : 0;
    const int64_t completionMs = Coin(10) ? -1 : int64_t{Pick(0, 20000)};
    const int statusLength = Coin(15) ? static_cast<int>(Pick(0, 8)) : -1;
    const uint32_t checksumRejects = Coin(20) ? Pick(1, 2) : 0;
    // Now and then later than the program's last poll.
    const uint32_t stateLagMs = Coin(30) ? (Coin(15) ? Pick(590000, 700000) : Pick(1, 30000)) : 0;
    const std::string keys =
        R"("busyMs": )" + std::to_string(busyMs) + R"(, "completionMs": )" + std::to_string(completionMs) +
        R"(, "faults": {"statusLength": )" + std::to_string(statusLength) + R"(, "checksumRejects": )" +
        std::to_string(checksumRejects) + R"(, "stateLagMs": )" + std::to_string(stateLagMs) + "}";
    armed += keys + "; ";
    return keys;
  }

 private:
  SeededRandom rng_;
};

// Runs the program on `board` as a user would, with the words of its command line.
Outcome RunOn(sim::VirtualBoard& board, std::vector<std::string> words) {
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  Outcome outcome;
  ResetProcessState();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  {
    sim::BoardInstallation installed(board);
    outcome.status = TolvanexMain(static_cast<int>(words.size()), argv.data());
  }
  outcome.out = testing::internal::GetCapturedStdout();
  outcome.err = testing::internal::GetCapturedStderr();
  outcome.virtualUs = board.NowUs();
  return outcome;
}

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
  Outcome outcome = RunOn(*board, std::move(words));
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

// The mini BMC's boot block and firmware, each written from its own file.
constexpr Span kMiniBoot{0x0000, sim::MiniBmc::kBootBlockSize - 1};
constexpr Span kMiniFirmware{sim::MiniBmc::kBootBlockSize,
                             sim::MiniBmc::kBootBlockSize + sim::MiniBmc::kFirmwareSize - 1};

// The mini BMC's flash as the boot block and firmware from `salt` leave it, the
// firmware naming version 2.`minor`.
Bytes MiniFlash(uint8_t salt, uint8_t minor) {
  Bytes flash = Fill(kMiniBoot, salt), firmware = Fill(kMiniFirmware, salt);
  firmware[sim::MiniBmc::kDefaultVersionOffset] = 0x02;
  firmware[sim::MiniBmc::kDefaultVersionOffset + 1] = minor;
  flash.insert(flash.end(), firmware.begin(), firmware.end());
  flash.resize(sim::FlashStore::kSegmentSize, sim::FlashStore::kErased);
  return flash;
}

// A fresh directory that is the working directory while it lives: the mini
// BMC's update takes its files by their plain names (which say what they hold).
class WorkingDirectory {
 public:
  WorkingDirectory() : home_(std::filesystem::current_path()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tvx_seeds_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a directory");
    dir_ = pattern;
    std::filesystem::current_path(dir_);
  }
  ~WorkingDirectory() {
    std::filesystem::current_path(home_);
    std::filesystem::remove_all(dir_);
  }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

  void Write(const std::string& name, const std::string& text) const { std::ofstream(dir_ / name) << text; }

 private:
  std::filesystem::path home_, dir_;
};

Outcome RunMiniBmc(uint32_t seed) {
  const Bytes update = MiniFlash(0x77, 0x31);
  const WorkingDirectory here;
  const auto write = [&](const std::string& name, const Span& span) {
    const Bytes bytes(update.begin() + span.first, update.begin() + span.last + 1);
    here.Write(name, HexBuilder().Data(0, bytes, 32).End().Text());
  };
  write("mfwu_231.hex", kMiniBoot);
  write("m431_231.hex", kMiniFirmware);
  std::string error;
  std::unique_ptr<sim::VirtualBoard> board =
      sim::MakeBoard(R"({"smbus": {"devices": [{"type": "miniBmc", "address": "0x84"}]}})", error);
  if (!board) {
    ADD_FAILURE() << error;
    return {};
  }
  sim::MiniBmc& mini = *board->SmbusDeviceAs<sim::MiniBmc>(sim::MiniBmc::kAddress);
  // Installed firmware that differs from the update in every byte it writes.
  mini.Store().Write(0, MiniFlash(0x11, 0x20));
  mini.TakeVersionFromFlash();
  FaultSchedule schedule(seed);
  schedule.ArmMiniFaults(mini, *board->Smbus());

  Outcome outcome = RunOn(*board, {"tolvanex", "-ni", "-u", "mfwu_231.hex", "m431_231.hex"});
  outcome.faults = schedule.armed;
  outcome.flashHoldsImage = mini.Store().Read(0, sim::FlashStore::kSegmentSize) == update;
  return outcome;
}

// A poller image of 10 KiB: the stream leaves out 0x0000-0x007F and 0x1780-0x1FBF.
constexpr size_t kPollerImageSize = 0x2800;
constexpr Span kPollerKept[] = {{0x0080, 0x177F}, {0x1FC0, kPollerImageSize - 1}};

Outcome RunPoller(uint32_t seed) {
  const Bytes image = moxifix::Image(kPollerImageSize, moxifix::InfoRecord({.fwVersion = 0x21}), 0x100);
  const TempFile file(moxifix::FileText(image));
  FaultSchedule schedule(seed);
  std::string error;
  std::unique_ptr<sim::VirtualBoard> board =
      sim::MakeBoard(R"({"kcs": {}, "bmc": {"poller": {)" + schedule.PollerKeys() + "}}}", error);
  if (!board) {
    ADD_FAILURE() << error;
    return {};
  }
  sim::MoxiPoller& poller = *board->Bmc()->Poller();
  // Installed firmware that differs from the update in every byte.
  Bytes installed(image.size());
  std::transform(image.begin(), image.end(), installed.begin(),
                 [](uint8_t b) { return static_cast<uint8_t>(~b); });
  poller.Store().Write(0, installed);
  schedule.ArmAnswerFaults(*board->Bmc());

  Outcome outcome = RunOn(*board, {"tolvanex", "-moxi", "-ni", "-u", file.path()});
  outcome.faults = schedule.armed;
  outcome.flashHoldsImage = true;
  for (const Span& span : kPollerKept) {
    outcome.flashHoldsImage =
        outcome.flashHoldsImage && poller.Store().Read(span.first, span.last - span.first + 1) ==
                                       Bytes(image.begin() + span.first, image.begin() + span.last + 1);
  }
  return outcome;
}

// `logged`: the run keeps its errors in a log, which lists the status's error last.
void CheckSeeds(const char* name, const std::function<Outcome(uint32_t)>& run, bool logged = false,
                unsigned defaultCount = 100) {
  const auto [first, count] = FaultSeeds(defaultCount);
  int successes = 0;
  for (uint32_t seed = first; seed < first + count; ++seed) {
    const Outcome o = run(seed);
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
      const std::string& shown = logged ? o.log : o.err;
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

std::function<Outcome(uint32_t)> Runs(Scenario scenario) {
  return [scenario](uint32_t seed) { return RunScenario(scenario, seed); };
}

TEST(UpdateFaults, BmcAreaUpdate) { CheckSeeds("BMC areas", Runs(Scenario::BmcAreas)); }
TEST(UpdateFaults, DirectHscOpCodeUpdate) { CheckSeeds("direct HSC", Runs(Scenario::DirectHscOpCode)); }
TEST(UpdateFaults, BmcSegmentUpdate) { CheckSeeds("BMC by segment", Runs(Scenario::BmcBySegment), true); }
TEST(UpdateFaults, MiniBmcUpdate) { CheckSeeds("mini BMC", RunMiniBmc); }
// Its waits run to their ends often (up to 600 polls), so fewer seeds by default.
TEST(UpdateFaults, PollerUpdate) { CheckSeeds("poller", RunPoller, false, 50); }

}  // namespace
