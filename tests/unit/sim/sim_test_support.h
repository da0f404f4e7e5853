// Host-side drivers for exercising the board's devices in tests, written from
// the interface standards and kept independent of the program's own drivers.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "board_file.h"
#include "smbus_devices.h"
#include "smbus_host.h"
#include "virtual_board.h"

namespace simtest {

using Bytes = std::vector<uint8_t>;

inline std::unique_ptr<sim::VirtualBoard> Board(std::string_view json) {
  std::string error;
  auto board = sim::MakeBoard(json, error);
  EXPECT_NE(board, nullptr) << error;
  return board;
}

// The KCS host side of IPMI v2.0's transfers, one register access at a time.
class KcsHost {
 public:
  explicit KcsHost(sim::VirtualBoard& board) : board_(board) {}

  uint8_t Status() { return board_.InPort(sim::KcsInterface::kStatusPort); }
  uint8_t State() { return Status() & 0xC0; }
  void Command(uint8_t code) { board_.OutPort(sim::KcsInterface::kStatusPort, code); }
  void Data(uint8_t value) { board_.OutPort(sim::KcsInterface::kDataPort, value); }
  uint8_t ReadData() { return board_.InPort(sim::KcsInterface::kDataPort); }

  // Reads and discards a byte in the output buffer; true when there was one.
  bool ClearObf() {
    if (!(Status() & sim::kKcsObf)) return false;
    ReadData();
    return true;
  }

  // The write transfer; every step must leave the interface in WRITE, and the
  // host clears OBF after each so that it can tell the answer's first byte.
  void Write(const Bytes& request) {
    ClearObf();
    Command(sim::kKcsWriteStart);
    EXPECT_EQ(State(), sim::kKcsStateWrite);
    ClearObf();
    for (size_t i = 0; i + 1 < request.size(); ++i) {
      Data(request[i]);
      EXPECT_EQ(State(), sim::kKcsStateWrite) << "after byte " << i;
      ClearObf();
    }
    Command(sim::kKcsWriteEnd);
    EXPECT_EQ(State(), sim::kKcsStateWrite);
    ClearObf();
    Data(request.back());
  }

  // The read transfer: bytes while READ, then the dummy byte in IDLE.
  Bytes Read() {
    Bytes bytes;
    for (int guard = 0; guard < 1000; ++guard) {
      const uint8_t status = Status();
      if ((status & 0xC0) == sim::kKcsStateIdle) {
        EXPECT_TRUE(status & sim::kKcsObf) << "no dummy byte after the answer";
        ReadData();
        return bytes;
      }
      if ((status & 0xC0) != sim::kKcsStateRead || !(status & sim::kKcsObf)) break;
      bytes.push_back(ReadData());
      Data(sim::kKcsRead);
    }
    ADD_FAILURE() << "read transfer did not end in IDLE";
    return bytes;
  }

  Bytes Exchange(const Bytes& request) {
    Write(request);
    return Read();
  }

  // The error exit; returns the status code the BMC reports.
  uint8_t Abort() {
    Command(sim::kKcsGetStatusAbort);
    ClearObf();
    Data(0x00);
    EXPECT_EQ(State(), sim::kKcsStateRead);
    const uint8_t code = ReadData();
    Data(sim::kKcsRead);
    EXPECT_EQ(State(), sim::kKcsStateIdle);
    EXPECT_TRUE(Status() & sim::kKcsObf);
    ReadData();
    return code;
  }

 private:
  sim::VirtualBoard& board_;
};

// The SMBus host side: block transfers byte by byte with the byte-done handshake.
class SmbusDriver {
 public:
  static constexpr uint8_t kEnds = 0x9E;  // byte done, failed, bus error, device error, interrupt
  static constexpr uint32_t kPollUs = 10;

  explicit SmbusDriver(sim::VirtualBoard& board) : board_(board), base_(board.Smbus()->Pci().IoBase()) {}

  uint8_t In(uint16_t reg) { return board_.InPort(static_cast<uint16_t>(base_ + reg)); }
  void Out(uint16_t reg, uint8_t value) { board_.OutPort(static_cast<uint16_t>(base_ + reg), value); }

  // Polls the status until a bit of `mask` shows, for at most `polls` reads.
  uint8_t Wait(uint8_t mask, int polls = 100) {
    uint8_t status = 0;
    for (int i = 0; i < polls; ++i) {
      status = In(sim::SmbusHost::kRegStatus);
      if (status & mask) return status;
      board_.DelayUs(kPollUs);
    }
    return status;
  }

  // Returns the status that ended the transfer (interrupt on success).
  uint8_t BlockWrite(uint8_t address, uint8_t command, const Bytes& block) {
    Out(sim::SmbusHost::kRegStatus, 0xFF);
    Out(sim::SmbusHost::kRegAddress, address);
    Out(sim::SmbusHost::kRegCommand, command);
    Out(sim::SmbusHost::kRegData0, static_cast<uint8_t>(block.size()));
    Out(sim::SmbusHost::kRegBlockData, block[0]);
    Out(sim::SmbusHost::kRegControl, 0x54);
    for (size_t i = 1; i <= block.size(); ++i) {
      const uint8_t status = Wait(kEnds);
      if (!(status & sim::SmbusHost::kStatusByteDone)) return status;
      if (i < block.size()) Out(sim::SmbusHost::kRegBlockData, block[i]);
      Out(sim::SmbusHost::kRegStatus, sim::SmbusHost::kStatusByteDone);
    }
    return Wait(kEnds);
  }

  // Reads a block; `status` is the status that ended the transfer.
  Bytes BlockRead(uint8_t address, uint8_t command, uint8_t& status) {
    Out(sim::SmbusHost::kRegStatus, 0xFF);
    Out(sim::SmbusHost::kRegAddress, static_cast<uint8_t>(address | 1));
    Out(sim::SmbusHost::kRegCommand, command);
    Out(sim::SmbusHost::kRegControl, 0x54);
    Bytes bytes;
    status = Wait(kEnds);
    if (!(status & sim::SmbusHost::kStatusByteDone)) return bytes;
    const uint8_t count = In(sim::SmbusHost::kRegData0);
    for (size_t i = 0; i < count; ++i) {
      bytes.push_back(In(sim::SmbusHost::kRegBlockData));
      if (i + 2 == count)
        Out(sim::SmbusHost::kRegControl, sim::SmbusHost::kControlBlock | sim::SmbusHost::kControlLastByte);
      Out(sim::SmbusHost::kRegStatus, sim::SmbusHost::kStatusByteDone);
      status = Wait(kEnds);
      if (i + 1 < count && !(status & sim::SmbusHost::kStatusByteDone)) return bytes;
    }
    return bytes;
  }

 private:
  sim::VirtualBoard& board_;
  uint16_t base_;
};

}  // namespace simtest
