/*
 * Two SMBus slaves turn written blocks into IPMI calls on an IpmiController and keep the encoded
 * reply for later reads. SmbusIpmiSlave dispatches through per-command tables filled in its
 * constructor: kRequestCommand runs Request and kAnswerCommand returns answer_. Kvh3Responder
 * records every block write, parses the IPMB frame and builds an IPMB answer with WriteIpmbFrame.
 * It serves I2C reads from scripted answers first, then that answer, then 0xFF filler. Both work
 * out how many leading block bytes the trace may show, asking the controller's RevealedData about
 * the data part.
 */
#include "smbus_devices.h"

#include <algorithm>

namespace sim {

namespace {

constexpr size_t kRequestHeader = 2;  // NetFn/LUN, command
constexpr uint8_t kNoAnswerByte = 0xFF;

// Kvh3 block layout: [chk][rqSA][NetFn/LUN][cmd][data...][chk].
constexpr size_t kKvh3NetFnLun = 2;
constexpr size_t kKvh3Command = 3;
constexpr size_t kKvh3Header = 4;

// This saturates at SIZE_MAX instead of wrapping, so "show everything" stays SIZE_MAX after the
// header length is added.
size_t AddSaturating(size_t a, size_t b) { return b > SIZE_MAX - a ? SIZE_MAX : a + b; }

}  // namespace

SmbusIpmiSlave::SmbusIpmiSlave(uint8_t address, IpmiController& controller)
    : SmbusSlave(address), controller_(controller) {
  AddWriteCommand(
      kRequestCommand, [this](std::span<const uint8_t> block) { Request(block); },
      [this](std::span<const uint8_t> block) { return RevealedRequest(block); });
  // Each read gets a copy of answer_. The copy is empty when the last request was too short or got
  // no reply.
  AddReadCommand(kAnswerCommand, [this] { return answer_; });
}

// Address() is read before owned_ takes the controller. Moving the unique_ptr leaves the object
// where it was, so controller_ stays valid.
SmbusIpmiSlave::SmbusIpmiSlave(std::unique_ptr<IpmiController> controller)
    : SmbusIpmiSlave(controller->Address(), *controller) {
  owned_ = std::move(controller);
}

void SmbusIpmiSlave::AddWriteCommand(uint8_t command, WriteHandler handler, RevealRule reveal) {
  writes_.push_back({command, std::move(handler), std::move(reveal)});
}

void SmbusIpmiSlave::AddReadCommand(uint8_t command, ReadHandler handler) {
  reads_.push_back({command, std::move(handler)});
}

bool SmbusIpmiSlave::AcceptsCommand(uint8_t command, bool read) const {
  if (read)
    return std::any_of(reads_.begin(), reads_.end(),
                       [&](const ReadEntry& e) { return e.command == command; });
  return std::any_of(writes_.begin(), writes_.end(),
                     [&](const WriteEntry& e) { return e.command == command; });
}

void SmbusIpmiSlave::BlockWrite(uint8_t, uint8_t command, std::span<const uint8_t> block) {
  // Every entry with this command runs. Unknown commands do nothing.
  for (const WriteEntry& entry : writes_) {
    if (entry.command == command) entry.handler(block);
  }
}

std::vector<uint8_t> SmbusIpmiSlave::BlockRead(uint8_t command) {
  for (const ReadEntry& entry : reads_) {
    if (entry.command == command) return entry.handler();
  }
  // An unregistered read command gives an empty block.
  return {};
}

// This slave answers any I2C read with count bytes of kNoAnswerByte.
std::vector<uint8_t> SmbusIpmiSlave::I2cRead(uint8_t, uint8_t, size_t count) {
  return std::vector<uint8_t>(count, kNoAnswerByte);
}

size_t SmbusIpmiSlave::RevealedBlock(uint8_t command, std::span<const uint8_t> block) const {
  for (const WriteEntry& entry : writes_) {
    if (entry.command == command) return entry.reveal(block);
  }
  // A block for an unregistered command is fully concealed.
  return 0;
}

size_t SmbusIpmiSlave::RevealedRequest(std::span<const uint8_t> block) const {
  // A block too short for the header is shown whole.
  if (block.size() < kRequestHeader) return SIZE_MAX;
  // block[0] >> 2 is the NetFn (0x18 gives 0x06). If RevealedData returns 1, three bytes show: "18
  // 01 xx **".
  return AddSaturating(kRequestHeader, controller_.RevealedData(static_cast<uint8_t>(block[0] >> 2), block[1],
                                                                block.subspan(kRequestHeader)));
}

void SmbusIpmiSlave::Request(std::span<const uint8_t> block) {
  // Cleared first, so a short or unanswered request leaves nothing to read.
  answer_.clear();
  if (block.size() < kRequestHeader) return;
  const IpmiCall call{static_cast<uint8_t>(block[0] >> 2), static_cast<uint8_t>(block[0] & 3), block[1],
                      std::vector<uint8_t>(block.begin() + kRequestHeader, block.end())};
  const std::optional<IpmiReply> reply = controller_.Handle(call);
  if (!reply) return;
  answer_ = reply->Encode();
  controller_.ShapeAnswer(answer_);
}

Kvh3Responder::Kvh3Responder(BoardContext& context, std::vector<uint8_t> writeAddresses)
    : SmbusSlave(kAddress), writeAddresses_(std::move(writeAddresses)), controller_(context, kAddress) {}

bool Kvh3Responder::AnswersAt(uint8_t address, bool read) const {
  if (address == kAddress) return true;
  return !read && std::find(writeAddresses_.begin(), writeAddresses_.end(), address) != writeAddresses_.end();
}

size_t Kvh3Responder::RevealedBlock(uint8_t, std::span<const uint8_t> block) const {
  // A block without a command byte is shown whole. A four-byte block passes empty data.
  if (block.size() <= kKvh3Command) return SIZE_MAX;
  const std::span<const uint8_t> data = block.subspan(kKvh3Header);
  const size_t revealed =
      controller_.RevealedData(static_cast<uint8_t>(block[kKvh3NetFnLun] >> 2), block[kKvh3Command], data);
  // The closing checksum counts as data: concealed along with it.
  return revealed == SIZE_MAX ? SIZE_MAX : kKvh3Header + revealed;
}

bool Kvh3Responder::ConcealsReadCommands() const {
  // The program takes the read's command bytes from its request's data.
  if (writes_.empty()) return false;
  const std::vector<uint8_t>& block = writes_.back().block;
  // Read commands are concealed exactly when the latest write was cut short in the trace. Before
  // any write they are shown.
  return RevealedBlock(writes_.back().command, block) < block.size();
}

void Kvh3Responder::BlockWrite(uint8_t address, uint8_t command, std::span<const uint8_t> block) {
  // Every write is recorded, even one too short to run.
  writes_.push_back({address, command, std::vector<uint8_t>(block.begin(), block.end())});
  answer_.clear();
  // The data stops before the last byte, the closing checksum. A six-byte block carries one data
  // byte.
  if (block.size() <= kKvh3Header) return;
  const uint8_t netFnLun = block[kKvh3NetFnLun];
  const IpmiCall call{static_cast<uint8_t>(netFnLun >> 2), static_cast<uint8_t>(netFnLun & 3),
                      block[kKvh3Command],
                      std::vector<uint8_t>(block.begin() + kKvh3Header, block.end() - 1)};
  const std::optional<IpmiReply> reply = controller_.Handle(call);
  if (!reply) return;
  const uint8_t requester = block[1];
  std::vector<uint8_t> body{reply->completionCode};
  body.insert(body.end(), reply->data.begin(), reply->data.end());
  // The buffer is sized to the body plus kIpmbOverhead before WriteIpmbFrame fills it.
  answer_.assign(body.size() + kIpmbOverhead, 0);
  WriteIpmbFrame({requester, PackNetFnLun(reply->netFn, reply->lun), address, netFnLun, reply->command}, body,
                 answer_);
  controller_.ShapeAnswer(answer_);
}

std::vector<uint8_t> Kvh3Responder::I2cRead(uint8_t command, uint8_t command2, size_t count) {
  reads_.push_back({command, command2});
  std::vector<uint8_t> bytes;
  // Scripted answers come first and are used once each. The generated answer can be read again
  // until the next write replaces it.
  if (!scripted_.empty()) {
    bytes = std::move(scripted_.front());
    scripted_.pop_front();
  } else if (!answer_.empty()) {
    bytes = answer_;
  } else {
    bytes.assign(count, kNoAnswerByte);
  }
  // Any answer is cut or zero-padded to count. A 26-byte read of a 10-byte answer ends with 16
  // zeros.
  bytes.resize(count, 0x00);
  return bytes;
}

}  // namespace sim
