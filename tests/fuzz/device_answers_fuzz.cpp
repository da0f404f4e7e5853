// Every answer a device gives is the fuzzer's: the BMC behind KCS answers each
// request (Get Message included) with bytes taken from the input, and the
// hot-swap controllers on the SMBus answer every block read the same way.
// Driven through detection, the controller inventory, the flash read-back and
// the transfer operations, the program must not crash, must finish within a
// bound of virtual time, and must never take a version or data byte that no
// answer carried.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <vector>

#include "core/errors.h"
#include "front/process_state.h"
#include "idle_platform.h"
#include "image/syshex.h"
#include "platform/platform.h"
#include "quiet_polls.h"
#include "smbus_host.h"
#include "transport/fwxfer.h"
#include "transport/hsc.h"
#include "transport/hwaccess.h"
#include "transport/ipmi.h"
#include "transport/shared_state.h"
#include "update/inventory.h"

namespace {

using Bytes = std::vector<uint8_t>;

// However the devices answer, a run of the operations below ends within this
// much virtual time (the longest waits: 7 passes of 5 s Get Message timeouts,
// 32 ReadData attempts, 399 restoration polls, the exits' 55 s).
constexpr uint64_t kRunBoundUs = 6ull * 3600 * 1000 * 1000;

void Violation(const char* what) {
  std::fprintf(stderr, "device_answers_fuzz: %s\n", what);
  std::abort();
}

// The answers still to give. Once the input is used up the devices have
// nothing more to say: the BMC's interface takes no new request (it goes to
// its error state), and the controllers on the SMBus answer with empty blocks.
class AnswerSource {
 public:
  AnswerSource(const uint8_t* data, size_t size) : fuzz_(data, size) {}
  bool Empty() { return fuzz_.remaining_bytes() == 0; }
  uint8_t Byte() { return fuzz_.ConsumeIntegral<uint8_t>(); }
  Bytes Block(size_t most) {
    return fuzz_.ConsumeBytes<uint8_t>(fuzz_.ConsumeIntegralInRange<size_t>(0, most));
  }

 private:
  FuzzedDataProvider fuzz_;
};

// The BMC's side of the KCS system interface (IPMI v2.0, section 9), taking
// each request whole and answering at once with bytes of the input: either
// raw, or as a response to the request (NetFn + 1, the command) with a code
// and data of the input; Get Message answers may carry an IPMB answer to the
// last bridged request with the input's code and data. With the input used
// up, a new request finds the interface in its error state: answering empty
// instead would keep the program asking Get Message until its deadline, one
// exchange at a time, for every request it retries, and the runs would spend
// most of their time there learning nothing.
class FuzzKcs {
 public:
  static constexpr uint16_t kData = 0x0CA2;
  static constexpr uint16_t kStatus = 0x0CA3;

  explicit FuzzKcs(AnswerSource& answers) : answers_(answers) {}

  bool Claims(uint16_t port) const { return port == kData || port == kStatus; }
  // Only the host's writes change the status; a data read takes the byte.
  uint64_t QuietUntilUs(uint16_t port) const { return port == kStatus ? sim::QuietPolls::kNever : 0; }
  // The bytes of the last response given.
  const Bytes& LastAnswer() const { return last_; }
  __attribute__((no_sanitize("coverage"))) uint8_t In(uint16_t port) {
    if (port == kStatus) return static_cast<uint8_t>(state_ | (obf_ ? 0x01 : 0x00));
    obf_ = false;
    return out_;
  }
  void Out(uint16_t port, uint8_t value) {
    if (port == kStatus) return Command(value);
    switch (phase_) {
      case Phase::Write:
        request_.push_back(value);
        break;
      case Phase::WriteLast:
        request_.push_back(value);
        Respond();
        break;
      case Phase::Read:
        if (value != 0x68) return Error();
        NextByte();
        break;
      case Phase::Abort:
        phase_ = Phase::Read;
        state_ = kRead;
        response_.assign(1, 0x01);  // status: aborted
        NextByte();
        break;
      default:
        Error();
    }
  }

 private:
  enum class Phase { Idle, Write, WriteLast, Read, Abort, Error };
  static constexpr uint8_t kIdle = 0x00, kRead = 0x40, kWrite = 0x80, kError = 0xC0;

  void Command(uint8_t code) {
    switch (code) {
      case 0x61:
        if (answers_.Empty()) return Error();
        request_.clear();
        phase_ = Phase::Write;
        state_ = kWrite;
        break;
      case 0x62:
        if (phase_ != Phase::Write) return Error();
        phase_ = Phase::WriteLast;
        break;
      case 0x60:
        phase_ = Phase::Abort;
        state_ = kWrite;
        break;
      default:
        Error();
    }
  }
  void Error() {
    phase_ = Phase::Error;
    state_ = kError;
  }
  void NextByte() {
    if (response_.empty()) {
      phase_ = Phase::Idle;
      state_ = kIdle;
      out_ = 0x00;
    } else {
      out_ = response_.front();
      response_.pop_front();
    }
    obf_ = true;
  }
  void Respond() {
    const Bytes answer = Answer();
    last_ = answer;
    response_.assign(answer.begin(), answer.end());
    phase_ = Phase::Read;
    state_ = kRead;
    NextByte();
  }
  Bytes Answer() {
    if (answers_.Empty()) return {};
    const uint8_t netFnLun = request_.empty() ? 0 : request_[0];
    const uint8_t command = request_.size() < 2 ? 0 : request_[1];
    if (netFnLun == 0x18 && command == 0x34 && request_.size() >= 9)
      bridged_.assign(request_.begin() + 2, request_.end());
    switch (answers_.Byte() % 3) {
      case 0:
        return answers_.Block(40);
      case 1: {
        Bytes answer{static_cast<uint8_t>(netFnLun + 4), command, answers_.Byte()};
        const Bytes data = answers_.Block(32);
        answer.insert(answer.end(), data.begin(), data.end());
        return answer;
      }
      default: {
        // Get Message data: channel, then the bridged target's answer
        // [NetFn/LUN][chk][responder][seq/LUN][command][code][data...][chk].
        Bytes answer{0x1C, 0x33, 0x00, 0x00};
        if (bridged_.size() >= 7) {
          answer.insert(answer.end(), {static_cast<uint8_t>(bridged_[2] + 4), 0x00, bridged_[1], bridged_[5],
                                       bridged_[6], answers_.Byte()});
        }
        const Bytes data = answers_.Block(32);
        answer.insert(answer.end(), data.begin(), data.end());
        answer.push_back(0x00);
        return answer;
      }
    }
  }

  AnswerSource& answers_;
  Phase phase_ = Phase::Idle;
  uint8_t state_ = kIdle;
  bool obf_ = false;
  uint8_t out_ = 0;
  Bytes request_;
  Bytes bridged_;  // Send Message data of the last bridged request
  Bytes last_;
  std::deque<uint8_t> response_;
};

// A controller on the SMBus whose every block read is the input's: raw, or an
// answer of the direct HSC protocol to the last block written (the command,
// a code of the input, the sequence, data of the input).
class FuzzSlave : public sim::SmbusSlave {
 public:
  FuzzSlave(uint8_t address, AnswerSource& answers, Bytes& last)
      : SmbusSlave(address), answers_(answers), last_(last) {}

  bool AcceptsCommand(uint8_t, bool) const override { return true; }
  void BlockWrite(uint8_t, uint8_t command, std::span<const uint8_t> block) override {
    command_ = command;
    sequence_ = block.empty() ? 0 : block[0];
  }
  Bytes BlockRead(uint8_t) override {
    last_ = Answer();
    return last_;
  }
  Bytes I2cRead(uint8_t, uint8_t, size_t count) override { return answers_.Block(count); }
  size_t RevealedBlock(uint8_t, std::span<const uint8_t>) const override { return 0; }

 private:
  Bytes Answer() {
    if (answers_.Empty()) return {};
    if (answers_.Byte() % 2 == 0) return answers_.Block(40);
    Bytes answer{command_, answers_.Byte(), sequence_};
    const Bytes data = answers_.Block(32);
    answer.insert(answer.end(), data.begin(), data.end());
    return answer;
  }

  AnswerSource& answers_;
  Bytes& last_;
  uint8_t command_ = 0;
  uint8_t sequence_ = 0;
};

// Port accesses cost more virtual time than on the virtual board, so that the
// drivers' timeouts, spent polling ports, pass in fewer accesses.
constexpr uint64_t kPortAccessUs = 20;

class FuzzBoard : public IdlePlatform {
 public:
  FuzzBoard(AnswerSource& answers, bool withKcs) : kcs_(answers), withKcs_(withKcs), smbus_(context_) {
    smbus_.AddSlave(std::make_unique<FuzzSlave>(0xC0, answers, lastBlock_));
    smbus_.AddSlave(std::make_unique<FuzzSlave>(0xC2, answers, lastBlock_));
  }

  // The port plumbing is none of what the fuzzer steers by: left out of the
  // coverage and its comparison tracing, it costs a third less time.
  __attribute__((no_sanitize("coverage"))) uint8_t InPort(uint16_t port) override {
    context_.clock.Advance(kPortAccessUs);
    uint8_t value = 0xFF;
    uint64_t quietUntilUs = sim::QuietPolls::kNever;
    if (withKcs_ && kcs_.Claims(port)) {
      value = kcs_.In(port);
      quietUntilUs = kcs_.QuietUntilUs(port);
    } else if (smbus_.Claims(port)) {
      value = smbus_.In(port);
      quietUntilUs = smbus_.QuietUntilUs(port);
    }
    context_.clock.Advance(polls_.Read(port, value, NowUs(), quietUntilUs));
    return value;
  }
  __attribute__((no_sanitize("coverage"))) void OutPort(uint16_t port, uint8_t value) override {
    polls_.Interrupt();
    context_.clock.Advance(kPortAccessUs);
    if (withKcs_ && kcs_.Claims(port)) return kcs_.Out(port, value);
    if (smbus_.Claims(port)) smbus_.Out(port, value);
  }
  __attribute__((no_sanitize("coverage"))) uint32_t TickMs() override {
    polls_.TickRead(NowUs());
    return static_cast<uint32_t>(NowUs() / 1000);
  }
  void DelayMs(uint32_t ms) override { context_.clock.Advance(ms * 1000ull); }
  void DelayUs(uint32_t us) override { context_.clock.Advance(us); }
  bool PciPresent() override { return true; }
  bool PciReadWord(uint8_t reg, uint16_t& value) override {
    polls_.Interrupt();
    return smbus_.Pci().ReadWord(reg, value);
  }
  bool PciWriteByte(uint8_t reg, uint8_t value) override {
    polls_.Interrupt();
    return smbus_.Pci().WriteByte(reg, value);
  }
  bool ReadPhysical(uint64_t, uint8_t*, size_t) override { return false; }
  int ReadKey() override { return kKeyEscape; }
  bool StdoutIsCharDevice() override { return false; }
  void ClearScreen() override {}
  void IgnoreConsoleInterrupt() override {}

  uint64_t NowUs() const { return context_.clock.NowUs(); }
  const Bytes& LastKcsAnswer() const { return kcs_.LastAnswer(); }
  const Bytes& LastSmbusBlock() const { return lastBlock_; }

 private:
  Bytes lastBlock_;  // the last block read from any device on the SMBus
  sim::BoardContext context_;
  sim::QuietPolls polls_;
  FuzzKcs kcs_;
  bool withKcs_;
  sim::SmbusHost smbus_;
};

bool NoError() { return !ErrorPending(); }

// A version is taken only from an answer that carried it: its bytes are
// those of the last answer, at the place the revision bytes hold there. The running code's major version has
// seven bits; the auxiliary bytes eight.
void Expect(const Bytes& answer, size_t at, const AreaVersion& version, const char* what,
            uint8_t mask = 0x7F) {
  if (!version.known) return;
  if (answer.size() < at + 2) Violation(what);
  if (version.major != (answer[at] & mask) || version.minor != answer[at + 1]) Violation(what);
}

void CheckVersions(const FuzzBoard& board, uint8_t address, bool directHsc) {
  CFwXfer& xfer = CFwXfer::Instance();
  AreaVersion running{0xEE, 0xEE, false};
  xfer.GetVersion(address, running.major, running.minor);
  running.known = NoError();
  // Where data byte 2 stands: after NetFn/LUN, command and code on KCS; after
  // command, code and sequence in a direct HSC block; bridged, after the Get
  // Message header, the channel and the IPMB answer's header and code.
  const size_t at = directHsc || address == kBmcAddress ? 3 + 2 : 3 + 7 + 2;
  Expect(directHsc ? board.LastSmbusBlock() : board.LastKcsAnswer(), at, running, "a version from nowhere");
  CErrorList::Instance().Clear();
  if (directHsc) return;

  BmcVersions versions;
  xfer.GetBmcVersions(kBmcAddress, versions);
  const Bytes& answer = board.LastKcsAnswer();
  if (versions.op.known) {
    Expect(answer, 3 + 2, versions.op, "an Op Code version from nowhere");
    Expect(answer, 3 + 11, versions.boot, "a Boot Block version beyond the answer", 0xFF);
    Expect(answer, 3 + 13, versions.pia, "a PIA version beyond the answer", 0xFF);
  } else {
    Expect(answer, 3 + 2, versions.boot, "a boot code version from nowhere");
    if (versions.pia.known) Violation("a PIA version without the Op Code version");
  }
  CErrorList::Instance().Clear();
}

// Bytes of a ReadData are copied only as far as they arrived.
void CheckRead(uint8_t address) {
  std::array<uint8_t, 24> buffer;
  buffer.fill(0xA5);
  size_t received = 0xFFFF;
  const int rc = CFwXfer::Instance().ReadData(address, 0, 0, 16, buffer.data(), received);
  if (rc == 0 && NoError()) {
    if (received > 126) Violation("more bytes received than an answer holds");
    const size_t copied = std::min<size_t>(16, received);
    if (!std::all_of(buffer.begin() + copied, buffer.end(), [](uint8_t b) { return b == 0xA5; }))
      Violation("bytes copied beyond what arrived");
  } else if (received != 0xFFFF) {
    Violation("a failed read reported bytes");
  }
  CErrorList::Instance().Clear();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The program's results would bury the fuzzer's own report.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  ResetProcessState();
  const bool directHsc = (data[0] & 1) != 0;
  const uint8_t choice = data[0];
  AnswerSource answers(data + 1, size - 1);
  FuzzBoard board(answers, !directHsc);
  InstallPlatform(&board);

  CIpmi& ipmi = CIpmi::Instance();
  CFwXfer& xfer = CFwXfer::Instance();
  ipmi.DetectBmc(directHsc);
  uint8_t address = (choice & 2) != 0 ? 0xC0 : kBmcAddress;
  if (directHsc) {
    if (ReadSmbusBase() != 0 || smbusBasePort == 0) Violation("the board's SMBus host was not found");
    ipmi.SelectTransport(IpmiTransport::kDirectHsc);
    ipmi.SetHscSyncPending();
    xfer.SetHscMode();
    SmbusTiming.writeRetryPauseMs = 2;
    SmbusTiming.readRetryPauseMs = 2;
    SmbusTiming.pollDelayUs = 10;
    address = (choice & 2) != 0 ? 0xC2 : 0xC0;
  }
  CErrorList::Instance().Clear();

  // One flow per input, so that each run stays short.
  switch ((choice >> 3) % 5) {
    case 0:
      InventoryController(address, (choice & 4) != 0);
      break;
    case 1:
      CheckVersions(board, address, directHsc);
      CheckRead(address);
      break;
    case 2: {
      xfer.EnterFwTransferMode(address);
      CErrorList::Instance().Clear();
      CSysImage image(address);
      if (image.Init()) {
        if ((choice & 4) != 0) {
          image.ReadBootBlock(0x0000, 0x0040);
        } else {
          image.ReadSegment(static_cast<uint16_t>(choice >> 6));
        }
      }
      break;
    }
    case 3: {
      const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
      xfer.EnterFwTransferMode(address);
      CErrorList::Instance().Clear();
      xfer.WriteData(address, 1, 0x10, sizeof bytes, bytes);
      CErrorList::Instance().Clear();
      uint32_t checksum = 0;
      xfer.GetRangeChecksum(address, 1, 0, 0xFF, checksum);
      CErrorList::Instance().Clear();
      xfer.ExitFwTransferMode(address, (choice & 4) != 0);
      break;
    }
    default: {
      uint8_t restore = 0;
      xfer.CheckPlatform(address, restore);
      CErrorList::Instance().Clear();
      xfer.RestoreNvConfig(address);
      break;
    }
  }

  if (board.NowUs() > kRunBoundUs) Violation("a run beyond its bound of virtual time");
  InstallPlatform(nullptr);
  return 0;
}
