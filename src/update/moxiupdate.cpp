/*
 * Drives the thermal poller through IPMI requests to the BMC and updates it from its firmware
 * file. CMoxiPoller builds each command in its request record, sends it with the transport's
 * retries and keeps the last status reply, from which ReadInfo copies the versions and identity.
 * CMoxiUpdate loads a CMoxiFile and a CMoxiPoller and checks that they fit. It then waits for a
 * ready poller, starts the transfer and streams 32-byte blocks, skipping the holes of the image's
 * size row while summing words. It finishes with the inverted sum, waits for the end and compares
 * the running versions with the file's. The three free flows at the end run each step only while
 * no error is pending, and put their own error on top of any failure.
 */
#include "update/moxiupdate.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <new>

#include "core/errors.h"
#include "core/stop.h"
#include "transport/hwaccess.h"
#include "update/inventory.h"

namespace {

// True while the error list holds no pending error; the flows below gate each step on it, so an
// error recorded before a flow starts also holds that flow back.
bool NoError() { return !ErrorPending(); }

// Status record bytes.
constexpr size_t kStatusState = 0;
constexpr size_t kStatusIdByte = 1;
constexpr size_t kStatusIdWord = 2;
constexpr size_t kStatusMaxImageSize = 4;
constexpr size_t kStatusFwVersion = 6;
constexpr size_t kStatusBootLoaderVersion = 7;
constexpr size_t kStatusResult = 8;

constexpr uint16_t kWriteBlockHeader = 4;  // offset, byte count
constexpr uint32_t kRowSizeShift = 12;     // rows go by powers of two from 4 KiB

// Little-endian: the low byte is at `at` and the high byte after it, so bytes 0x00, 0x10 give
// 0x1000.
uint16_t Word(const IpmiResponse& response, size_t at) {
  return static_cast<uint16_t>(response.data[at] | (response.data[at + 1] << 8));
}

void PutWord(IpmiRequest& request, size_t at, uint16_t value) {
  request.data[at] = static_cast<uint8_t>(value);
  request.data[at + 1] = static_cast<uint8_t>(value >> 8);
}

// Finished and Failed both end a transfer; Settled adds Idle, and those three are the states
// WaitReady waits for.
bool Ended(uint8_t state) { return state == kMoxiStateFinished || state == kMoxiStateFailed; }

bool Settled(uint8_t state) { return state == kMoxiStateIdle || Ended(state); }

// The inventory of a poller file or of the poller itself, between its frames;
// nothing is printed once an error is pending.
void PrintPollerInventory(const std::string& heading, uint8_t fwVersion, uint8_t bootLoaderVersion) {
  if (NoError()) {
    std::fputs(kInventoryFrame, stdout);
    std::fputs(heading.c_str(), stdout);
  }
  if (NoError() && fwVersion != 0) std::printf("Firmware Version         %x\n", fwVersion);
  if (NoError() && bootLoaderVersion != 0) std::printf("Boot loader              %x\n", bootLoaderVersion);
  if (NoError()) std::fputs(kInventoryFrame, stdout);
}

}  // namespace

// The row is the index of the highest set bit of size / 4 KiB. 0x6000 gives 6, bit width 3, row 2.
// Under 0x1000 gives bit width 0 and -1. 0x10000 gives 16 and row 4, past the table's four rows,
// so -1.
int MoxiHoleRowFor(uint32_t size) {
  const int row = std::bit_width(size >> kRowSizeShift) - 1;
  return row >= 0 && static_cast<size_t>(row) < kMoxiHoles.size() ? row : -1;
}

// Only the pair at `pair` is tested, so holes are taken in row order as the offset rises. An empty
// row has high 0 in its first pair and yields null at once.
const MoxiHole* NextMoxiHole(const MoxiHoleRow& row, size_t& pair, uint32_t offset) {
  if (pair >= row.size()) return nullptr;
  const MoxiHole& hole = row[pair];
  if (hole.high == 0 || offset < hole.low || offset > hole.high) return nullptr;
  ++pair;
  return &hole;
}

// Every command starts from zeroed records, so request bytes not set here go out as 0 and a reply
// never keeps bytes of the previous one.
void CMoxiPoller::Prepare(uint8_t command, uint16_t dataLength) {
  request = {};
  response = {};
  request.slaveAddress = kBmcAddress;
  request.netFn = kMoxiNetFn;
  request.command = command;
  request.dataLength = dataLength;
}

uint8_t CMoxiPoller::State() const { return response.data[kStatusState]; }

// A transport failure and a nonzero completion code are kept apart, as kMoxiSendFailed and
// kMoxiCommandFailed.
uint32_t CMoxiPoller::Exchange() {
  if (CIpmi::Instance().SendMessage(request, response, kIpmiRetries) != 0) return kMoxiSendFailed;
  return response.completionCode == 0 ? kMoxiOk : kMoxiCommandFailed;
}

uint32_t CMoxiPoller::QueryStatus() {
  Prepare(kMoxiQueryStatus, 0);
  const uint32_t rc = Exchange();
  if (rc != kMoxiOk) return rc;
  // A short record would be read as zeros: "idle, good, version 0".
  return response.dataLength < kMoxiStatusLength ? kMoxiCommandFailed : kMoxiOk;
}

// The request holds the identity byte, a zero byte, the identity word, then the low 16 bits of the
// size, with words little-endian.
uint32_t CMoxiPoller::StartUpdate(uint8_t idByteIn, uint16_t idWordIn, uint32_t size) {
  Prepare(kMoxiStartUpdate, 6);
  request.data[0] = idByteIn;
  request.data[1] = 0;
  PutWord(request, 2, idWordIn);
  PutWord(request, 4, static_cast<uint16_t>(size));
  return Exchange();
}

// The four-byte header and the bytes must fit one IPMI data field; a longer block is refused
// before anything is sent.
uint32_t CMoxiPoller::WriteBlock(uint16_t offset, uint16_t count, const uint8_t* bytes) {
  if (count > kIpmiDataMax - kWriteBlockHeader) return kMoxiSendFailed;
  Prepare(kMoxiWriteBlock, static_cast<uint16_t>(count + kWriteBlockHeader));
  PutWord(request, 0, offset);
  PutWord(request, 2, count);
  std::copy_n(bytes, count, request.data.begin() + kWriteBlockHeader);
  return Exchange();
}

// Run passes the bitwise complement of the stream's 16-bit sum as the checksum.
uint32_t CMoxiPoller::FinishUpdate(uint16_t checksum, uint32_t size) {
  Prepare(kMoxiFinishUpdate, 4);
  PutWord(request, 0, checksum);
  PutWord(request, 2, static_cast<uint16_t>(size));
  return Exchange();
}

// On a 0xFF result byte the fields and `loaded` are left as they were, so GetInfo still answers
// from any earlier successful read.
uint32_t CMoxiPoller::ReadInfo() {
  if (const uint32_t rc = QueryStatus(); rc != kMoxiOk) return rc;
  if (response.data[kStatusResult] == kMoxiNoFirmwareInfo) return kMoxiNoFirmware;
  fwVersion = response.data[kStatusFwVersion];
  bootLoaderVersion = response.data[kStatusBootLoaderVersion];
  idByte = response.data[kStatusIdByte];
  idWord = Word(response, kStatusIdWord);
  maxImageSize = Word(response, kStatusMaxImageSize);
  loaded = true;
  return kMoxiOk;
}

uint32_t CMoxiPoller::GetInfo(uint8_t& fwVersionOut, uint8_t& bootLoaderVersionOut, uint8_t& idByteOut,
                              uint16_t& idWordOut, uint32_t& maxImageSizeOut) const {
  if (!loaded) return kMoxiPollerNotLoaded;
  fwVersionOut = fwVersion;
  bootLoaderVersionOut = bootLoaderVersion;
  idByteOut = idByte;
  idWordOut = idWord;
  maxImageSizeOut = maxImageSize;
  return kMoxiOk;
}

// The first status must show the accepts-update bit in its identity byte and a state other than
// NotPossible. After that the status is asked for again, with no pause, until it reads Idle,
// Finished or Failed.
uint32_t CMoxiPoller::WaitReady() {
  if (const uint32_t rc = QueryStatus(); rc != kMoxiOk) return rc;
  if ((response.data[kStatusIdByte] & kMoxiAcceptsUpdate) == 0 || State() == kMoxiStateNotPossible) {
    return kMoxiNotReady;
  }
  for (int query = 1; !Settled(State()); ++query) {
    if (const uint32_t rc = QueryStatus(); rc != kMoxiOk) return rc;
    if (query == kMoxiReadyQueries) return kMoxiNotReady;  // its reply is not looked at
  }
  return kMoxiOk;
}

// A poller that has taken StartUpdate is receiving. A status that still shows
// the end of a transfer lags behind and shows an earlier one; the end of this
// transfer can be told from it only once the status has left that state.
uint32_t CMoxiPoller::WaitStarted() {
  // With a one-second pause between polls this makes up to 61 queries over about a minute; the one
  // at poll 60 returns kMoxiNotReady if it still shows an end.
  for (int poll = 0;; ++poll) {
    if (const uint32_t rc = QueryStatus(); rc != kMoxiOk) return rc;
    if (!Ended(State())) return kMoxiOk;
    if (poll == kMoxiStartPolls) return kMoxiNotReady;
    RefreshDelayMs(kMoxiDonePollPauseMs);
  }
}

// A Finished status with result byte 0 is success and any other result is a failure. A Failed
// state read after a pause also ends the wait.
uint32_t CMoxiPoller::WaitDone() {
  if (const uint32_t rc = QueryStatus(); rc != kMoxiOk) return rc;
  for (int poll = 0;; ++poll) {
    if (State() == kMoxiStateFinished) {
      return response.data[kStatusResult] == 0 ? kMoxiOk : kMoxiTransferFailed;
    }
    // A poller that never ends its transfer must not hold the run forever.
    if (poll == kMoxiDonePolls) return kMoxiTransferFailed;
    // The poller programs on its own; only the waiting for it ends here.
    if (StopPoint()) return kMoxiStopped;
    RefreshDelayMs(kMoxiDonePollPauseMs);
    if (const uint32_t rc = QueryStatus(); rc != kMoxiOk) return rc;
    if (State() == kMoxiStateFailed) return kMoxiTransferFailed;
  }
}

// The file's GetInfo takes idWord before size and idByte last, unlike the poller's. A failed load
// leaves fileLoaded false, so CheckCompatibility and Run refuse.
uint32_t CMoxiUpdate::LoadFile(const std::string& name) {
  file.reset(new (std::nothrow) CMoxiFile(name));
  if (!file) return kMoxiOutOfMemory;
  if (const uint32_t rc = file->Load(); rc != kMoxiOk) return rc;
  if (file->GetInfo(fileFwVersion, fileBootLoaderVersion, fileIdWord, fileSize, fileIdByte) != kMoxiOk) {
    return kMoxiFileNotLoaded;
  }
  fileLoaded = true;
  return kMoxiOk;
}

uint32_t CMoxiUpdate::LoadSystem() {
  poller.reset(new (std::nothrow) CMoxiPoller);
  if (!poller) return kMoxiOutOfMemory;
  if (poller->ReadInfo() != kMoxiOk) return kMoxiPollerUnreadable;
  // The result is not tested because the successful ReadInfo above has just set the poller's
  // loaded flag.
  poller->GetInfo(pollerFwVersion, pollerBootLoaderVersion, pollerIdByte, pollerIdWord, pollerMaxImageSize);
  pollerLoaded = true;
  return kMoxiOk;
}

// Each rejection returns kMoxiWrongPoller with ok false; UpdateMoxi treats either a nonzero result
// or a false ok as a mismatch.
uint32_t CMoxiUpdate::CheckCompatibility(bool noDownRev, bool noPc, bool& ok) {
  if (!pollerLoaded) return kMoxiPollerNotLoaded;
  if (!fileLoaded) return kMoxiFileNotLoaded;
  ok = false;
  // One matching identity is enough.
  if (!noPc && fileIdWord != pollerIdWord && fileIdByte != pollerIdByte) return kMoxiWrongPoller;
  // With noDownRev, either version lower than the poller's running one rejects the file: firmware
  // 3 over 4 is rejected even with a newer boot loader.
  if (noDownRev && (fileFwVersion < pollerFwVersion || fileBootLoaderVersion < pollerBootLoaderVersion)) {
    return kMoxiWrongPoller;
  }
  if (fileSize > pollerMaxImageSize) return kMoxiWrongPoller;
  ok = true;
  return kMoxiOk;
}

// The order matters. The poller must be ready before StartUpdate, and the stream begins only once
// the status has left an earlier transfer's end; otherwise WaitDone could take that end for this
// one's.
uint32_t CMoxiUpdate::Run(bool noPc) {
  if (!pollerLoaded) return kMoxiPollerNotLoaded;
  if (!fileLoaded) return kMoxiFileNotLoaded;
  if (const uint32_t rc = poller->WaitReady(); rc != kMoxiOk) return rc;
  // With noPc the poller is started with its own identity, which matches CheckCompatibility
  // skipping the identity test.
  const uint8_t idByte = noPc ? pollerIdByte : fileIdByte;
  const uint16_t idWord = noPc ? pollerIdWord : fileIdWord;
  if (const uint32_t rc = poller->StartUpdate(idByte, idWord, fileSize); rc != kMoxiOk) return rc;
  const int row = MoxiHoleRowFor(fileSize);
  if (row < 0) return kMoxiSizeOutOfRange;
  if (const uint32_t rc = poller->WaitStarted(); rc != kMoxiOk) return rc;
  uint16_t sum = 0;
  if (const uint32_t rc = SendImage(kMoxiHoles[static_cast<size_t>(row)], sum); rc != kMoxiOk) return rc;
  if (const uint32_t rc = poller->FinishUpdate(static_cast<uint16_t>(~sum), fileSize); rc != kMoxiOk)
    return rc;
  std::fputs("\nWaiting for the Image to be transferred...\n", stdout);
  if (const uint32_t rc = poller->WaitDone(); rc != kMoxiOk) return rc;
  return CheckRunningVersions();
}

// "Finished, good" is the poller's word on the stream it received; the image
// is in the poller only if it now runs the file's versions, as its inventory
// would show them.
uint32_t CMoxiUpdate::CheckRunningVersions() {
  // ReadInfo refreshes the poller's fields from a new status; a poller reporting no firmware
  // information yields kMoxiNoFirmware here.
  if (const uint32_t rc = poller->ReadInfo(); rc != kMoxiOk) return rc;
  const bool same = poller->fwVersion == fileFwVersion && poller->bootLoaderVersion == fileBootLoaderVersion;
  return same ? kMoxiOk : kMoxiNotRunning;
}

// The image in blocks, skipping the holes of its row. Every even-length block
// adds its little-endian words to the sum; an odd-length one adds nothing.
uint32_t CMoxiUpdate::SendImage(const MoxiHoleRow& holes, uint16_t& sum) {
  // `pair` lives across the whole loop, so each hole of the row is taken at most once.
  size_t pair = 0;
  uint32_t offset = 0;
  uint32_t block = kMoxiBlockSize;
  uint8_t bytes[kMoxiBlockSize];
  while (offset < fileSize) {
    if (StopPoint()) return kMoxiStopped;
    // A hole is skipped when the offset falls inside it. The offset jumps to the hole's high end,
    // the file cursor follows, and each of its (high - low) / 2 words is added as 0x3030. The hole
    // 0x0000 to 0x0080 adds 64 such words.
    if (const MoxiHole* hole = NextMoxiHole(holes, pair, offset)) {
      for (int word = 0; word < (hole->high - hole->low) / 2; ++word) {
        sum = static_cast<uint16_t>(sum + kMoxiHoleWord);
      }
      offset = hole->high;
      file->Seek(offset);
    }
    // Read lowers `block` to the bytes it copied, so a short last read sends and sums only those.
    // The lowered value is also the count asked for on any later read.
    if (const uint32_t rc = file->Read(bytes, block); rc != kMoxiOk) return rc;
    const uint32_t rc =
        poller->WriteBlock(static_cast<uint16_t>(offset), static_cast<uint16_t>(block), bytes);
    if (rc != kMoxiOk) return rc;
    // Bytes 0x34, 0x12 add 0x1234, and the sum wraps at 16 bits.
    if (block % 2 == 0) {
      for (uint32_t i = 0; i < block; i += 2)
        sum = static_cast<uint16_t>(sum + bytes[i] + (bytes[i + 1] << 8));
    }
    offset += block;
  }
  return kMoxiOk;
}

// Versions stay 0 when GetInfo is not reached, and PrintPollerInventory then leaves them out.
void InventoryMoxiFile(const std::string& hexFile) {
  std::unique_ptr<CMoxiFile> file(new (std::nothrow) CMoxiFile(hexFile));
  if (!file) {
    std::fputs("Out Of Memory\n", stdout);
    RECORD_ERROR(kErrOutOfMemory);
  }
  if (NoError()) {
    std::fprintf(stderr, "Loading file %s...\n", file->FileName().c_str());
    if (file->Load() != kMoxiOk) {
      RECORD_ERROR(kErrFileRead);
      std::fputs("\n ERROR:Error reading hex file\n", stdout);
    }
  }
  uint8_t fwVersion = 0;
  uint8_t bootLoaderVersion = 0;
  uint16_t idWord = 0;
  uint32_t size = 0;
  uint8_t idByte = 0;
  if (NoError() && file->GetInfo(fwVersion, bootLoaderVersion, idWord, size, idByte) != kMoxiOk) {
    RECORD_ERROR(static_cast<int>(kMoxiFileNotLoaded));
  }
  PrintPollerInventory("MOXI Poller Inventory in " + file->FileName() + ":\n", fwVersion, bootLoaderVersion);
  // Any failure, including one pending before the call, gets kErrInvalidHexFile (3) on top.
  if (ErrorPending()) RECORD_ERROR(kErrInvalidHexFile);
}

void InventoryMoxiPoller() {
  std::unique_ptr<CMoxiPoller> poller(new (std::nothrow) CMoxiPoller);
  if (!poller) {
    std::fputs("Out Of Memory\n", stdout);
    RECORD_ERROR(kErrOutOfMemory);
  }
  if (NoError() && poller->ReadInfo() != kMoxiOk) {
    RECORD_ERROR(static_cast<int>(kMoxiNoFirmware));
    std::fputs("\n ERROR:Error reading MOXI Firmware from system\n", stdout);
  }
  uint8_t fwVersion = 0;
  uint8_t bootLoaderVersion = 0;
  uint8_t idByte = 0;
  uint16_t idWord = 0;
  uint32_t maxImageSize = 0;
  if (NoError() && poller->GetInfo(fwVersion, bootLoaderVersion, idByte, idWord, maxImageSize) != kMoxiOk) {
    RECORD_ERROR(static_cast<int>(kMoxiPollerNotLoaded));
  }
  PrintPollerInventory("MOXI Poller Inventory:\n", fwVersion, bootLoaderVersion);
  // As in the file inventory, any pending error gets kErrInvalidSystemFlash (25) on top.
  if (ErrorPending()) RECORD_ERROR(kErrInvalidSystemFlash);
}

// The flow loads the file, loads the poller, checks the fit and runs the update, each step only
// while no error is pending.
void UpdateMoxi(const std::string& hexFile, bool noDownRev, bool noPc) {
  std::unique_ptr<CMoxiUpdate> update(new (std::nothrow) CMoxiUpdate);
  if (!update) RECORD_ERROR(kErrOutOfMemory);
  if (NoError()) {
    std::fputs("\nLoading MOXI hex file...", stdout);
    if (update->LoadFile(hexFile) != kMoxiOk) {
      RECORD_ERROR(kErrFileRead);
      std::fputs("\n ERROR:Error reading hex file\n", stdout);
    }
  }
  if (NoError()) {
    std::fputs("\nLoading MOXI from system...", stdout);
    if (update->LoadSystem() != kMoxiOk) {
      RECORD_ERROR(static_cast<int>(kMoxiPollerUnreadable));
      std::fputs("\n ERROR:Error reading MOXI Firmware from system\n", stdout);
    }
  }
  bool ok = false;
  if (NoError()) {
    std::fputs("\nChecking for file compatibility...", stdout);
    if (update->CheckCompatibility(noDownRev, noPc, ok) != kMoxiOk) {
      std::fputs("\nMOXI Firmware File not for this system.", stderr);
      std::fputs("\nThe update can not continue.", stderr);
      RECORD_ERROR(kErrInvalidHexForPlatform);
    }
  }
  // Both a recorded error and a false ok stop the flow before Run, with kErrInvalidHexFile (3) on
  // top.
  if (ErrorPending() || !ok) {
    RECORD_ERROR(kErrInvalidHexFile);
    return;
  }
  std::fputs("\nUpdating MOXI Firmware...", stdout);
  // Run's result is never printed; any nonzero one is recorded as kErrUpdateFailure (5).
  if (update->Run(noPc) != kMoxiOk) {
    RECORD_ERROR(kErrUpdateFailure);
    std::fputs("MOXI Firmware update failed.\n", stdout);
  }
}
