// The SMBus host controller model: PCI configuration, register handshakes and
// the devices on its bus.
#include "smbus_host.h"

#include <gtest/gtest.h>

#include "sim_test_support.h"

namespace {

using simtest::Bytes;
using simtest::SmbusDriver;
using Host = sim::SmbusHost;

// PCI word 0x20 is expected to read kBase | 1, where bit 0 marks an I/O BAR, as PCI has it.
constexpr uint16_t kBase = 0x0400;
// Given in the form written to the address register; reads send it with bit 0 set.
constexpr uint8_t kMiniBmc = 0x84;

// The members are initialised in declaration order: board first, then bus, host and mini, which
// dereference it. Reordering the fields would dereference a null board.
class SmbusTest : public testing::Test {
 protected:
  std::unique_ptr<sim::VirtualBoard> board =
      simtest::Board(R"({"smbus": {"devices": [{"type": "miniBmc"}, {"type": "kvh3Responder"}]}})");
  SmbusDriver bus{*board};
  Host& host = *board->Smbus();
  sim::SmbusSlave& mini = *board->SmbusDevice(kMiniBmc);

  // A status read can take the in-use semaphore (see InUseSemaphoreAndAHeldController), so calling
  // this changes that bit.
  uint8_t Status() { return bus.In(Host::kRegStatus); }
  // Starts a block transfer and leaves every handshake to the test, so the bus can be stepped by
  // hand. Writing 0xFF to the status clears the bits latched by earlier transfers, and the first
  // data byte has to be in place before START.
  void Start(uint8_t address, uint8_t command, uint8_t count, uint8_t first) {
    bus.Out(Host::kRegStatus, 0xFF);
    bus.Out(Host::kRegAddress, address);
    bus.Out(Host::kRegCommand, command);
    bus.Out(Host::kRegData0, count);
    bus.Out(Host::kRegBlockData, first);
    bus.Out(Host::kRegControl, Host::kControlStart | Host::kControlBlock);
  }
};

TEST(SmbusPci, ConfigurationSpaceAndItsFailures) {
  auto board = simtest::Board(R"({"smbus": {}})");
  uint16_t word = 0;
  ASSERT_TRUE(board->PciPresent());
  ASSERT_TRUE(board->PciReadWord(0x0A, word));
  // Offsets 0x0A and 0x0B hold the subclass and class bytes, which read together as one word.
  EXPECT_EQ(word, 0x0C05);  // serial bus controller, SMBus
  ASSERT_TRUE(board->PciReadWord(0x20, word));
  EXPECT_EQ(word, kBase | 1);
  ASSERT_TRUE(board->PciWriteByte(0x40, 0x05));
  EXPECT_EQ(board->Smbus()->Pci().Get(0x40), 0x05);

  // With these flags set, configuration accesses report failure instead of returning data.
  board->Smbus()->Pci().readFails = true;
  board->Smbus()->Pci().writeFails = true;
  EXPECT_FALSE(board->PciReadWord(0x20, word));
  EXPECT_FALSE(board->PciWriteByte(0x40, 0x05));

  // With no SMBus function, PCI is still present but reads of its BAR fail, and the old base port
  // floats to 0xFF. Only biosPresent false makes PciPresent() false.
  auto none = simtest::Board("{}");
  EXPECT_TRUE(none->PciPresent());
  EXPECT_FALSE(none->PciReadWord(0x20, word));
  EXPECT_EQ(none->InPort(kBase), 0xFF);
  auto noBios = simtest::Board(R"({"pci": {"biosPresent": false}, "smbus": {}})");
  EXPECT_FALSE(noBios->PciPresent());
  EXPECT_FALSE(noBios->PciReadWord(0x20, word));
}

TEST(SmbusPci, PortsFollowTheIoBaseRegister) {
  // 0xF041 has bit 0 set, so the base is 0xF040. The registers move there, and kBase then floats.
  auto moved = simtest::Board(R"({"smbus": {"ioBaseRegister": "0xF041"}})");
  EXPECT_EQ(moved->InPort(kBase), 0xFF);
  EXPECT_NE(moved->InPort(0xF040 + Host::kRegControl), 0xFF);
  // 0x0001 has no address bits above bit 0, so IoBase() comes out as 0.
  auto memoryBar = simtest::Board(R"({"smbus": {"ioBaseRegister": "0x0001"}})");
  EXPECT_EQ(memoryBar->Smbus()->Pci().IoBase(), 0);
}

TEST_F(SmbusTest, MiniBmcAnswersGetDeviceId) {
  // The request is NetFn/LUN 0x18 (NetFn 06) with command 01, sent with SMBus command 0x02. IN_USE
  // shows in the end status because the driver's own status reads took the semaphore.
  EXPECT_EQ(bus.BlockWrite(kMiniBmc, 0x02, {0x18, 0x01}), Host::kStatusInterrupt | Host::kStatusInUse);
  uint8_t status = 0;
  const Bytes answer = bus.BlockRead(kMiniBmc, 0x03, status);
  // 0x1C is NetFn 07, the response to NetFn 06; then command 01 and completion code 00, followed
  // by the data.
  const Bytes expected{0x1C, 0x01, 0x00, 0x20, 0x01, 0x01, 0x20, 0x02, 0x0F,
                       0x00, 0x00, 0x00, 0x02, 0x01, 0x01, 0x05, 0x01, 0x02};
  EXPECT_EQ(answer, expected);
  EXPECT_EQ(status & SmbusDriver::kEnds, Host::kStatusInterrupt);
  // A failed read can be repeated: the answer stays until the next request.
  EXPECT_EQ(bus.BlockRead(kMiniBmc, 0x03, status), expected);
}

TEST_F(SmbusTest, BlockWriteMovesOneByteAfterEachByteDone) {
  Start(kMiniBmc, 0x02, 3, 0x18);
  // The mask 0x9F drops bits 5 and 6, which these checks ignore.
  EXPECT_EQ(Status() & 0x9F, Host::kStatusBusy);  // address, command, count and byte 1 are on the bus
  // Four byte times pass (address, command, count, byte 1) before byte done is set.
  board->DelayUs(4 * Host::kDefaultByteTimeUs);
  EXPECT_EQ(Status() & 0x9F, Host::kStatusByteDone | Host::kStatusBusy);
  bus.Out(Host::kRegBlockData, 0x01);
  board->DelayMs(5);
  // Five milliseconds with byte done still set move no byte: the host controls the pace.
  EXPECT_TRUE(Status() & Host::kStatusByteDone);  // nothing moves until byte done is cleared
  bus.Out(Host::kRegStatus, Host::kStatusByteDone);
  EXPECT_EQ(Status() & 0x9F, Host::kStatusBusy);
  board->DelayUs(Host::kDefaultByteTimeUs);
  EXPECT_TRUE(Status() & Host::kStatusByteDone);
  bus.Out(Host::kRegBlockData, 0x07);
  bus.Out(Host::kRegStatus, Host::kStatusByteDone);
  board->DelayUs(Host::kDefaultByteTimeUs);
  EXPECT_TRUE(Status() & Host::kStatusByteDone);
  bus.Out(Host::kRegStatus, Host::kStatusByteDone);
  // The last clear of byte done ends the transfer at once with INTR; no further byte time passes.
  EXPECT_EQ(Status() & 0x9F, Host::kStatusInterrupt);
  auto& slave = dynamic_cast<sim::SmbusIpmiSlave&>(mini);
  ASSERT_EQ(slave.Controller().RecentRequests().size(), 1u);
  // The three bytes arrive as NetFn/LUN 0x18, command 0x01 and data 0x07.
  EXPECT_EQ(slave.Controller().RecentRequests().back().data, Bytes{0x07});
}

TEST_F(SmbusTest, BlockDataKeepsTheCurrentByteUntilTheNextArrives) {
  bus.BlockWrite(kMiniBmc, 0x02, {0x18, 0x01});
  bus.Out(Host::kRegStatus, 0xFF);
  bus.Out(Host::kRegAddress, kMiniBmc | 1);
  bus.Out(Host::kRegCommand, 0x03);
  bus.Out(Host::kRegControl, Host::kControlStart | Host::kControlBlock);
  // Five byte times pass for a read before the count and byte 1 are in.
  board->DelayUs(5 * Host::kDefaultByteTimeUs);
  EXPECT_TRUE(Status() & Host::kStatusByteDone);
  EXPECT_EQ(bus.In(Host::kRegData0), 18);
  bus.Out(Host::kRegStatus, Host::kStatusByteDone);
  // Clearing byte done starts the next byte, but BlockData keeps showing the current one until
  // that byte's time has passed.
  EXPECT_EQ(bus.In(Host::kRegBlockData), 0x1C);  // byte 2 is still on the bus
  board->DelayUs(Host::kDefaultByteTimeUs);
  EXPECT_TRUE(Status() & Host::kStatusByteDone);
  EXPECT_EQ(bus.In(Host::kRegBlockData), 0x01);
}

TEST_F(SmbusTest, UnacknowledgedAddressOrCommandIsADeviceError) {
  // 0x86 has no device on the bus, and 0x55 is a command the mini BMC does not acknowledge; both
  // end with a device error.
  EXPECT_EQ(bus.BlockWrite(0x86, 0x02, {0x18, 0x01}) & SmbusDriver::kEnds, Host::kStatusDeviceError);
  EXPECT_EQ(bus.BlockWrite(kMiniBmc, 0x55, {0x18, 0x01}) & SmbusDriver::kEnds, Host::kStatusDeviceError);
  // noAck counts transactions: it spoils one and the next succeeds.
  mini.BusFaults().noAck = 1;
  EXPECT_EQ(bus.BlockWrite(kMiniBmc, 0x02, {0x18, 0x01}) & SmbusDriver::kEnds, Host::kStatusDeviceError);
  EXPECT_EQ(bus.BlockWrite(kMiniBmc, 0x02, {0x18, 0x01}) & SmbusDriver::kEnds, Host::kStatusInterrupt);
}

TEST_F(SmbusTest, InjectedErrorBitsForSomeTransactions) {
  struct Case {
    uint8_t bits;
    int atByte;
  };
  for (const Case c :
       {Case{Host::kStatusFailed, 0}, Case{Host::kStatusBusError, 0}, Case{Host::kStatusDeviceError, 1}}) {
    // Faults are reset for each case so the error counts of one case do not carry into the next.
    host.Faults() = {};
    host.Faults().errorTransactions = 2;
    host.Faults().errorBits = c.bits;
    host.Faults().errorAtByte = c.atByte;
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_EQ(bus.BlockWrite(kMiniBmc, 0x02, {0x18, 0x01}) & SmbusDriver::kEnds, c.bits);
    }
    EXPECT_EQ(bus.BlockWrite(kMiniBmc, 0x02, {0x18, 0x01}) & SmbusDriver::kEnds, Host::kStatusInterrupt);
  }
  // Three cases with three writes each make nine transactions, the failed ones included.
  EXPECT_EQ(host.Transactions(), 9u);
}

TEST_F(SmbusTest, ByteDoneThatNeverComesHangsUntilKilled) {
  // One byte done comes and then no more, so the second byte never completes.
  host.Faults().byteDoneStopsAfter = 1;
  Start(kMiniBmc, 0x02, 2, 0x18);
  EXPECT_TRUE(bus.Wait(SmbusDriver::kEnds) & Host::kStatusByteDone);
  bus.Out(Host::kRegBlockData, 0x01);
  bus.Out(Host::kRegStatus, Host::kStatusByteDone);
  board->DelayMs(3000);
  // Three seconds later the transfer is still busy: it has no timeout of its own.
  EXPECT_EQ(Status() & 0x9F, Host::kStatusBusy);
  // A new start is not taken while the controller is busy.
  bus.Out(Host::kRegControl, Host::kControlStart | Host::kControlBlock);
  EXPECT_EQ(host.Transactions(), 1u);
  // Kill ends it with FAILED; INTR would mean it had succeeded.
  bus.Out(Host::kRegControl, Host::kControlBlock | Host::kControlKill);
  EXPECT_EQ(Status() & 0x9F, Host::kStatusFailed);
}

// Every bit written to control reads back except START, and writing control without START starts
// nothing.
TEST_F(SmbusTest, ControlKeepsEveryBitButStart) {
  constexpr uint8_t kKept =
      Host::kControlPecEnable | Host::kControlLastByte | Host::kControlBlock | Host::kControlInterruptEnable;
  bus.Out(Host::kRegControl, kKept);
  EXPECT_EQ(bus.In(Host::kRegControl), kKept);
  EXPECT_EQ(host.Transactions(), 0u);
}

TEST_F(SmbusTest, KillMustBeClearedBeforeTheNextStart) {
  bus.Out(Host::kRegControl, Host::kControlBlock | Host::kControlKill);
  // A kill with nothing running sets no FAILED bit.
  EXPECT_EQ(Status() & 0x9F, 0) << "nothing ran, so nothing failed";
  bus.Out(Host::kRegAddress, kMiniBmc);
  bus.Out(Host::kRegCommand, 0x02);
  bus.Out(Host::kRegData0, 1);
  bus.Out(Host::kRegBlockData, 0x18);
  // START written with KILL still set: the kill stays and nothing starts.
  bus.Out(Host::kRegControl, Host::kControlStart | Host::kControlBlock | Host::kControlKill);
  EXPECT_EQ(Status() & 0x9F, 0);
  EXPECT_EQ(host.Transactions(), 0u);
  EXPECT_EQ(bus.In(Host::kRegControl), Host::kControlBlock | Host::kControlKill);  // START reads 0
  // Writing the control register without KILL ends the kill; then START is taken.
  EXPECT_EQ(bus.BlockWrite(kMiniBmc, 0x02, {0x18, 0x01}) & SmbusDriver::kEnds, Host::kStatusInterrupt);
  EXPECT_EQ(host.Transactions(), 1u);
}

TEST_F(SmbusTest, ReportedCountsZeroAndAboveTheAnswer) {
  bus.BlockWrite(kMiniBmc, 0x02, {0x18, 0x01});
  uint8_t status = 0;
  // readCount replaces the count the device reports. With 0 the read ends at once with INTR and no
  // bytes.
  mini.BusFaults().readCount = 0;
  EXPECT_TRUE(bus.BlockRead(kMiniBmc, 0x03, status).empty());
  EXPECT_EQ(status & SmbusDriver::kEnds, Host::kStatusInterrupt);
  EXPECT_EQ(bus.In(Host::kRegData0), 0);

  mini.BusFaults().readCount = 40;
  const Bytes bytes = bus.BlockRead(kMiniBmc, 0x03, status);
  ASSERT_EQ(bytes.size(), 40u);
  EXPECT_EQ(bytes[17], 0x02);
  // Index 17 is the last byte of the 18-byte answer. Past it, through the forced count of 40,
  // every byte reads 0xFF.
  EXPECT_EQ(bytes[18], 0xFF);  // past the answer the bus floats high

  // The last-byte bit ends a read before the reported count.
  bus.Out(Host::kRegStatus, 0xFF);
  bus.Out(Host::kRegAddress, kMiniBmc | 1);
  bus.Out(Host::kRegCommand, 0x03);
  // LAST_BYTE set together with START makes the first byte the last: one clear of byte done gives
  // INTR.
  bus.Out(Host::kRegControl, Host::kControlStart | Host::kControlBlock | Host::kControlLastByte);
  EXPECT_TRUE(bus.Wait(SmbusDriver::kEnds) & Host::kStatusByteDone);
  bus.Out(Host::kRegStatus, Host::kStatusByteDone);
  EXPECT_EQ(Status() & 0x9F, Host::kStatusInterrupt);
}

TEST_F(SmbusTest, InUseSemaphoreAndAHeldController) {
  // The first read returns IN_USE clear and sets it, so the second read shows it set; writing 1
  // releases it.
  EXPECT_FALSE(Status() & Host::kStatusInUse);  // the first read takes it
  EXPECT_TRUE(Status() & Host::kStatusInUse);
  bus.Out(Host::kRegStatus, Host::kStatusInUse);
  EXPECT_FALSE(Status() & Host::kStatusInUse);

  // Another agent holding the controller: its command keeps HOST_BUSY set and
  // it keeps the semaphore, however often the host writes 1 to release it;
  // INTR belongs to the host's own commands and stays clear.
  host.Faults().ownershipHeld = true;
  bus.Out(Host::kRegStatus, 0xFF);
  EXPECT_EQ(Status() & 0xC3, Host::kStatusInUse | Host::kStatusBusy);
  bus.Out(Host::kRegStatus, Host::kStatusInUse);
  EXPECT_EQ(Status() & 0xC3, Host::kStatusInUse | Host::kStatusBusy);
  Start(kMiniBmc, 0x02, 2, 0x18);
  board->DelayMs(100);
  EXPECT_EQ(host.Transactions(), 0u) << "a start is not taken while busy";
  EXPECT_EQ(Status() & 0x9F, Host::kStatusBusy);
  host.Faults().ownershipHeld = false;
  // Once the hold ends, a normal transfer succeeds without a reset.
  EXPECT_EQ(bus.BlockWrite(kMiniBmc, 0x02, {0x18, 0x01}) & SmbusDriver::kEnds, Host::kStatusInterrupt);
}

TEST_F(SmbusTest, DisabledHostIgnoresStart) {
  // Host configuration 0x00 turns the host off: START is ignored and no status bit rises.
  host.Pci().Set(sim::SmbusPciFunction::kRegHostConfig, 0x00);
  Start(kMiniBmc, 0x02, 2, 0x18);
  EXPECT_EQ(Status() & 0x9F, 0);
}

TEST_F(SmbusTest, Kvh3ResponderRecordsWritesAndAnswersI2cReads) {
  auto& kvh3 = *board->SmbusDeviceAs<sim::Kvh3Responder>(sim::Kvh3Responder::kAddress);
  // Get Device ID to the BMC's address as an IPMB frame: [chk][rqSA][NetFn/LUN][cmd][chk].
  const Bytes block{sim::IpmbChecksum(Bytes{0x20, 0x18}), 0x44, 0x18, 0x01,
                    sim::IpmbChecksum(Bytes{0x44, 0x18, 0x01})};
  EXPECT_EQ(bus.BlockWrite(0x20, 0x18, block) & SmbusDriver::kEnds, Host::kStatusInterrupt);
  ASSERT_EQ(kvh3.Writes().size(), 1u);
  EXPECT_EQ(kvh3.Writes()[0].address, 0x20);
  EXPECT_EQ(kvh3.Writes()[0].command, 0x18);
  EXPECT_EQ(kvh3.Writes()[0].block, block);

  // An I2C read sends two command bytes, from Command and Data1, and then takes 26 bytes, one per
  // byte done. Data0 holds the length.
  auto i2cRead = [&](uint8_t c0, uint8_t c1) {
    bus.Out(Host::kRegStatus, 0xFF);
    bus.Out(Host::kRegAddress, 0xC0);
    bus.Out(Host::kRegData0, 26);
    bus.Out(Host::kRegCommand, c0);
    bus.Out(Host::kRegData1, c1);
    bus.Out(Host::kRegControl, Host::kControlStart | Host::kControlI2cRead);
    Bytes bytes;
    for (int i = 0; i < 26; ++i) {
      if (!(bus.Wait(0x8C) & Host::kStatusByteDone)) break;
      bytes.push_back(bus.In(Host::kRegBlockData));
      bus.Out(Host::kRegStatus, Host::kStatusByteDone);
    }
    return bytes;
  };
  // The scripted answer is given to the next read only; the read after it gets the responder's own
  // reply to the recorded request.
  kvh3.ScriptAnswer(Bytes(26, 0x5A));
  EXPECT_EQ(i2cRead(0x01, 0x02), Bytes(26, 0x5A));
  const Bytes answer = i2cRead(0x03, 0x04);
  ASSERT_EQ(answer.size(), 26u);
  // The reply goes to requester 0x44 with NetFn/LUN 0x1C, checksum, responder 0x20, sequence/LUN
  // 0x18, command 01 and completion code 00.
  EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 7),
            (Bytes{0x44, 0x1C, answer[2], 0x20, 0x18, 0x01, 0x00}));
  // The header checksum is not fixed here; only its sum over the first three bytes, which must be
  // zero, is checked.
  EXPECT_EQ(sim::IpmbChecksum(Bytes{0x44, 0x1C, answer[2]}), 0);
  ASSERT_EQ(kvh3.Reads().size(), 2u);
  EXPECT_EQ(kvh3.Reads()[1], (std::array<uint8_t, 2>{0x03, 0x04}));
}

TEST(SmbusBmc, BmcAnswersOnSmbusAtItsAddress) {
  auto board = simtest::Board(R"({"bmc": {}, "smbus": {"devices": [{"type": "bmc"}]}})");
  SmbusDriver bus(*board);
  EXPECT_EQ(bus.BlockWrite(0x20, 0x02, {0x18, 0x02}) & SmbusDriver::kEnds, Host::kStatusInterrupt);
  uint8_t status = 0;
  // Command 02 of NetFn 06 is answered with the invalid-command completion code, and the request
  // is still counted once.
  EXPECT_EQ(bus.BlockRead(0x20, 0x03, status), (Bytes{0x1C, 0x02, sim::kCcInvalidCommand}));
  EXPECT_EQ(board->Bmc()->RequestCount(), 1u);
}

// The same controller with no bus time at all: every byte arrives the moment
// the host lets it move.
class SmbusNoByteTime : public SmbusTest {
 protected:
  void SetUp() override {
    // With zero byte time no delay is needed. The Get Device ID written here leaves an 18-byte
    // answer for every read in these tests.
    host.SetByteTimeUs(0);
    ASSERT_EQ(bus.BlockWrite(kMiniBmc, 0x02, {0x18, 0x01}) & SmbusDriver::kEnds, Host::kStatusInterrupt);
  }
  void StartRead() {
    bus.Out(Host::kRegStatus, 0xFF);
    bus.Out(Host::kRegAddress, kMiniBmc | 1);
    bus.Out(Host::kRegCommand, 0x03);
    bus.Out(Host::kRegControl, Host::kControlStart | Host::kControlBlock);
  }
  const Bytes expected{0x1C, 0x01, 0x00, 0x20, 0x01, 0x01, 0x20, 0x02, 0x0F,
                       0x00, 0x00, 0x00, 0x02, 0x01, 0x01, 0x05, 0x01, 0x02};
};

TEST_F(SmbusNoByteTime, ClearingByteDoneLoadsTheNextByteAtOnce) {
  StartRead();
  EXPECT_EQ(Status() & 0x9F, Host::kStatusByteDone | Host::kStatusBusy);
  EXPECT_EQ(bus.In(Host::kRegData0), 18);
  EXPECT_EQ(bus.In(Host::kRegBlockData), 0x1C);
  bus.Out(Host::kRegStatus, Host::kStatusByteDone);
  EXPECT_EQ(Status() & 0x9F, Host::kStatusByteDone | Host::kStatusBusy);
  EXPECT_EQ(bus.In(Host::kRegBlockData), 0x01);
  // Kill ends the read that was left half done, so the next StartRead is taken.
  bus.Out(Host::kRegControl, Host::kControlBlock | Host::kControlKill);

  // A host that clears byte done before it reads the byte gets the one after
  // it: the first byte is lost and every later one is shifted.
  StartRead();
  Bytes clearedFirst;
  for (int i = 0; i < 18 && (Status() & Host::kStatusByteDone); ++i) {
    bus.Out(Host::kRegStatus, Host::kStatusByteDone);
    clearedFirst.push_back(bus.In(Host::kRegBlockData));
  }
  EXPECT_NE(clearedFirst, expected);
  ASSERT_GE(clearedFirst.size(), 2u);
  // Clearing first drops byte 0, so the first byte collected is expected[1], 0x01.
  EXPECT_EQ(clearedFirst[0], expected[1]);

  // Read first, then clear: the whole block.
  uint8_t status = 0;
  EXPECT_EQ(bus.BlockRead(kMiniBmc, 0x03, status), expected);
  EXPECT_EQ(status & SmbusDriver::kEnds, Host::kStatusInterrupt);
}

TEST_F(SmbusNoByteTime, LastByteSetBeforeTheClearEndsTheReadThere) {
  StartRead();
  // LAST_BYTE set before byte done is cleared makes byte 2 the last: the next clear gives INTR.
  bus.Out(Host::kRegControl, Host::kControlBlock | Host::kControlLastByte);
  bus.Out(Host::kRegStatus, Host::kStatusByteDone);
  EXPECT_EQ(bus.In(Host::kRegBlockData), 0x01);
  bus.Out(Host::kRegStatus, Host::kStatusByteDone);
  EXPECT_EQ(Status() & 0x9F, Host::kStatusInterrupt);
}

TEST_F(SmbusTest, BlockBufferModeMovesTheWholeBlockWithoutByteDone) {
  bus.Out(Host::kRegAuxControl, 0xFF);
  // Of the eight bits written, only block-buffer and append-CRC read back.
  EXPECT_EQ(bus.In(Host::kRegAuxControl), Host::kAuxControlBlockBuffer | Host::kAuxControlAppendCrc);
  bus.Out(Host::kRegAuxControl, Host::kAuxControlBlockBuffer);

  // Write: the buffer is filled from index 0 (reading HST_CNT resets it).
  bus.Out(Host::kRegStatus, 0xFF);
  bus.Out(Host::kRegBlockData, 0x77);  // overwritten below after the reset
  // Reading HST_CNT resets the buffer index, so 0x18 overwrites the 0x77 at index 0.
  bus.In(Host::kRegControl);
  bus.Out(Host::kRegBlockData, 0x18);
  bus.Out(Host::kRegBlockData, 0x01);
  bus.Out(Host::kRegAddress, kMiniBmc);
  bus.Out(Host::kRegCommand, 0x02);
  bus.Out(Host::kRegData0, 2);
  bus.Out(Host::kRegControl, Host::kControlStart | Host::kControlBlock);
  EXPECT_EQ(Status() & 0x9F, Host::kStatusBusy);
  // The whole block goes out without any byte-done handshake and ends with INTR.
  board->DelayUs(6 * Host::kDefaultByteTimeUs);
  EXPECT_EQ(Status() & 0x9F, Host::kStatusInterrupt);
  auto& slave = dynamic_cast<sim::SmbusIpmiSlave&>(mini);
  ASSERT_EQ(slave.Controller().RequestCount(), 1u);
  EXPECT_EQ(slave.Controller().RecentRequests().back().command, 0x01);

  // Read: INTR with the count in HST_D0, then the bytes one after another.
  bus.Out(Host::kRegStatus, 0xFF);
  bus.Out(Host::kRegAddress, kMiniBmc | 1);
  bus.Out(Host::kRegCommand, 0x03);
  bus.Out(Host::kRegControl, Host::kControlStart | Host::kControlBlock);
  EXPECT_EQ(bus.Wait(SmbusDriver::kEnds, 1000) & SmbusDriver::kEnds, Host::kStatusInterrupt);
  ASSERT_EQ(bus.In(Host::kRegData0), 18);
  // Resets the index so that the reads start at byte 0 of the answer.
  bus.In(Host::kRegControl);
  Bytes bytes;
  for (int i = 0; i < 18; ++i) bytes.push_back(bus.In(Host::kRegBlockData));
  EXPECT_EQ(bytes, (Bytes{0x1C, 0x01, 0x00, 0x20, 0x01, 0x01, 0x20, 0x02, 0x0F, 0x00, 0x00, 0x00, 0x02, 0x01,
                          0x01, 0x05, 0x01, 0x02}));
  bus.In(Host::kRegControl);
  EXPECT_EQ(bus.In(Host::kRegBlockData), 0x1C) << "the index starts again";
}

TEST(SmbusAlert, AlertStatusStaysUntilTheHostClearsIt) {
  auto board = simtest::Board(R"({"smbus": {"smbAlert": true}})");
  SmbusDriver bus(*board);
  EXPECT_EQ(bus.In(Host::kRegStatus) & Host::kStatusSmbAlert, Host::kStatusSmbAlert);
  // 0x9E clears the other latched bits but leaves SMBALERT, which only its own bit clears.
  bus.Out(Host::kRegStatus, 0x9E);
  EXPECT_EQ(bus.In(Host::kRegStatus) & Host::kStatusSmbAlert, Host::kStatusSmbAlert);
  bus.Out(Host::kRegStatus, Host::kStatusSmbAlert);
  EXPECT_EQ(bus.In(Host::kRegStatus) & Host::kStatusSmbAlert, 0);
  EXPECT_EQ(bus.In(Host::kRegAuxStatus), 0);
}

}  // namespace
