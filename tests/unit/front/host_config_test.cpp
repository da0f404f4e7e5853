// Whole runs of the program on a virtual board: -useKVH3 switches the SMBus
// host controller into I2C mode for its transfers and must leave it as it was
// found, since the I2C mode breaks the block transfers of every later user of
// the bus.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "board_file.h"
#include "captured_run.h"
#include "front/tolvanex.h"
#include "smbus_host.h"
#include "transport/hwaccess.h"
#include "virtual_board.h"

namespace {

// Offset of the SMBus host configuration register in the controller's PCI configuration space; the
// restore-failure message names it as register 40h.
constexpr uint8_t kHostConfig = 0x40;

// The board with every PCI configuration write recorded; writes after the
// first `writesAllowed` fail, as a configuration space that stops taking them.
class RecordingBoard : public Platform {
 public:
  // Forwards every Platform call to the wrapped virtual board, which it holds by reference and
  // which must therefore outlive it. Only PCI byte writes are recorded or refused.
  explicit RecordingBoard(sim::VirtualBoard& board) : board_(board) {}

  // Each accepted PCI byte write as (register, value), in call order; a refused write is not
  // recorded.
  std::vector<std::pair<uint8_t, uint8_t>> pciWrites;
  // Negative means no limit. With 1, the first write is recorded and forwarded, and the second
  // returns false before reaching the board.
  int writesAllowed = -1;

  uint8_t InPort(uint16_t port) override { return board_.InPort(port); }
  void OutPort(uint16_t port, uint8_t value) override { board_.OutPort(port, value); }
  uint32_t TickMs() override { return board_.TickMs(); }
  void DelayMs(uint32_t ms) override { board_.DelayMs(ms); }
  void DelayUs(uint32_t us) override { board_.DelayUs(us); }
  bool PciPresent() override { return board_.PciPresent(); }
  bool PciReadWord(uint8_t reg, uint16_t& value) override { return board_.PciReadWord(reg, value); }
  bool PciWriteByte(uint8_t reg, uint8_t value) override {
    // The record's size counts the writes already let through. With writesAllowed 1 the call at
    // size 1 fails, leaving the board's register as the first write set it.
    if (writesAllowed >= 0 && static_cast<int>(pciWrites.size()) >= writesAllowed) return false;
    pciWrites.emplace_back(reg, value);
    return board_.PciWriteByte(reg, value);
  }
  bool ReadPhysical(uint64_t address, uint8_t* buffer, size_t length) override {
    return board_.ReadPhysical(address, buffer, length);
  }
  int ReadKey() override { return board_.ReadKey(); }
  bool StdoutIsCharDevice() override { return board_.StdoutIsCharDevice(); }
  void ClearScreen() override { board_.ClearScreen(); }
  void IgnoreConsoleInterrupt() override { board_.IgnoreConsoleInterrupt(); }
  RunLockState LockControllers() override { return board_.LockControllers(); }
  std::vector<IpmiDeviceInfo> IpmiDevices() override { return board_.IpmiDevices(); }
  bool OpenIpmiDevice(const std::string& name) override { return board_.OpenIpmiDevice(name); }
  bool SendIpmiDevice(const IpmiDeviceMessage& request) override { return board_.SendIpmiDevice(request); }
  IpmiDeviceWait ReceiveIpmiDevice(IpmiDeviceMessage& answer, uint32_t timeoutMs) override {
    return board_.ReceiveIpmiDevice(answer, timeoutMs);
  }
  bool OpenSmbusDevice(std::string& name) override { return board_.OpenSmbusDevice(name); }
  SmbusDeviceResult SmbusDeviceBlockWrite(uint8_t address, uint8_t command,
                                          const std::vector<uint8_t>& block) override {
    return board_.SmbusDeviceBlockWrite(address, command, block);
  }
  SmbusDeviceResult SmbusDeviceBlockRead(uint8_t address, uint8_t command,
                                         std::vector<uint8_t>& block) override {
    return board_.SmbusDeviceBlockRead(address, command, block);
  }

 private:
  sim::VirtualBoard& board_;
};

// What a run leaves behind: its exit status, its captured output, the PCI writes it made and the
// host configuration register read back from the board afterwards.
struct Outcome {
  int status = 0;
  CapturedRun run;
  std::vector<std::pair<uint8_t, uint8_t>> pciWrites;
  uint8_t hostConfigAfter = 0;
};

Outcome RunOn(const std::string& hostConfig, std::vector<std::string> words, int writesAllowed = -1) {
  std::string error;
  // The board has a KCS interface and an SMBus controller whose host configuration starts at the
  // given text, with a kvh3Responder device on the bus. A description the board cannot build fails
  // the expectation and returns an empty outcome.
  auto board = sim::MakeBoard(R"({"kcs": {}, "smbus": {"hostConfig": ")" + hostConfig +
                                  R"(", "devices": [{"type": "kvh3Responder"}]}})",
                              error);
  EXPECT_NE(board, nullptr) << error;
  Outcome outcome;
  if (board == nullptr) return outcome;
  RecordingBoard platform(*board);
  platform.writesAllowed = writesAllowed;
  InstallPlatform(&platform);
  // argv[0] is the program name, and the array ends with a null pointer. The pointers point into
  // words, which stays alive for the whole run.
  words.insert(words.begin(), "tolvanex");
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  outcome.run =
      RunCaptured([&] { outcome.status = TolvanexMain(static_cast<int>(words.size()), argv.data()); });
  // Uninstalled before returning, so no later test reaches this platform on the stack.
  InstallPlatform(nullptr);
  outcome.pciWrites = platform.pciWrites;
  // Read from the board itself rather than from the record, so a refused restore shows as whatever
  // value the register kept.
  outcome.hostConfigAfter = board->Smbus()->Pci().Get(kHostConfig);
  return outcome;
}

using Writes = std::vector<std::pair<uint8_t, uint8_t>>;

// Every case must make exactly two writes to the register: the I2C enable value, then the value
// found, put back whole.
TEST(HostConfig, UseKvh3PutsBackTheSettingItFoundWhateverTheOutcome) {
  struct Case {
    const char* hostConfig;
    std::vector<std::string> words;
    int status;
  };
  const Case cases[] = {
      {"0x01", {"-useKVH3", "-help"}, 0},
      // Bits the program does not use survive as they were.
      {"0x41", {"-useKVH3", "-help"}, 0},
      // A run that fails after the preparation restores as well.
      {"0x01", {"-useKVH3", "-ni", "-u"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.hostConfig) + " " + c.words.back());
    const Outcome outcome = RunOn(c.hostConfig, c.words);
    EXPECT_EQ(outcome.status, c.status) << outcome.run.err;
    // Base 16 lets stoi take the 0x prefix, so "0x41" becomes 65, the value the second write must
    // carry.
    const auto found = static_cast<uint8_t>(std::stoi(c.hostConfig, nullptr, 16));
    EXPECT_EQ(outcome.pciWrites, (Writes{{kHostConfig, kHostConfigEnableI2c}, {kHostConfig, found}}));
    EXPECT_EQ(outcome.hostConfigAfter, found);
  }
}

TEST(HostConfig, RunsWithoutUseKvh3LeaveTheConfigurationAlone) {
  const Outcome outcome = RunOn("0x01", {"-help"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_TRUE(outcome.pciWrites.empty());
  EXPECT_EQ(outcome.hostConfigAfter, 0x01);
}

TEST(HostConfig, AFailedRestoreIsToldAndKeepsTheExitStatus) {
  // Only one write is allowed: the I2C enable lands and the restore is refused. The register stays
  // at the enable value, while -help's status 0 is kept.
  const Outcome outcome = RunOn("0x01", {"-useKVH3", "-help"}, 1);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.pciWrites, (Writes{{kHostConfig, kHostConfigEnableI2c}}));
  EXPECT_EQ(outcome.hostConfigAfter, kHostConfigEnableI2c);
  EXPECT_NE(
      outcome.run.err.find(
          "tolvanex: the SMBus host configuration (register 40h of PCI 0:31.3) could not be put back\n"),
      std::string::npos)
      << outcome.run.err;
}

}  // namespace
