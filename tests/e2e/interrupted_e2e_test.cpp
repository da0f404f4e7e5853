// Updates whose power is cut (tolvanex-sim --power-cut N: just after the
// board's Nth flash write) at points spread over the whole update, the Boot
// Block included. A cut run ends at once, printing nothing more; its flash
// file holds exactly the writes made up to the cut, and the controller's
// transfer mode. The same command run again then ends with the flash holding
// the image, or with a numbered error: never with success otherwise.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "board_power.h"
#include "flash.h"
#include "hex_fixture.h"
#include "sim_run.h"

namespace {

using hexfix::Bytes;
using hexfix::HexBuilder;

struct Span {
  uint32_t first, last;
  uint32_t Size() const { return last - first + 1; }
};

Bytes Fill(const Span& span, uint8_t salt) {
  Bytes bytes(span.Size());
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>((span.first + i) * 29 + salt);
  return bytes;
}

// Each area filled with a pattern of the image's own (`salt`), its
// information block at its start (the Boot Block's at 0x100).
struct Area {
  Span span;
  hexfix::BlockBytes block;
  size_t blockAt;
};

std::string Image(const std::vector<Area>& areas, uint8_t salt) {
  HexBuilder hex;
  for (const Area& area : areas) {
    Bytes bytes = Fill(area.span, salt);
    const Bytes block = area.block.Sealed();
    std::copy(block.begin(), block.end(), bytes.begin() + static_cast<long>(area.blockAt));
    hex.Data(area.span.first, bytes, 32);
  }
  return hex.End().Text();
}

constexpr Span kBoot{0x00000, 0x00FFF}, kOp{0x10000, 0x13FFF}, kPia{0x40000, 0x400FF};
constexpr Span kHscBoot{0x00000, 0x003FF}, kHscOp{0x10000, 0x103FF};

std::vector<Area> BmcAreas(uint16_t opMinor) {
  return {{kBoot, hexfix::BootBlock().U32(48, kBoot.last), 0x100},
          {kOp, hexfix::OpBlock().U32(20, kOp.first).U32(24, kOp.last).U16(42, opMinor), 0},
          {kPia, hexfix::PiaBlock(1).U32(40, kPia.first).U32(44, kPia.last), 0}};
}

std::vector<Area> HscAreas(uint16_t opMinor) {
  return {{kHscBoot, hexfix::BootBlock().Text(34, "HSC").U8(39, 0xC0).U32(48, kHscBoot.last), 0x100},
          {kHscOp, hexfix::OpBlock().U32(20, kHscOp.first).U32(24, kHscOp.last).U16(42, opMinor), 0}};
}

struct Scenario {
  const char* name;
  std::string board;
  std::string installed;
  std::string update;
  std::vector<std::string> arguments;
  std::string controller;  // its address as the trace shows it, and for -address=
  std::vector<Span> written;
  int cuts;
};

std::vector<Scenario> Scenarios() {
  return {
      {"BMC Boot Block, Op Code and PIA",
       R"({"kcs": {}, "bmc": {"deviceId": {"productId": "0x1234"},
           "firmware": {"lastSegment": 7, "images": ["installed.hex"], "flashFile": "flash.hex"}}})",
       Image(BmcAreas(1), 0x11),
       Image(BmcAreas(2), 0x77),
       {"-ni", "-upload", "-b", "-op", "-pia", "-primary", "update.hex"},
       "20",
       {kBoot, kOp, kPia},
       10},
      {"HSC Op Code behind the BMC",
       R"({"kcs": {}, "bmc": {"ipmb": [{"type": "controller", "address": "0xC0",
           "deviceId": {"deviceId": "0xC0", "auxRevision": []},
           "firmware": {"lastSegment": 1, "images": ["installed.hex"], "flashFile": "flash.hex"}}]}})",
       Image(HscAreas(1), 0x22),
       Image(HscAreas(2), 0x88),
       {"-ni", "-upload", "-op", "-primary", "update.hex"},
       "C0",
       {kHscOp},
       6},
  };
}

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The flash writes the trace shows the controller taking, in order: each
// WriteData request at the segment the last SetSegment selected.
std::vector<std::pair<uint32_t, Bytes>> TracedWrites(const std::string& trace,
                                                     const std::string& controller) {
  const std::regex request("ipmi " + controller + " <- netFn 08 lun 0 cmd (0[15]) data ([0-9A-F ]+)");
  std::vector<std::pair<uint32_t, Bytes>> writes;
  uint32_t segment = 0;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (!std::regex_search(line, match, request)) continue;
    Bytes data;
    std::istringstream bytes(match[2].str());
    for (std::string byte; bytes >> byte;) data.push_back(static_cast<uint8_t>(std::stoi(byte, nullptr, 16)));
    if (data.size() < 2) continue;
    const uint32_t low16 = static_cast<uint32_t>(data[0] | data[1] << 8);
    if (match[1] == "05") {
      segment = low16;
    } else {
      writes.emplace_back(segment << 16 | low16, Bytes(data.begin() + 2, data.end()));
    }
  }
  return writes;
}

// The number of the "ERROR nnn:" line that ends the run's error output; -1 without one.
int LastErrorNumber(const std::string& err) {
  const size_t at = err.rfind("ERROR ");
  if (at == std::string::npos || err.size() < at + 9) return -1;
  return std::stoi(err.substr(at + 6, 3));
}

// The controller's flash as the next run powers on with it: the installed
// image, replaced by the flash file.
void PowerOn(sim::FlashStore& flash, const std::string& installed, const std::filesystem::path& flashFile) {
  std::string why;
  EXPECT_TRUE(flash.LoadHexText(installed, why)) << why;
  EXPECT_TRUE(flash.AttachFile(flashFile.string(), why)) << why;
}

bool Holds(const sim::FlashStore& flash, const sim::FlashStore& image, const std::vector<Span>& spans) {
  for (const Span& span : spans) {
    if (flash.Read(span.first, span.Size()) != image.Read(span.first, span.Size())) return false;
  }
  return true;
}

TEST(PowerCut, TheSameCommandAgainEndsWithTheImageOrANumberedError) {
  for (const Scenario& scenario : Scenarios()) {
    SCOPED_TRACE(scenario.name);
    SimWorkspace workspace;
    workspace.Write("installed.hex", scenario.installed);
    workspace.Write("update.hex", scenario.update);
    const std::filesystem::path flashFile = workspace.Dir() / "flash.hex";
    SimRun run;
    run.board = scenario.board;
    run.arguments = scenario.arguments;

    SimRun traced = run;
    traced.simOptions = {"--trace", "whole.trace"};
    const SimResult whole = workspace.Run(traced);
    ASSERT_EQ(whole.status, 0) << whole.err;
    const size_t total = TracedWrites(workspace.Read("whole.trace"), scenario.controller).size();
    ASSERT_GT(total, 0u);

    sim::FlashStore image;
    std::string why;
    ASSERT_TRUE(image.LoadHexText(scenario.update, why)) << why;
    int succeeded = 0;
    for (int k = 0; k < scenario.cuts; ++k) {
      const size_t cut = 1 + (total - 1) * static_cast<size_t>(k) / static_cast<size_t>(scenario.cuts - 1);
      SCOPED_TRACE("cut after flash write " + std::to_string(cut) + " of " + std::to_string(total));
      std::filesystem::remove(flashFile);
      SimRun cutRun = run;
      cutRun.simOptions = {"--power-cut", std::to_string(cut), "--trace", "cut.trace"};
      const SimResult cutShort = workspace.Run(cutRun);
      ASSERT_EQ(cutShort.status, sim::kPowerCutStatus) << cutShort.err;
      EXPECT_EQ(cutShort.out.find("Successful termination."), std::string::npos);
      EXPECT_EQ(cutShort.err.find("ERROR "), std::string::npos) << cutShort.err;

      // Exactly the writes up to the cut, and the mode the controller was in.
      const std::string kept = ReadText(flashFile);
      EXPECT_EQ(kept.substr(0, kept.find('\n') + 1), "# mode: transfer\n");
      const auto writes = TracedWrites(workspace.Read("cut.trace"), scenario.controller);
      EXPECT_EQ(writes.size(), cut);
      sim::FlashStore expected;
      ASSERT_TRUE(expected.LoadHexText(scenario.installed, why)) << why;
      for (const auto& [address, bytes] : writes) expected.Write(address, bytes);
      {
        // A store attached to the flash file holds its lock: it goes before the next run.
        sim::FlashStore flash;
        PowerOn(flash, scenario.installed, flashFile);
        EXPECT_EQ(flash.UsedSegments(), expected.UsedSegments());
        for (uint16_t segment : expected.UsedSegments()) {
          EXPECT_EQ(flash.Read(uint32_t{segment} << 16, sim::FlashStore::kSegmentSize),
                    expected.Read(uint32_t{segment} << 16, sim::FlashStore::kSegmentSize))
              << "segment " << segment;
        }
      }

      if (k == 0) {
        // The next run finds the controller in transfer mode (an inventory
        // takes it out, so it looks at a copy of the flash file).
        std::filesystem::copy_file(flashFile, workspace.Dir() / "cut.hex");
        SimRun inventory = run;
        inventory.arguments = {"-ni", "-i", "-address=" + scenario.controller};
        const SimResult found = workspace.Run(inventory);
        EXPECT_EQ(found.status, 0) << found.err;
        EXPECT_NE(found.out.find("The device is in fw transfer mode."), std::string::npos) << found.out;
        std::filesystem::rename(workspace.Dir() / "cut.hex", flashFile);
      }

      const SimResult again = workspace.Run(run);
      sim::FlashStore after;
      PowerOn(after, scenario.installed, flashFile);
      const bool holdsImage = Holds(after, image, scenario.written);
      if (again.status == 0) {
        ++succeeded;
        EXPECT_NE(again.out.find("Successful termination."), std::string::npos) << again.out;
        EXPECT_TRUE(holdsImage);
      } else {
        EXPECT_EQ(LastErrorNumber(again.err), again.status) << again.err;
        EXPECT_EQ(again.out.find("Successful termination."), std::string::npos);
      }
    }
    // A cut after the last write leaves nothing to redo but the read-back.
    EXPECT_GT(succeeded, 0);
  }
}

TEST(PowerCut, OptionErrorsAreSetupFailures) {
  SimWorkspace workspace;
  for (const char* count : {"0", "-3", "x", "12x", ""}) {
    SCOPED_TRACE(count);
    SimRun run;
    run.simOptions = {"--power-cut", count};
    run.arguments = {"-ni", "-i"};
    const SimResult result = workspace.Run(run);
    EXPECT_EQ(result.status, sim::kSetupFailureStatus);
    EXPECT_EQ(result.err,
              "tolvanex-sim: option --power-cut needs a number of flash writes from 1 on, not \"" +
                  std::string(count) + "\"\n");
    EXPECT_EQ(result.out, "");
  }
}

// A flash file the board cannot write: the run ends before the program can
// report success for an update whose flash is not on disk.
TEST(PowerCut, AFlashFileThatCannotBeWrittenIsNoSuccess) {
  SimWorkspace workspace;
  workspace.Write("installed.hex", Image(BmcAreas(1), 0x11));
  workspace.Write("update.hex", Image(BmcAreas(2), 0x77));
  SimRun run;
  run.board = R"({"kcs": {}, "bmc": {"deviceId": {"productId": "0x1234"}, "firmware": {"lastSegment": 7,
                  "images": ["installed.hex"], "flashFile": "no-such-folder/flash.hex"}}})";
  run.arguments = {"-ni", "-upload", "-b", "-op", "-pia", "-primary", "update.hex"};
  const SimResult result = workspace.Run(run);
  EXPECT_EQ(result.status, sim::kSetupFailureStatus);
  EXPECT_EQ(result.out.find("Successful termination."), std::string::npos) << result.out;
  const std::string message = "tolvanex-sim: cannot write \"" +
                              (workspace.Dir() / "no-such-folder").string() +
                              "/flash.hex.tmp\": No such file or directory\n";
  EXPECT_TRUE(result.err.ends_with(message)) << result.err;
}

}  // namespace
