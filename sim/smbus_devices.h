// Devices on the SMBus: a controller that takes IPMI requests as block writes
// and hands back its answer as a block read (the mini BMC, or the BMC itself),
// and the -useKVH3 responder, which records the IPMB frames written on the bus
// and answers 26-byte I2C reads.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "ipmi_controller.h"
#include "smbus_host.h"

namespace sim {

class SmbusIpmiSlave : public SmbusSlave {
 public:
  static constexpr uint8_t kRequestCommand = 0x02;  // block: [NetFn/LUN][command][data...]
  static constexpr uint8_t kAnswerCommand = 0x03;   // block: [NetFn/LUN][command][cc][data...]

  // Answers for `controller`, which lives elsewhere (the BMC on its SMBus address).
  SmbusIpmiSlave(uint8_t address, IpmiController& controller);
  // Answers for a controller of its own, at the controller's address.
  explicit SmbusIpmiSlave(std::unique_ptr<IpmiController> controller);

  IpmiController& Controller() { return controller_; }

  bool AcceptsCommand(uint8_t command, bool read) const override;
  void BlockWrite(uint8_t address, uint8_t command, std::span<const uint8_t> block) override;
  std::vector<uint8_t> BlockRead(uint8_t command) override;
  std::vector<uint8_t> I2cRead(uint8_t command, uint8_t command2, size_t count) override;
  size_t RevealedBlock(uint8_t command, std::span<const uint8_t> block) const override;

 protected:
  using WriteHandler = std::function<void(std::span<const uint8_t>)>;
  using ReadHandler = std::function<std::vector<uint8_t>()>;
  using RevealRule = std::function<size_t(std::span<const uint8_t>)>;

  // The device's SMBus commands: one table entry each.
  void AddWriteCommand(uint8_t command, WriteHandler handler, RevealRule reveal);
  void AddReadCommand(uint8_t command, ReadHandler handler);

 private:
  struct WriteEntry {
    uint8_t command;
    WriteHandler handler;
    RevealRule reveal;
  };
  struct ReadEntry {
    uint8_t command;
    ReadHandler handler;
  };

  void Request(std::span<const uint8_t> block);
  size_t RevealedRequest(std::span<const uint8_t> block) const;

  std::unique_ptr<IpmiController> owned_;
  IpmiController& controller_;
  std::vector<WriteEntry> writes_;
  std::vector<ReadEntry> reads_;
  std::vector<uint8_t> answer_;  // kept until the next request, so a failed read can be repeated
};

struct RecordedWrite {
  uint8_t address;
  uint8_t command;
  std::vector<uint8_t> block;
};

// The -useKVH3 responder. A write carries an IPMB request frame: the address
// and command registers hold the responder address and the NetFn/LUN byte, the
// block [chk][rqSA][NetFn/LUN][cmd][data...][chk]. Unless answers are scripted,
// the responder runs the request on its controller and offers the IPMB answer
// [rqSA][NetFn/LUN][chk][rsSA][seq][cmd][cc][data...][chk], cut or padded to
// the read's length.
class Kvh3Responder : public SmbusSlave {
 public:
  static constexpr uint8_t kAddress = 0xC0;
  static constexpr size_t kAnswerLength = 26;

  // Takes block writes at its own address and at `writeAddresses`.
  Kvh3Responder(BoardContext& context, std::vector<uint8_t> writeAddresses);

  IpmiController& Controller() { return controller_; }
  // Answers for the next I2C reads, in order, before any generated answer.
  void ScriptAnswer(std::vector<uint8_t> bytes) { scripted_.push_back(std::move(bytes)); }
  const std::vector<RecordedWrite>& Writes() const { return writes_; }
  // The two command bytes of every I2C read.
  const std::vector<std::array<uint8_t, 2>>& Reads() const { return reads_; }

  bool AnswersAt(uint8_t address, bool read) const override;
  bool AcceptsCommand(uint8_t, bool) const override { return true; }
  void BlockWrite(uint8_t address, uint8_t command, std::span<const uint8_t> block) override;
  std::vector<uint8_t> BlockRead(uint8_t) override { return {}; }
  std::vector<uint8_t> I2cRead(uint8_t command, uint8_t command2, size_t count) override;
  size_t RevealedBlock(uint8_t command, std::span<const uint8_t> block) const override;
  bool ConcealsReadCommands() const override;

 private:
  std::vector<uint8_t> writeAddresses_;
  IpmiController controller_;
  std::deque<std::vector<uint8_t>> scripted_;
  std::vector<uint8_t> answer_;
  std::vector<RecordedWrite> writes_;
  std::vector<std::array<uint8_t, 2>> reads_;
};

}  // namespace sim
