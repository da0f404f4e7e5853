// The chipset's SMBus host controller, modelled from the ICH family's register
// definition: its PCI configuration (bus 0, device 31, function 3) and its
// byte-wide I/O registers, with write-1-to-clear status bits, the byte-done
// handshake of byte-by-byte block transfers, the 32-byte block buffer, the
// kill bit and the in-use semaphore. Bytes take bus time on the virtual clock;
// the devices on the bus are SmbusSlave models.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "board_context.h"
#include "port_device.h"

namespace sim {

// The host controller's PCI configuration space.
class SmbusPciFunction {
 public:
  static constexpr uint8_t kRegClassCode = 0x09;  // programming interface, subclass, class
  static constexpr uint8_t kRegIoBase = 0x20;
  static constexpr uint8_t kRegHostConfig = 0x40;
  static constexpr uint8_t kHostEnable = 0x01;
  static constexpr uint32_t kSmbusClassCode = 0x0C0500;
  static constexpr uint16_t kDefaultIoBase = 0x0400;

  SmbusPciFunction();

  bool readFails = false;
  bool writeFails = false;

  bool ReadWord(uint8_t reg, uint16_t& value) const;
  bool WriteByte(uint8_t reg, uint8_t value);
  // Direct set-up, as firmware leaves it.
  void Set(uint8_t reg, uint8_t value) { config_[reg] = value; }
  void SetWord(uint8_t reg, uint16_t value);
  void SetClassCode(uint32_t classCode);
  uint8_t Get(uint8_t reg) const { return config_[reg]; }

  // The decoded I/O base; 0 when register 0x20 does not hold an I/O base.
  uint16_t IoBase() const;
  bool HostEnabled() const { return (config_[kRegHostConfig] & kHostEnable) != 0; }

 private:
  std::array<uint8_t, 256> config_{};
};

// Counts are "for the next N transactions", -1 for all; thresholds off at -1.
struct SmbusHostFaults {
  int errorTransactions = 0;    // count: these transactions end with errorBits
  uint8_t errorBits = 0x04;     // 0x10 failed, 0x08 bus error, 0x04 device error
  int errorAtByte = 0;          // ... once this many bytes have moved
  int byteDoneStopsAfter = -1;  // byte done comes for this many bytes, then the controller hangs busy
  bool ownershipHeld = false;   // another agent holds the controller: in use and host busy stay set
};

// Faults of one device on the bus.
struct SmbusSlaveFaults {
  int noAck = 0;       // count: transactions to this device end unacknowledged (device error)
  int readCount = -1;  // the byte count a block read reports, whatever the answer's length
};

class SmbusSlave {
 public:
  explicit SmbusSlave(uint8_t address) : address_(address) {}
  virtual ~SmbusSlave() = default;
  SmbusSlave(const SmbusSlave&) = delete;
  SmbusSlave& operator=(const SmbusSlave&) = delete;

  uint8_t Address() const { return address_; }
  SmbusSlaveFaults& BusFaults() { return busFaults_; }

  // Whether the device acknowledges its address (8-bit, write form) for a write or a read.
  virtual bool AnswersAt(uint8_t address, bool read) const {
    (void)read;
    return address == address_;
  }
  // Whether it acknowledges the command byte.
  virtual bool AcceptsCommand(uint8_t command, bool read) const = 0;
  virtual void BlockWrite(uint8_t address, uint8_t command, std::span<const uint8_t> block) = 0;
  virtual std::vector<uint8_t> BlockRead(uint8_t command) = 0;
  virtual std::vector<uint8_t> I2cRead(uint8_t command, uint8_t command2, size_t count) = 0;
  // How many leading bytes of a block written with `command` a trace may show.
  virtual size_t RevealedBlock(uint8_t command, std::span<const uint8_t> block) const = 0;
  // Whether the command bytes of an I2C read may carry a protocol key.
  virtual bool ConcealsReadCommands() const { return false; }

 private:
  uint8_t address_;
  SmbusSlaveFaults busFaults_;
};

// The host controller's I/O registers as the ICH family defines them (the
// names in comments are the datasheet's). Transfers run on the virtual clock:
// each byte on the bus takes the board's byte time, which may be 0.
class SmbusHost : public PortDevice {
 public:
  // Registers, as offsets from the I/O base.
  static constexpr uint16_t kRegStatus = 0;         // HST_STS
  static constexpr uint16_t kRegControl = 2;        // HST_CNT
  static constexpr uint16_t kRegCommand = 3;        // HST_CMD
  static constexpr uint16_t kRegAddress = 4;        // XMIT_SLVA
  static constexpr uint16_t kRegData0 = 5;          // HST_D0
  static constexpr uint16_t kRegData1 = 6;          // HST_D1
  static constexpr uint16_t kRegBlockData = 7;      // HOST_BLOCK_DB
  static constexpr uint16_t kRegAuxStatus = 0x0C;   // AUX_STS
  static constexpr uint16_t kRegAuxControl = 0x0D;  // AUX_CTL
  static constexpr uint16_t kIoSpan = 32;

  // HST_STS; every bit but HOST_BUSY is cleared by writing 1 to it.
  static constexpr uint8_t kStatusByteDone = 0x80;     // BYTE_DONE_STS
  static constexpr uint8_t kStatusInUse = 0x40;        // INUSE_STS
  static constexpr uint8_t kStatusSmbAlert = 0x20;     // SMBALERT_STS
  static constexpr uint8_t kStatusFailed = 0x10;       // FAILED
  static constexpr uint8_t kStatusBusError = 0x08;     // BUS_ERR
  static constexpr uint8_t kStatusDeviceError = 0x04;  // DEV_ERR
  static constexpr uint8_t kStatusInterrupt = 0x02;    // INTR
  static constexpr uint8_t kStatusBusy = 0x01;         // HOST_BUSY (read only)

  // HST_CNT.
  static constexpr uint8_t kControlPecEnable = 0x80;    // PEC_EN
  static constexpr uint8_t kControlStart = 0x40;        // START (reads 0)
  static constexpr uint8_t kControlLastByte = 0x20;     // LAST_BYTE
  static constexpr uint8_t kControlCommandMask = 0x1C;  // SMB_CMD
  static constexpr uint8_t kControlBlock = 0x14;
  static constexpr uint8_t kControlI2cRead = 0x18;
  static constexpr uint8_t kControlKill = 0x02;             // KILL
  static constexpr uint8_t kControlInterruptEnable = 0x01;  // INTREN

  // AUX_CTL.
  static constexpr uint8_t kAuxControlBlockBuffer = 0x02;  // E32B: the 32-byte block buffer
  static constexpr uint8_t kAuxControlAppendCrc = 0x01;    // AAC
  static constexpr size_t kBlockBufferSize = 32;

  // 100 kHz: nine clocks a byte.
  static constexpr uint64_t kDefaultByteTimeUs = 90;

  explicit SmbusHost(BoardContext& context);
  ~SmbusHost() override;

  SmbusPciFunction& Pci() { return pci_; }
  SmbusHostFaults& Faults() { return faults_; }
  // Bus time per byte; 0 moves every byte at once.
  void SetByteTimeUs(uint64_t us) { byteTimeUs_ = us; }
  uint64_t ByteTimeUs() const { return byteTimeUs_; }
  // A device on the bus asserts SMBALERT#: SMBALERT_STS is set until the host clears it.
  void RaiseSmbAlert() { status_ |= kStatusSmbAlert; }

  SmbusSlave& AddSlave(std::unique_ptr<SmbusSlave> slave);
  // The device whose own address is `address`.
  SmbusSlave* Slave(uint8_t address);
  size_t Transactions() const { return transactions_; }

  bool Claims(uint16_t port) const override;
  uint8_t In(uint16_t port) override;
  void Out(uint16_t port, uint8_t value) override;
  // The status changes on its own only at the running transaction's next
  // event (a byte, its end, an error); a hung controller never.
  uint64_t QuietUntilUs(uint16_t port) const override;
  TraceView ViewOfWrite(uint16_t port, uint8_t value) const override;

 private:
  enum class Kind { None, BlockWrite, BlockRead, I2cRead };
  enum class Event { None, ByteArrives, Finish, Error };

  bool Busy() const;
  bool BlockBufferMode() const;
  void Settle();
  void Schedule(Event event, uint64_t afterUs, uint8_t errorBits = 0);
  void WriteControl(uint8_t value);
  void WriteStatus(uint8_t value);
  uint8_t ReadBlockData();
  void WriteBlockData(uint8_t value);
  void Start();
  void StartWhole();
  void NextByte(uint64_t extraUs);
  void ByteArrives();
  void ByteDoneCleared();
  void Finish();
  void EndWithError(uint8_t bits);
  void Kill();
  SmbusSlave* FindSlave(uint8_t address, bool read);
  // The running transaction, for the trace (made only while there is one).
  std::string Describe() const;

  BoardContext& context_;
  SmbusPciFunction pci_;
  SmbusHostFaults faults_;
  uint64_t byteTimeUs_ = kDefaultByteTimeUs;
  std::vector<std::unique_ptr<SmbusSlave>> slaves_;
  size_t transactions_ = 0;

  // Registers.
  uint8_t status_ = 0;  // the write-1-to-clear bits; HOST_BUSY and INUSE_STS are derived
  bool inUse_ = false;
  uint8_t control_ = 0;
  uint8_t command_ = 0;
  uint8_t address_ = 0;
  uint8_t data0_ = 0;
  uint8_t data1_ = 0;
  uint8_t blockData_ = 0;  // HOST_BLOCK_DB in byte-by-byte mode
  uint8_t auxControl_ = 0;
  std::array<uint8_t, kBlockBufferSize> buffer_{};  // HOST_BLOCK_DB in block-buffer mode
  size_t index_ = 0;                                // its index; reading HST_CNT resets it

  // The running transaction.
  Kind kind_ = Kind::None;
  bool whole_ = false;  // moved through the block buffer, without byte done
  SmbusSlave* slave_ = nullptr;
  uint8_t txAddress_ = 0;
  uint8_t txCommand_ = 0;
  size_t count_ = 0;
  size_t moved_ = 0;
  bool lastByte_ = false;  // the byte that arrived was the last one
  int errorAt_ = -1;
  std::vector<uint8_t> written_;
  std::vector<uint8_t> incoming_;

  Event event_ = Event::None;
  uint64_t eventAtUs_ = 0;
  uint8_t eventBits_ = 0;
};

}  // namespace sim
