// The inventory of a thermal poller firmware file: its exact lines, the lines
// left out for versions of zero, and the errors of a file that does not load.
#include "update/moxiupdate.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bmc.h"
#include "board_file.h"
#include "captured_run.h"
#include "core/errors.h"
#include "hex_fixture.h"
#include "moxi_fixture.h"
#include "virtual_board.h"

namespace {

using namespace moxifix;

// The line of asterisks that both inventories print before and after their body; every expected
// output below is built around it.
constexpr const char* kFrame =
    "*******************************************************************************\n";

// Runs the file inventory inside RunCaptured, which returns the standard output, the standard
// error and the list of recorded error codes; the tests compare each of the three.
CapturedRun RunInventory(const std::string& fileName) {
  return RunCaptured([&] { InventoryMoxiFile(fileName); });
}

// The version bytes come out in lowercase hex with no leading zero: 0xAB prints as "ab" and 0x0C
// as "c". The loading message goes to standard error, the framed inventory to standard output.
TEST(InventoryMoxiFile, PrintsTheVersionsOfTheFile) {
  Info info;
  info.fwVersion = 0xAB;
  info.bootLoaderVersion = 0x0C;
  hexfix::TempFile file(FileText(Image(100, InfoRecord(info))));
  const CapturedRun shown = RunInventory(file.path());
  EXPECT_EQ(shown.err, "Loading file " + file.path() + "...\n");
  EXPECT_EQ(shown.out, std::string(kFrame) + "MOXI Poller Inventory in " + file.path() +
                           ":\n"
                           "Firmware Version         ab\n"
                           "Boot loader              c\n" +
                           kFrame);
  EXPECT_TRUE(shown.errors.empty());
}

// Each case zeroes one or both versions; a zero version drops its line, so with both at zero only
// the frames and the heading remain.
TEST(InventoryMoxiFile, VersionsOfZeroAreLeftOut) {
  const struct {
    uint8_t fw;
    uint8_t boot;
    const char* lines;
  } cases[] = {
      {0, 0x02, "Boot loader              2\n"}, {0x31, 0, "Firmware Version         31\n"}, {0, 0, ""}};
  for (const auto& c : cases) {
    Info info;
    info.fwVersion = c.fw;
    info.bootLoaderVersion = c.boot;
    hexfix::TempFile file(FileText(Image(100, InfoRecord(info))));
    const CapturedRun shown = RunInventory(file.path());
    EXPECT_EQ(shown.out,
              std::string(kFrame) + "MOXI Poller Inventory in " + file.path() + ":\n" + c.lines + kFrame);
  }
}

// An information record of version 1 makes the load fail, as the file tests show. The inventory
// then prints only the error line and records two error codes.
TEST(InventoryMoxiFile, FileThatDoesNotLoadEndsAsInvalidHexFile) {
  Info old;
  old.recordVersion = 1;
  hexfix::TempFile file(FileText(Image(100, InfoRecord(old))));
  const CapturedRun shown = RunInventory(file.path());
  EXPECT_EQ(shown.err, "Loading file " + file.path() + "...\n");
  EXPECT_EQ(shown.out, "\n ERROR:Error reading hex file\n");
  EXPECT_EQ(shown.errors, (std::vector<int>{3, 24}));
}

}  // namespace

// The poller's update against the virtual board's poller behind the BMC.
namespace {

// Each test or case calls UseBoard first; Poller, Loaded, LastCall and ElapsedSeconds all go
// through the board it builds.
class MoxiPollerTest : public testing::Test {
 protected:
  // A BMC on KCS with the poller; `pollerSettings` are the keys of its entry.
  void UseBoard(const std::string& pollerSettings = "") {
    // The old installation is removed before the board it was made from is replaced.
    installed.reset();
    std::string error;
    // The settings are spliced inside the poller's object: `"busyMs": -1` gives {"kcs": {}, "bmc":
    // {"poller": {"busyMs": -1}}}, and an empty string leaves an empty poller entry.
    board = sim::MakeBoard(R"({"kcs": {}, "bmc": {"poller": {)" + pollerSettings + "}}}", error);
    ASSERT_NE(board, nullptr) << error;
    installed = std::make_unique<sim::BoardInstallation>(*board);
  }

  // Dereferences without a check, so it is only usable after UseBoard has built a board with a
  // BMC.
  sim::MoxiPoller& Poller() { return *board->Bmc()->Poller(); }

  // An update object loaded with an image of `size` bytes and the poller.
  std::unique_ptr<CMoxiUpdate> Loaded(const hexfix::Bytes& image) {
    // The temporary file is kept in the fixture so it stays until the next call replaces it or the
    // test ends.
    file = std::make_unique<hexfix::TempFile>(FileText(image));
    auto update = std::make_unique<CMoxiUpdate>();
    // EXPECT rather than ASSERT, since the helper returns a value; a failed load is reported and
    // the object is still handed back.
    EXPECT_EQ(update->LoadFile(file->path()), kMoxiOk);
    EXPECT_EQ(update->LoadSystem(), kMoxiOk);
    return update;
  }

  // The most recent request to the BMC with this poller command.
  sim::IpmiCall LastCall(uint8_t command) {
    // Walked from the newest request backwards, so the first match is the most recent call with
    // this net function and command.
    const auto& recent = board->Bmc()->RecentRequests();
    for (auto it = recent.rbegin(); it != recent.rend(); ++it) {
      if (it->netFn == kMoxiNetFn && it->command == command) return *it;
    }
    // After recording the failure an empty call is returned, so the test carries on with empty
    // data.
    ADD_FAILURE() << "no request with command " << int(command);
    return {};
  }

  // Time is taken from the board's own NowUs clock in microseconds and turned into seconds.
  double ElapsedSeconds(uint64_t sinceUs) const {
    return static_cast<double>(board->NowUs() - sinceUs) / 1e6;
  }

  std::unique_ptr<sim::VirtualBoard> board;
  std::unique_ptr<sim::BoardInstallation> installed;
  std::unique_ptr<hexfix::TempFile> file;
};

// The stream's checksum computed from its definition: 0x3030 for every word of
// a hole, the words of every block of even length, nothing for an odd one.
uint16_t StreamChecksum(const hexfix::Bytes& image, const std::vector<sim::MoxiPoller::Block>& blocks,
                        int holeWords) {
  // Each hole word adds 0x3030, truncated to 16 bits; in the ten-kilobyte test 64 + 1056 = 1120
  // hole words are counted this way.
  uint16_t sum = static_cast<uint16_t>(holeWords * 0x3030);
  for (const auto& block : blocks) {
    // A block of odd length contributes nothing, not even its even part.
    if (block.count % 2 != 0) continue;
    for (size_t i = block.offset; i < size_t{block.offset} + block.count; i += 2) {
      // Words are little-endian: the byte at i is the low byte, the one at i + 1 the high byte.
      sum = static_cast<uint16_t>(sum + image[i] + (image[i + 1] << 8));
    }
  }
  // The stream's checksum is the ones' complement of the running 16-bit sum.
  return static_cast<uint16_t>(~sum);
}

// A little-endian word from two bytes; the caller must make sure both bytes exist.
uint16_t WordAt(const std::vector<uint8_t>& data, size_t at) {
  return static_cast<uint16_t>(data[at] | (data[at + 1] << 8));
}

// The identity passes if either the id byte or the id word matches, and -nopc skips the identity
// check but never the size limit. With -nodownrev, a file that is older in either version is
// refused, even when the other version is newer.
TEST(MoxiCompatibility, FitChecks) {
  struct Side {
    uint8_t idByte = 0x42;
    uint16_t idWord = 0xBEEF;
    uint8_t fw = 0x10;
    uint8_t boot = 0x02;
    uint32_t size = 0x2800;  // the poller side: its largest image
  };
  const struct {
    const char* name;
    Side file;
    Side poller;
    bool noDownRev;
    bool noPc;
    uint32_t result;
  } cases[] = {
      {"same identity", {}, {}, false, false, kMoxiOk},
      {"idWord alone matches", {.idByte = 0x40}, {}, false, false, kMoxiOk},
      {"idByte alone matches", {.idWord = 0x1234}, {}, false, false, kMoxiOk},
      {"neither matches", {.idByte = 0x40, .idWord = 0x1234}, {}, false, false, kMoxiWrongPoller},
      {"neither matches, -nopc", {.idByte = 0x40, .idWord = 0x1234}, {}, false, true, kMoxiOk},
      {"older firmware", {.fw = 0x0F, .boot = 0x09}, {}, false, false, kMoxiOk},
      {"older firmware, -nodownrev", {.fw = 0x0F, .boot = 0x09}, {}, true, false, kMoxiWrongPoller},
      {"older boot loader, -nodownrev", {.fw = 0x20, .boot = 0x01}, {}, true, false, kMoxiWrongPoller},
      {"same versions, -nodownrev", {}, {}, true, false, kMoxiOk},
      {"file as large as the poller takes", {.size = 0x2800}, {}, false, false, kMoxiOk},
      {"file larger than the poller takes", {.size = 0x2801}, {}, false, false, kMoxiWrongPoller},
      {"too large even with -nopc", {.size = 0x2801}, {}, false, true, kMoxiWrongPoller},
  };
  for (const auto& c : cases) {
    CMoxiUpdate update;
    update.fileIdByte = c.file.idByte;
    update.fileIdWord = c.file.idWord;
    update.fileFwVersion = c.file.fw;
    update.fileBootLoaderVersion = c.file.boot;
    update.fileSize = c.file.size;
    update.pollerIdByte = c.poller.idByte;
    update.pollerIdWord = c.poller.idWord;
    update.pollerFwVersion = c.poller.fw;
    update.pollerBootLoaderVersion = c.poller.boot;
    update.pollerMaxImageSize = c.poller.size;
    update.fileLoaded = true;
    update.pollerLoaded = true;
    // The flag starts as the opposite of the expected outcome, so each case proves that
    // CheckCompatibility writes it.
    bool ok = !(c.result == kMoxiOk);
    EXPECT_EQ(update.CheckCompatibility(c.noDownRev, c.noPc, ok), c.result) << c.name;
    EXPECT_EQ(ok, c.result == kMoxiOk) << c.name;
  }
  // Neither side is loaded: the poller is checked before the file, and Run on an update without a
  // file gives kMoxiFileNotLoaded.
  CMoxiUpdate update;
  bool ok = true;
  EXPECT_EQ(update.CheckCompatibility(false, false, ok), kMoxiPollerNotLoaded);
  update.pollerLoaded = true;
  EXPECT_EQ(update.CheckCompatibility(false, false, ok), kMoxiFileNotLoaded);
  EXPECT_EQ(update.Run(false), kMoxiFileNotLoaded);
}

// Sizes from 0x1000 to 0x1FFF take row 0, up to 0x3FFF row 1, up to 0x7FFF row 2 and up to 0xFFFF
// row 3; anything under 4 KiB, zero, or 64 KiB and above has no row (-1).
TEST(MoxiHoles, RowsBySize) {
  const struct {
    uint32_t size;
    int row;
  } cases[] = {{0x0FFF, -1}, {0x1000, 0}, {0x1FFF, 0}, {0x2000, 1},   {0x3FFF, 1}, {0x4000, 2},
               {0x7FFF, 2},  {0x8000, 3}, {0xFFFF, 3}, {0x10000, -1}, {0, -1}};
  for (const auto& c : cases) EXPECT_EQ(MoxiHoleRowFor(c.size), c.row) << std::hex << c.size;
}

// The pair index is advanced by NextMoxiHole as each hole is found. After the fifth pair it equals
// kMoxiHolesPerRow and stays there.
TEST(MoxiHoles, TheWalkStaysWithinItsRow) {
  // A row with all five pairs used: after the fifth, no pair beyond the row is
  // looked at, whatever the offset.
  const MoxiHoleRow full = {
      {{0x0000, 0x0010}, {0x0100, 0x0110}, {0x0200, 0x0210}, {0x0300, 0x0310}, {0x0400, 0x0410}}};
  size_t pair = 0;
  for (uint16_t low = 0; low <= 0x400; low = static_cast<uint16_t>(low + 0x100)) {
    // An offset past the current pair finds nothing and leaves the index alone, which is why the
    // next call still finds the hole starting at low.
    EXPECT_EQ(NextMoxiHole(full, pair, low + 0x20u), nullptr) << "beyond the pair";
    const MoxiHole* hole = NextMoxiHole(full, pair, low);
    ASSERT_NE(hole, nullptr) << std::hex << low;
    EXPECT_EQ(hole->low, low);
  }
  EXPECT_EQ(pair, kMoxiHolesPerRow);
  for (uint32_t offset : {0x0000u, 0x0400u, 0x0500u, 0xFFFFu})
    EXPECT_EQ(NextMoxiHole(full, pair, offset), nullptr);
  EXPECT_EQ(pair, kMoxiHolesPerRow);

  // A pair with high 0 ends the row.
  pair = 2;
  // Row 1's third pair has a high of 0, so the walk stops there and the index stays at 2.
  EXPECT_EQ(NextMoxiHole(kMoxiHoles[1], pair, 0), nullptr);
  EXPECT_EQ(pair, 2u);
}

// 0x2800 bytes fall in row 1: the stream leaves out 0 .. 0x7F and 0x1780 .. 0x1FBF. With 32-byte
// blocks that is 0x1700 / 32 = 184 blocks, then 0x840 / 32 = 66, 250 in all. The record at 0x100
// lies inside what is sent.
TEST_F(MoxiPollerTest, TenKilobyteImageSkipsItsHoles) {
  UseBoard();
  const hexfix::Bytes image = Image(0x2800, InfoRecord({.fwVersion = 0x21}), 0x100);
  auto update = Loaded(image);
  CapturedRun run = RunCaptured([&] { EXPECT_EQ(update->Run(false), kMoxiOk); });
  EXPECT_EQ(run.out, "\nWaiting for the Image to be transferred...\n");

  const auto& blocks = Poller().Blocks();
  ASSERT_EQ(blocks.size(), (0x1780u - 0x80) / 32 + (0x2800u - 0x1FC0) / 32);
  for (size_t i = 0; i < blocks.size(); ++i) {
    const uint32_t start = blocks[i].offset;
    const uint32_t end = start + blocks[i].count;
    // No block may start before 0x80 or reach into the gap between 0x1780 and 0x1FC0.
    EXPECT_FALSE(start < 0x80 || (end > 0x1780 && start < 0x1FC0)) << std::hex << start;
    EXPECT_EQ(blocks[i].count, 32);
    // The block at 0x1760 is the last one before the gap, since it ends at 0x1780; the next one
    // must jump straight to 0x1FC0.
    if (i > 0 && blocks[i - 1].offset == 0x1760) {
      EXPECT_EQ(start, 0x1FC0u);
    }
  }
  EXPECT_EQ(blocks.front().offset, 0x80);
  EXPECT_EQ(blocks.back().offset, 0x27E0);
  const sim::IpmiCall finish = LastCall(kMoxiFinishUpdate);
  // The finish request carries the checksum as its first word and the image size as its second.
  // Its 1120 hole words are 0x80 bytes (64 words) plus 0x840 bytes (1056 words).
  EXPECT_EQ(WordAt(finish.data, 0), StreamChecksum(image, blocks, 64 + 1056));
  EXPECT_EQ(WordAt(finish.data, 2), 0x2800);
  // The poller took the image: its flash holds it outside the holes.
  EXPECT_EQ(Poller().FwVersion(), 0x21);
  const auto& flash = Poller().Flash();
  EXPECT_TRUE(std::equal(image.begin() + 0x80, image.begin() + 0x1780, flash.begin() + 0x80));
  EXPECT_TRUE(std::equal(image.begin() + 0x1FC0, image.end(), flash.begin() + 0x1FC0));
  // A byte inside the gap must differ from the image, showing that the gap was never written.
  EXPECT_NE(flash[0x1780], image[0x1780]);
}

// The sizes yield a last block of 32, 2, 1 and 31 bytes; 0x1001 and 0x101F end in an odd block.
TEST_F(MoxiPollerTest, ChecksumOverEvenAndOddBlocks) {
  const struct {
    uint32_t size;
    uint16_t lastCount;
  } cases[] = {{0x1000, 32}, {0x1002, 2}, {0x1001, 1}, {0x101F, 31}};
  for (const auto& c : cases) {
    UseBoard();
    hexfix::Bytes image = Image(c.size, InfoRecord({}), 0x100);
    // The last byte is set to a non-zero value so that wrongly counting an odd last block would
    // change the sum.
    image.back() = 0x5A;  // a last byte that would change the sum
    auto update = Loaded(image);
    RunCaptured([&] { EXPECT_EQ(update->Run(false), kMoxiOk) << std::hex << c.size; });
    const auto& blocks = Poller().Blocks();
    ASSERT_FALSE(blocks.empty());
    EXPECT_EQ(blocks.back().count, c.lastCount);
    // Every word of the even blocks counts; an odd last block counts not at all.
    uint16_t sum = 0;
    // The expected sum runs from offset 0: 0x1002 counts all 0x1002 bytes, while 0x1001 and 0x101F
    // count only the first 0x1000.
    const uint32_t counted = c.lastCount % 2 == 0 ? c.size : c.size - c.lastCount;
    for (uint32_t i = 0; i < counted; i += 2)
      sum = static_cast<uint16_t>(sum + image[i] + (image[i + 1] << 8));
    EXPECT_EQ(WordAt(LastCall(kMoxiFinishUpdate).data, 0), static_cast<uint16_t>(~sum)) << std::hex << c.size;
  }
}

// With completionMs at -1 the poller never ends the transfer. Run gives up with
// kMoxiTransferFailed after at least 600 seconds on the board's clock, at most ten beyond that.
// The poller is left in kStateProgramming.
TEST_F(MoxiPollerTest, WaitDoneGivesUpAfterSixHundredPolls) {
  UseBoard(R"("completionMs": -1)");
  auto update = Loaded(Image(0x1000, InfoRecord({}), 0x100));
  const uint64_t start = board->NowUs();
  RunCaptured([&] { EXPECT_EQ(update->Run(false), kMoxiTransferFailed); });
  const double seconds = ElapsedSeconds(start);
  EXPECT_GE(seconds, 600.0);
  EXPECT_LT(seconds, 610.0);
  EXPECT_EQ(Poller().State(), sim::MoxiPoller::kStateProgramming);
}

TEST_F(MoxiPollerTest, ShortStatusIsAFailedQuery) {
  // Read as zeros, a short record would say "idle, good, version 0"; waiting
  // for the end of a transfer on it would never stop.
  const struct {
    // A status of 0, 1 or 8 bytes fails both queries and leaves loaded false; 9 bytes succeed.
    int length;
    uint32_t query;
    uint32_t waitDone;  // the poller sits idle: no transfer ends
  } cases[] = {{0, kMoxiCommandFailed, kMoxiCommandFailed},
               {1, kMoxiCommandFailed, kMoxiCommandFailed},
               {8, kMoxiCommandFailed, kMoxiCommandFailed},
               {9, kMoxiOk, kMoxiTransferFailed}};
  for (const auto& c : cases) {
    UseBoard(R"("faults": {"statusLength": )" + std::to_string(c.length) + "}");
    // Each poller object is made after UseBoard, so it talks to the board just installed.
    CMoxiPoller poller;
    EXPECT_EQ(poller.QueryStatus(), c.query) << c.length;
    EXPECT_EQ(poller.ReadInfo(), c.query) << c.length;
    EXPECT_EQ(poller.loaded, c.query == kMoxiOk) << c.length;
    // With 9 bytes the query works, but the idle poller never ends a transfer, so WaitDone reports
    // kMoxiTransferFailed.
    EXPECT_EQ(poller.WaitDone(), c.waitDone) << c.length;
  }
  // An 8-byte status also makes the poller inventory fail, recording kErrInvalidSystemFlash and a
  // second code.
  UseBoard(R"("faults": {"statusLength": 8})");
  const CapturedRun run = RunCaptured([] { InventoryMoxiPoller(); });
  EXPECT_EQ(run.out, "\n ERROR:Error reading MOXI Firmware from system\n");
  EXPECT_EQ(run.errors, (std::vector<int>{kErrInvalidSystemFlash, 80}));
}

// Both waits are called through a member pointer. A count of 0 means the number of requests is not
// checked for that case.
TEST_F(MoxiPollerTest, WaitReadyAndWaitStarted) {
  using Wait = uint32_t (CMoxiPoller::*)();
  const Wait ready = &CMoxiPoller::WaitReady;
  const Wait started = &CMoxiPoller::WaitStarted;  // after a StartUpdate the poller took
  const struct {
    const char* name;
    Wait wait;
    const char* settings;
    uint32_t result;
    // Counts the BMC requests the wait itself makes, e.g. 1 + 101 when the poller stays busy, or 1
    // + 60 when an earlier end stays visible.
    size_t queries;  // 0: not counted
  } cases[] = {
      {"idle", ready, "", kMoxiOk, 1},
      {"takes no update", ready, R"("idByte": "0x40")", kMoxiNotReady, 1},
      {"update not possible", ready, R"("updatePossible": false)", kMoxiNotReady, 1},
      {"busy for good", ready, R"("busyMs": -1)", kMoxiNotReady, 1 + 101},
      {"busy a moment", ready, R"("busyMs": 1)", kMoxiOk, 0},
      {"ended earlier, ready again", ready, R"("startsFinished": true)", kMoxiOk, 1},
      {"receiving, was idle", started, "", kMoxiOk, 1},
      {"receiving, ended earlier", started, R"("startsFinished": true)", kMoxiOk, 1},
      // Polled once a second until the status shows this transfer.
      {"an earlier end shown 2.5 s late", started,
       R"("startsFinished": true, "faults": {"stateLagMs": 2500})", kMoxiOk, 4},
      {"an earlier end shown for good", started,
       R"("startsFinished": true, "faults": {"stateLagMs": 700000})", kMoxiNotReady, 1 + 60},
  };
  for (const auto& c : cases) {
    UseBoard(c.settings);
    CMoxiPoller poller;
    if (c.wait == started) {
      ASSERT_EQ(poller.StartUpdate(0x42, 0xBEEF, 0x1000), kMoxiOk) << c.name;
    }
    // Taken after StartUpdate, so its request is not counted.
    const size_t before = board->Bmc()->RequestCount();
    const uint64_t start = board->NowUs();
    EXPECT_EQ((poller.*c.wait)(), c.result) << c.name;
    if (c.queries != 0) {
      EXPECT_EQ(board->Bmc()->RequestCount() - before, c.queries) << c.name;
      // The time must stay under one second per counted query.
      EXPECT_LT(ElapsedSeconds(start), static_cast<double>(c.queries)) << c.name;
    }
  }
  // A poller that is not ready gets nothing sent.
  UseBoard(R"("busyMs": -1)");
  auto update = Loaded(Image(0x1000, InfoRecord({}), 0x100));
  EXPECT_EQ(update->Run(false), kMoxiNotReady);
  EXPECT_TRUE(Poller().Blocks().empty());
  EXPECT_EQ(Poller().State(), sim::MoxiPoller::kStateStarting);
}

// 0xC00 bytes lie under row 0, so Run ends with kMoxiSizeOutOfRange. The start request has already
// gone out and left the poller receiving with no blocks.
TEST_F(MoxiPollerTest, StartUpdateGoesOutBeforeTheSizeCheckAndCarriesTheIdentity) {
  for (const bool noPc : {false, true}) {
    UseBoard(R"("idByte": "0x46", "idWord": "0xBEEF")");
    // 3 KiB: under the smallest row.
    auto update = Loaded(Image(0xC00, InfoRecord({.idByte = 0x42, .idWord = 0xBEEF}), 0x100));
    EXPECT_EQ(update->Run(noPc), kMoxiSizeOutOfRange);
    const sim::IpmiCall start = LastCall(kMoxiStartUpdate);
    // Start data: the id byte, a zero, the id word little-endian (EF BE), then the size
    // little-endian (0xC00 as 00 0C). Under -nopc the poller's own id byte 0x46 is sent instead of
    // the file's 0x42.
    const std::vector<uint8_t> expected = {uint8_t(noPc ? 0x46 : 0x42), 0x00, 0xEF, 0xBE, 0x00, 0x0C};
    EXPECT_EQ(start.data, expected) << noPc;
    EXPECT_EQ(Poller().State(), sim::MoxiPoller::kStateReceiving);
    EXPECT_TRUE(Poller().Blocks().empty());
  }
}

// The poller starts out running 0x10, and the file carries 0x33. A rejected checksum leaves 0x10
// in place.
TEST_F(MoxiPollerTest, EndOfTheTransfer) {
  const struct {
    const char* name;
    const char* settings;
    uint32_t result;
    uint8_t fwVersion;  // what the poller runs afterwards
  } cases[] = {
      {"finished", "", kMoxiOk, 0x33},
      {"checksum rejected", R"("faults": {"checksumRejects": 1})", kMoxiTransferFailed, 0x10},
      {"status lags behind", R"("faults": {"stateLagMs": 20000})", kMoxiOk, 0x33},
      // The poller did finish, but says so only after the program gave up.
      {"status lags past the last poll", R"("faults": {"stateLagMs": 700000})", kMoxiTransferFailed, 0x33},
      // The status still shows an earlier transfer's "finished, good" for a while.
      {"an earlier end shown late", R"("startsFinished": true, "faults": {"stateLagMs": 5000})", kMoxiOk,
       0x33},
      {"an earlier end shown late, this checksum rejected",
       R"("startsFinished": true, "faults": {"stateLagMs": 5000, "checksumRejects": 1})", kMoxiTransferFailed,
       0x10},
      // The same, with the versions the file names already running: only the
      // status can tell that this transfer failed.
      {"same versions, an earlier end shown late, this checksum rejected",
       R"("fwVersion": "0x33", "bootLoaderVersion": 3, "startsFinished": true,
          "faults": {"stateLagMs": 5000, "checksumRejects": 1})",
       kMoxiTransferFailed, 0x33},
      // Nothing is sent while this transfer cannot be told from the earlier one.
      {"an earlier end shown past the last poll",
       R"("startsFinished": true, "faults": {"stateLagMs": 700000})", kMoxiNotReady, 0x10},
  };
  for (const auto& c : cases) {
    UseBoard(c.settings);
    const hexfix::Bytes image = Image(0x1000, InfoRecord({.fwVersion = 0x33}), 0x100);
    auto update = Loaded(image);
    // Run's result is copied out of the lambda, since RunCaptured returns only the captured
    // output.
    uint32_t result = 0;
    RunCaptured([&] { result = update->Run(false); });
    EXPECT_EQ(result, c.result) << c.name;
    EXPECT_EQ(Poller().FwVersion(), c.fwVersion) << c.name;
  }
}

// The record at 0x10 lies below 0x80, where the stream begins. The poller finishes but keeps 0x10,
// so Run reports kMoxiNotRunning.
TEST_F(MoxiPollerTest, SuccessOnlyWhenThePollerRunsTheFilesVersions) {
  // The record lies in a region the stream leaves out: the poller finishes
  // well but never learns the new versions, so it runs under the old ones.
  UseBoard();
  const hexfix::Bytes image = Image(0x2800, InfoRecord({.fwVersion = 0x33}), 0x10);
  auto update = Loaded(image);
  uint32_t result = 0;
  RunCaptured([&] { result = update->Run(false); });
  EXPECT_EQ(result, kMoxiNotRunning);
  EXPECT_EQ(Poller().State(), sim::MoxiPoller::kStateFinished);
  EXPECT_EQ(Poller().FwVersion(), 0x10);
}

TEST_F(MoxiPollerTest, UpdateFlow) {
  const std::string good = FileText(Image(0x1000, InfoRecord({.fwVersion = 0x33}), 0x100));
  const std::string foreign = FileText(Image(0x1000, InfoRecord({.idByte = 0x40, .idWord = 0x1234}), 0x100));
  // Its record stands where the stream leaves bytes out.
  const std::string unseen = FileText(Image(0x2800, InfoRecord({.fwVersion = 0x33}), 0x10));
  const struct {
    const char* name;
    const char* settings;
    // A reference to the strings above, which outlive every case.
    const std::string& text;
    std::string out;
    std::string err;
    std::vector<int> errors;
  } cases[] = {
      {"updated",
       "",
       good,
       "\nLoading MOXI hex file...\nLoading MOXI from system...\nChecking for file compatibility..."
       "\nUpdating MOXI Firmware...\nWaiting for the Image to be transferred...\n",
       "",
       {}},
      {"not for this poller",
       "",
       foreign,
       "\nLoading MOXI hex file...\nLoading MOXI from system...\nChecking for file compatibility...",
       "\nMOXI Firmware File not for this system.\nThe update can not continue.",
       {kErrInvalidHexFile, kErrInvalidHexForPlatform}},
      {"poller unreadable",
       R"("faults": {"statusLength": 3})",
       good,
       "\nLoading MOXI hex file...\nLoading MOXI from system...\n ERROR:Error reading MOXI Firmware from "
       "system\n",
       "",
       {kErrInvalidHexFile, 81}},
      {"poller without firmware information",
       R"("firmwareInfo": false)",
       good,
       "\nLoading MOXI hex file...\nLoading MOXI from system...\n ERROR:Error reading MOXI Firmware from "
       "system\n",
       "",
       {kErrInvalidHexFile, 81}},
      {"other versions run afterwards",
       "",
       unseen,
       "\nLoading MOXI hex file...\nLoading MOXI from system...\nChecking for file compatibility..."
       "\nUpdating MOXI Firmware...\nWaiting for the Image to be transferred...\nMOXI Firmware update "
       "failed.\n",
       "",
       {kErrUpdateFailure}},
      {"transfer fails",
       R"("completionMs": -1)",
       good,
       "\nLoading MOXI hex file...\nLoading MOXI from system...\nChecking for file compatibility..."
       "\nUpdating MOXI Firmware...\nWaiting for the Image to be transferred...\nMOXI Firmware update "
       "failed.\n",
       "",
       {kErrUpdateFailure}},
  };
  for (const auto& c : cases) {
    UseBoard(c.settings);
    hexfix::TempFile hex(c.text);
    // The whole flow runs with both flags false and is compared on standard output, standard error
    // and the recorded codes.
    const CapturedRun run = RunCaptured([&] { UpdateMoxi(hex.path(), false, false); });
    EXPECT_EQ(run.out, c.out) << c.name;
    EXPECT_EQ(run.err, c.err) << c.name;
    EXPECT_EQ(run.errors, c.errors) << c.name;
  }
}

// A boot loader version of 0 drops its line, and the poller's heading names no file, unlike the
// file inventory.
TEST_F(MoxiPollerTest, InventoryOfThePoller) {
  UseBoard(R"("fwVersion": "0x1A", "bootLoaderVersion": 0)");
  const CapturedRun run = RunCaptured([] { InventoryMoxiPoller(); });
  EXPECT_EQ(run.out, std::string(kFrame) + "MOXI Poller Inventory:\nFirmware Version         1a\n" + kFrame);
  EXPECT_TRUE(run.errors.empty());
}

}  // namespace
