// Mini BMC test support: a board installed for the program's SMBus transport,
// and a device at the mini BMC's address for tests of the program's side alone:
// it records every block written to it and answers the CRC status read from a
// script; once the script is used up every check is accepted.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "board_file.h"
#include "smbus_host.h"
#include "transport/hwaccess.h"
#include "transport/ipmi.h"
#include "transport/shared_state.h"
#include "virtual_board.h"

// A virtual board built from a board file and installed, with the program
// talking to a mini BMC over its SMBus transport.
struct MiniBoard {
  void Install(const std::string& json) {
    installed.reset();
    std::string error;
    board = sim::MakeBoard(json, error);
    ASSERT_NE(board, nullptr) << error;
    installed = std::make_unique<sim::BoardInstallation>(*board);
    ASSERT_EQ(ReadSmbusBase(), 0);
    activeInterface = InterfaceSmbus;
    CIpmi::Instance().SelectTransport(IpmiTransport::kSmbus);
  }

  std::unique_ptr<sim::VirtualBoard> board;
  std::unique_ptr<sim::BoardInstallation> installed;
};

class ScriptedMini : public sim::SmbusSlave {
 public:
  static constexpr int kNoAnswer = -1;  // a script entry for a check left unanswered

  struct Write {
    uint8_t command;
    std::vector<uint8_t> block;
  };

  ScriptedMini() : SmbusSlave(0x84) {}

  bool AcceptsCommand(uint8_t, bool) const override { return true; }
  void BlockWrite(uint8_t, uint8_t command, std::span<const uint8_t> block) override {
    writes.push_back({command, std::vector<uint8_t>(block.begin(), block.end())});
    if (command != kCrcCheck) return;
    // One script entry per check; its answer stays readable until the next check.
    answer.clear();
    const int status = script.empty() ? 0 : script.front();
    if (!script.empty()) script.pop_front();
    if (status != kNoAnswer) answer = {static_cast<uint8_t>(status)};
  }
  std::vector<uint8_t> BlockRead(uint8_t command) override {
    reads.push_back(command);
    return answer;
  }
  std::vector<uint8_t> I2cRead(uint8_t, uint8_t, size_t) override { return {}; }
  size_t RevealedBlock(uint8_t, std::span<const uint8_t>) const override { return SIZE_MAX; }

  size_t Count(uint8_t command) const {
    size_t n = 0;
    for (const Write& w : writes) n += w.command == command ? 1 : 0;
    return n;
  }

  static constexpr uint8_t kCrcCheck = 0x31;
  std::deque<int> script;
  std::vector<Write> writes;
  std::vector<uint8_t> reads;
  std::vector<uint8_t> answer;
};
