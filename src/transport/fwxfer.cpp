/*
 * Drives a controller's firmware transfer protocol: entering and leaving transfer mode, selecting
 * flash segments, writing, reading and checksumming ranges, reading revisions, and the BMC's OEM
 * front-panel lock, platform check and configuration restore. Prepare builds each request either
 * as a BMC-form message (NetFn firmware) or, in hscMode, as a direct HSC write command with a
 * fetch command for the answer, and every message goes through the CIpmi singleton. Failures are
 * recorded in the CErrorList singleton; several methods note its depth first and truncate back to
 * it to forgive errors they expect. The last selected segment is cached with its address and the
 * HSC reset count, so repeated transfers in one segment skip the selection, and every step that
 * restarts the controller forgets it.
 */
#include "transport/fwxfer.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>

#include "core/errors.h"
#include "core/stop.h"
#include "transport/hsc.h"
#include "transport/hwaccess.h"
#include "transport/settings.h"
#include "transport/shared_state.h"

namespace {

// BMC-form command numbers (NetFn 08h).
constexpr uint8_t kCmdEnter = 0x00;
constexpr uint8_t kCmdWriteData = 0x01;
constexpr uint8_t kCmdReadData = 0x02;
constexpr uint8_t kCmdRangeChecksum = 0x03;
constexpr uint8_t kCmdExit = 0x04;
constexpr uint8_t kCmdSetSegment = 0x05;

// OEM commands (NetFn 30h).
constexpr uint8_t kCmdRestoreNvConfig = 0x02;
constexpr uint8_t kCmdCheckPlatform = 0x0F;
constexpr uint8_t kCmdFrontPanelLock = 0x1E;
constexpr uint8_t kFrontPanelLocked = 0xF0;
constexpr uint8_t kFrontPanelUnlocked = 0x00;
constexpr uint8_t kRestoreStart = 0xAA;
constexpr uint8_t kRestoreStatus = 0x00;
constexpr uint8_t kRestoreDone = 1;

constexpr uint8_t kExtendedExitFlag = 0x01;
constexpr uint8_t kCompletionInvalidCommand = 0xC1;
constexpr uint8_t kTransferModeBit = 0x80;
constexpr uint8_t kMajorMask = 0x7F;
constexpr uint8_t kSmbusDeviceIdWrite = 0x02;
constexpr uint8_t kSmbusDeviceIdRead = 0x03;

// Get Device ID data: firmware revision bytes, and the four auxiliary
// revision bytes (Boot Block, then PIA) that not every BMC sends.
constexpr size_t kRevisionMajor = 2;
constexpr size_t kRevisionMinor = 3;
constexpr size_t kAuxBootMajor = 11;
constexpr size_t kAuxBootMinor = 12;
constexpr size_t kAuxPiaMajor = 13;
constexpr size_t kAuxPiaMinor = 14;
constexpr uint16_t kWithAuxRevision = 15;

// ReadData and GetRangeChecksum answers start with two bytes before the data.
constexpr uint16_t kReadAnswerHeader = 2;
constexpr uint16_t kChecksumAnswerLength = 4;
// The announced wait of the extended exit.
constexpr size_t kExitWaitByte = 1;

// The single CFwXfer lives in this function-local static: Instance creates it on first use,
// Release destroys it, and the next Instance call builds a fresh one with an empty segment cache.
std::unique_ptr<CFwXfer>& Holder() {
  static std::unique_ptr<CFwXfer> object;
  return object;
}

bool NoError() { return !ErrorPending(); }

// Post-verify programming: a write and its segment selection go out without
// waiting for the controller's answer; the verification phase reads back
// what it took. Everything else is answered as always.
class Unanswered {
 public:
  // While on, CIpmi is told not to wait for answers; the destructor turns that off again on every
  // return path of the enclosing method, early returns included.
  explicit Unanswered(bool on) : on_(on) {
    if (on_) CIpmi::Instance().SetNoResponse(1);
  }
  ~Unanswered() {
    if (on_) CIpmi::Instance().SetNoResponse(0);
  }
  Unanswered(const Unanswered&) = delete;
  Unanswered& operator=(const Unanswered&) = delete;

 private:
  bool on_;
};

// Every exchange uses kIpmiRetries; 0 means an answer was taken, anything else (kErrHscReset among
// them) is a failure the caller sorts out.
int Exchange(IpmiRequest& request, IpmiResponse& response) {
  return CIpmi::Instance().SendMessage(request, response, kIpmiRetries);
}

// Drops every error recorded after the given depth and keeps older ones: callers take Depth()
// before a step whose own errors they may decide to ignore.
void Forgive(int depth) { CErrorList::Instance().TruncateTo(depth); }
int Depth() { return CErrorList::Instance().Depth(); }

// Copies the bytes to the start of request.data and sets dataLength to their count, e.g. two bytes
// for a segment number.
void SetData(IpmiRequest& request, std::initializer_list<uint8_t> bytes) {
  std::copy(bytes.begin(), bytes.end(), request.data.begin());
  request.dataLength = static_cast<uint16_t>(bytes.size());
}

// Get Device ID in the BMC form; over SMBus it carries the mini BMC commands.
void DeviceIdRequest(uint8_t address, bool smbusFields, IpmiRequest& request, IpmiResponse& response) {
  // The SMBus command pair is set only when asked for; without it the request is a plain Get
  // Device ID.
  request.slaveAddress = address;
  request.netFn = kNetFnApp;
  request.command = kCmdGetDeviceId;
  response.slaveAddress = address;
  if (smbusFields) {
    request.writeCommand = kSmbusDeviceIdWrite;
    request.readCommand = kSmbusDeviceIdRead;
    response.readCommand = kSmbusDeviceIdRead;
  }
}

// An OEM request to the given address with no data yet; callers add their bytes with SetData.
IpmiRequest OemRequest(uint8_t address, uint8_t command) {
  IpmiRequest request{};
  request.slaveAddress = address;
  request.netFn = kNetFnOem;
  request.command = command;
  return request;
}

// One OEM exchange that must answer completion code 0 and one data byte.
bool OemAnswered(IpmiRequest& request, IpmiResponse& response) {
  // The response is cleared first so a stale completion code or length cannot pass the check.
  response = {};
  return Exchange(request, response) == 0 && response.completionCode == 0 && response.dataLength == 1;
}

}  // namespace

CFwXfer& CFwXfer::Instance() {
  auto& object = Holder();
  if (!object) object = std::make_unique<CFwXfer>();
  return *object;
}

void CFwXfer::Release() { Holder().reset(); }

// Clears the cache that lets SetSegment skip a repeated selection.
void CFwXfer::ForgetSegment() {
  lastSegment = kNoSegment;
  lastSegmentAddress = kNoAddress;
}

// Request and response are reset first. In hscMode the HSC command goes out as the SMBus write
// command and the answer is fetched from the same address with kHscFetchCommand, and bmcCommand is
// unused; otherwise bmcCommand is sent in NetFn firmware and hscCommand is unused.
void CFwXfer::Prepare(uint8_t address, uint8_t bmcCommand, uint8_t hscCommand, IpmiRequest& request,
                      IpmiResponse& response) const {
  request = {};
  response = {};
  request.slaveAddress = address;
  if (hscMode) {
    request.writeCommand = hscCommand;
    response.readCommand = kHscFetchCommand;
    response.slaveAddress = address;
  } else {
    request.netFn = kNetFnFirmware;
    request.command = bmcCommand;
  }
}

void CFwXfer::EnterFwTransferMode(uint8_t address) {
  std::fprintf(stderr, "Please wait while entering firmware transfer mode of controller at %02x.\n", address);
  // The controller restarts into its boot code: whatever segment it had selected is gone.
  ForgetSegment();
  if (GetMode(address) == kModeTransfer) return;
  // Any error already pending, such as a failed mode query just above, stops the entry before the
  // key is sent.
  if (ErrorPending()) {
    RECORD_ERROR(kErrEnterTransferMode);
    return;
  }
  IpmiRequest request;
  IpmiResponse response;
  Prepare(address, kCmdEnter, kHscEnterFwTransferMode, request, response);
  // The transfer key from Settings is the whole request data; its size becomes dataLength.
  const auto& key = Settings().transferKey;
  std::copy(key.begin(), key.end(), request.data.begin());
  request.dataLength = static_cast<uint16_t>(key.size());
  // Over the HSC the answer is fetched and checked; over KCS only the send is checked, and the
  // answer is read after kEnterSettleMs.
  if (hscMode) {
    if (Exchange(request, response) != 0) RECORD_ERROR(kErrEnterTransferMode);
  } else {
    CIpmi& ipmi = CIpmi::Instance();
    if (ipmi.KcsSend(request) != IpmiResult::kOk) RECORD_ERROR(kErrEnterTransferMode);
    DelayMs(kEnterSettleMs);
    // The controller's answer is read to empty the interface; the mode checks decide.
    ipmi.KcsReceive(address, response, request);
  }
  // The mode is checked up to kEnterModeChecks times with kEnterRecheckMs between checks; e.g.
  // with 3 checks there are two pauses and two retry notices before the error is recorded.
  for (int check = 1;; ++check) {
    if (GetMode(address) == kModeTransfer) return;
    if (check == kEnterModeChecks) break;
    DelayMs(kEnterRecheckMs);
    std::printf("Retrying once more\n");
  }
  RECORD_ERROR(kErrEnterTransferMode);
}

void CFwXfer::ExitFwTransferMode(uint8_t address, bool extended) {
  std::fprintf(stderr, "Please wait while exiting firmware transfer mode of controller at %02x.\n", address);
  ForgetSegment();
  // Only the errors the exit records itself are forgotten between its requests.
  const int depth = Depth();
  // Without a BMC (direct HSC) there is no front panel to lock and nobody to
  // announce the wait: the plain exit is the only one.
  if (extended && !hscMode) {
    // The panel stays locked from before the extended exit request until the announced wait is
    // over.
    LockFrontPanel(true);
    IpmiRequest request{};
    IpmiResponse response{};
    request.slaveAddress = address;
    request.netFn = kNetFnFirmware;
    request.command = kCmdExit;
    SetData(request, {kExtendedExitFlag});
    CIpmi& ipmi = CIpmi::Instance();
    if (ipmi.KcsSend(request) != IpmiResult::kOk) RECORD_ERROR(kErrExitTransferMode);
    if (ipmi.KcsReceive(address, response, request) != IpmiResult::kOk) RECORD_ERROR(kErrExitTransferMode);
    // Byte 1 of the exit answer is the wait in seconds, and zero falls back to
    // kExtendedExitDefaultS; e.g. an announced 90 waits 90000 ms.
    const uint8_t announced = response.DataAt(kExitWaitByte);
    const uint32_t waitS = announced != 0 ? announced : kExtendedExitDefaultS;
    std::fprintf(stderr, "This will take %d seconds to exit successfully.\n", static_cast<int>(waitS));
    DelayMs(waitS * 1000);
    LockFrontPanel(false);
    // A Get Device ID answered after the wait ends the exit; otherwise the error is recorded and
    // the plain exit follows.
    if (ipmi.GetDeviceId(address) == 0) return;
    RECORD_ERROR(kErrExitTransferMode);
  }
  PlainExit(address, depth);
}

void CFwXfer::PlainExit(uint8_t address, int depth) {
  // A controller already in normal mode needs no exit request.
  if (GetMode(address) == kModeNormal) return;
  IpmiRequest request;
  IpmiResponse response;
  Prepare(address, kCmdExit, kHscExitFwTransferMode, request, response);
  if (hscMode) {
    if (Exchange(request, response) != 0) RECORD_ERROR(kErrExitTransferMode);
  } else {
    CIpmi& ipmi = CIpmi::Instance();
    // Over KCS the exit request is sent kExitRequests times, each after kExitRequestPauseMs;
    // errors since depth are forgiven before each round, so of the exit's own send and receive
    // errors only the last round's remain.
    for (int repeat = 0; repeat < kExitRequests; ++repeat) {
      DelayMs(kExitRequestPauseMs);
      Forgive(depth);
      if (ipmi.KcsSend(request) != IpmiResult::kOk) RECORD_ERROR(kErrExitTransferMode);
      response = {};
      if (ipmi.KcsReceive(address, response, request) != IpmiResult::kOk) RECORD_ERROR(kErrExitTransferMode);
    }
  }
  // After the settle delay the BMC and other controllers get their own restart waits before the
  // mode is read back; one not back in normal mode is an exit error.
  DelayMs(kExitSettleMs);
  DelayMs(address == kBmcAddress ? kExitBmcRestartMs : kExitControllerRestartMs);
  if (GetMode(address) != kModeNormal) RECORD_ERROR(kErrExitTransferMode);
}

// Returns kModeTransfer, kModeNormal, kModeUnknown, or a nonzero completion code the controller
// answered.
int CFwXfer::GetMode(uint8_t address) {
  IpmiRequest request{};
  IpmiResponse response{};
  if (hscMode) {
    Prepare(address, 0, kHscGetDeviceId, request, response);
  } else {
    DeviceIdRequest(address, true, request, response);
  }
  // The prepared response is restored before each retry, so the address and read command set up
  // front survive a failed exchange.
  const IpmiResponse prepared = response;
  int rc = Exchange(request, response);
  if (rc != 0) {
    std::printf("Waiting for response from device at %x...\n", address);
    // Up to kGetModeRepeats more tries, 1 ms apart, ending at the first success.
    for (int repeat = 0; repeat < kGetModeRepeats && rc != 0; ++repeat) {
      DelayMs(1);
      response = prepared;
      rc = Exchange(request, response);
    }
    if (rc != 0) {
      RECORD_ERROR(kErrGetMode);
      return kModeUnknown;
    }
  }
  // Over SMBus the BMC cannot say; it is taken to run its operational code.
  if (activeInterface != InterfaceKcs && !hscMode) return kModeNormal;
  // Transfer mode is the top bit of the firmware major revision byte; e.g. 0x81 reads as transfer
  // mode, 0x01 as normal.
  if (response.completionCode == 0 && response.dataLength > kRevisionMajor) {
    return (response.data[kRevisionMajor] & kTransferModeBit) != 0 ? kModeTransfer : kModeNormal;
  }
  RECORD_ERROR(kErrGetMode);
  // A zero completion code with too short an answer gives kModeUnknown; a nonzero code is passed
  // back, and callers comparing with kModeTransfer or kModeNormal see neither mode.
  return response.completionCode == 0 ? kModeUnknown : response.completionCode;
}

// Returns {completion code, false} for an answered selection, {kErrHscReset, true} when the HSC
// reset, {kXferFailed, false} when the exchange failed, and {} when the cache shows the segment
// already selected since the last reset.
XferResult CFwXfer::SetSegment(uint8_t address, uint16_t segment) {
  // A reset of the HSC since the selection, in whatever request, has cleared it.
  if (segment == lastSegment && address == lastSegmentAddress && hscResets == lastSegmentResets) return {};
  IpmiRequest request;
  IpmiResponse response;
  Prepare(address, kCmdSetSegment, kHscSetSegment, request, response);
  // The segment goes out low byte first; e.g. segment 0x0102 sends 02 then 01.
  SetData(request, {static_cast<uint8_t>(segment & 0xFF), static_cast<uint8_t>(segment >> 8)});
  // The cache follows the controller: it is kept only for a selection that
  // took, or for a refused segment 0 that means the controller has no segment
  // register (its flash is then addressed by offset alone, in segment 0).
  ForgetSegment();
  const int rc = Exchange(request, response);
  // A reset is returned unrecorded so the caller can select again; the cache was already cleared
  // above.
  if (rc == kErrHscReset) return {kErrHscReset, true};
  if (rc != 0) {
    RECORD_ERROR(kErrSetSegment);
    return {kXferFailed, false};
  }
  const uint8_t code = response.completionCode;
  // An answer made up for a request sent without waiting says nothing of the register.
  if (code == 0 && !CIpmi::Instance().NoResponse()) selectionTaken[address] = true;
  // A refused segment 0 is still cached when MayLackSegmentRegister allows it, so later transfers
  // in segment 0 do not repeat the refused request.
  if (code == 0 || (segment == 0 && MayLackSegmentRegister(address))) {
    lastSegment = segment;
    lastSegmentAddress = address;
    lastSegmentResets = hscResets;
  }
  // A refused segment 0 records kErrSetSegment2, which ForgiveMissingRegister may drop later; a
  // refused segment other than 0 records kErrSetSegmentFailure.
  if (code != 0) RECORD_ERROR(segment == 0 ? kErrSetSegment2 : kErrSetSegmentFailure);
  return {code, false};
}

// Drops the errors recorded since depth only when the controller may lack a segment register and
// the error list reports kErrSetSegment2.
void CFwXfer::ForgiveMissingRegister(uint8_t address, int depth) {
  if (MayLackSegmentRegister(address) && CErrorList::Instance().HasError() == kErrSetSegment2) Forgive(depth);
}

XferResult CFwXfer::WriteData(uint8_t address, uint16_t segment, uint16_t offset, size_t count,
                              const uint8_t* bytes) {
  // A block longer than kMaxWriteBytes is refused before anything is sent, with no error recorded.
  if (count > kMaxWriteBytes) return {kXferFailed, false};
  // The direct HSC protocol has no unanswered form: its answers are polled for.
  const Unanswered unanswered(postVerify && !hscMode);
  // The depth is taken before the selection so that only its own refusal can be forgiven.
  const int depth = Depth();
  const XferResult selected = SetSegment(address, segment);
  // An HSC reset during the selection is handed back so the caller can repeat the whole write.
  if (selected.hscReset) return selected;
  ForgiveMissingRegister(address, depth);
  // Any other pending error, including one from before this call, stops the write.
  if (ErrorPending()) return {kXferFailed, false};
  IpmiRequest request;
  IpmiResponse response;
  Prepare(address, kCmdWriteData, kHscWriteData, request, response);
  // The data is the offset, low byte first, then the bytes; e.g. 16 bytes at offset 0x1234 make 18
  // data bytes starting 34 12.
  request.data[0] = static_cast<uint8_t>(offset & 0xFF);
  request.data[1] = static_cast<uint8_t>(offset >> 8);
  std::copy_n(bytes, count, request.data.begin() + 2);
  request.dataLength = static_cast<uint16_t>(count + 2);
  const int rc = Exchange(request, response);
  if (rc == kErrHscReset) {
    // The reset cleared the HSC's segment, so the cache must not claim it.
    ForgetSegment();
    return {kErrHscReset, true};
  }
  if (rc != 0) {
    RECORD_ERROR(kErrWriteError);
    return {kXferFailed, false};
  }
  // A nonzero completion code is both recorded and returned, so the caller can tell which code it
  // was.
  if (response.completionCode != 0) RECORD_ERROR(kErrWriteError);
  return {response.completionCode, false};
}

// After an HSC reset the selection is made once more; a second reset in a row is recorded as
// `failure`. True only when no error at all is pending afterwards, including errors from before
// the call.
bool CFwXfer::SelectAnswered(uint8_t address, uint16_t segment, int failure) {
  const int depth = Depth();
  XferResult selected = SetSegment(address, segment);
  // A reset HSC has lost its segment; reading on would read segment 0.
  if (selected.hscReset) selected = SetSegment(address, segment);
  if (selected.hscReset) RECORD_ERROR(failure);
  ForgiveMissingRegister(address, depth);
  return NoError();
}

bool CFwXfer::ReachesSegment(uint8_t address, uint16_t segment) {
  return SelectAnswered(address, segment, kErrSetSegmentFailure);
}

// Selects the segment and runs exchange, up to kSelectionRounds times; a round counts only if
// hscResets did not change during the exchange, since a reset means the HSC lost its segment. rc
// is the exchange's own result, for the caller to check.
bool CFwXfer::ExchangeAt(uint8_t address, uint16_t segment, int failure, const std::function<int()>& exchange,
                         int& rc) {
  for (int round = 0; round < kSelectionRounds; ++round) {
    if (!SelectAnswered(address, segment, failure)) return false;
    const uint32_t resets = hscResets;
    rc = exchange();
    if (hscResets == resets) return true;
  }
  RECORD_ERROR(failure);
  return false;
}

int CFwXfer::ReadData(uint8_t address, uint16_t segment, uint16_t offset, uint8_t count, uint8_t* buffer,
                      size_t& received) {
  IpmiRequest request;
  IpmiResponse response;
  Prepare(address, kCmdReadData, kHscReadData, request, response);
  SetData(request, {static_cast<uint8_t>(offset & 0xFF), static_cast<uint8_t>(offset >> 8), count});
  const IpmiResponse prepared = response;
  // Each attempt restores the prepared response; up to kReadDataAttempts attempts,
  // kReadDataRetryMs apart, and ExchangeAt may run this whole loop again after reselecting.
  const auto read = [&] {
    int rc = -1;
    for (int attempt = 0; attempt < kReadDataAttempts && rc != 0; ++attempt) {
      if (attempt > 0) DelayMs(kReadDataRetryMs);
      response = prepared;
      rc = Exchange(request, response);
    }
    return rc;
  };
  int rc = -1;
  if (!ExchangeAt(address, segment, kErrReadError, read, rc)) return kXferFailed;
  if (rc != 0) {
    RECORD_ERROR(kErrReadError);
    return kXferFailed;
  }
  // An offset beyond the flash gets its own error, kErrReadError2; like every completion code, it
  // is returned.
  if (response.completionCode == kHscBeyondFlash) {
    RECORD_ERROR(kErrReadError2);
    return response.completionCode;
  }
  if (response.completionCode != 0) {
    RECORD_ERROR(kErrReadError);
    return response.completionCode;
  }
  // An answer of no more than the two header bytes carries no data and is recorded as a read
  // error.
  if (response.dataLength <= kReadAnswerHeader) {
    RECORD_ERROR(kErrReadError);
    return 0;
  }
  // received counts the answered data bytes and may exceed count, but at most count bytes are
  // copied; e.g. count 16 with dataLength 14 gives received 12 and copies 12.
  received = response.dataLength - kReadAnswerHeader;
  std::copy_n(response.data.begin() + kReadAnswerHeader, std::min<size_t>(count, received), buffer);
  // A short answer is no error here: `received` tells the caller, the verify
  // takes the first byte that did not arrive as a mismatch, and the flash
  // reader's buffer holds erased bytes there.
  return 0;
}

int CFwXfer::GetRangeChecksum(uint8_t address, uint16_t segment, uint16_t start, uint16_t end,
                              uint32_t& checksum) {
  IpmiRequest request;
  IpmiResponse response;
  Prepare(address, kCmdRangeChecksum, kHscGetRangeChecksum, request, response);
  // The data is start then end, each low byte first.
  SetData(request, {static_cast<uint8_t>(start & 0xFF), static_cast<uint8_t>(start >> 8),
                    static_cast<uint8_t>(end & 0xFF), static_cast<uint8_t>(end >> 8)});
  const IpmiResponse prepared = response;
  const auto sum = [&] {
    response = prepared;
    return Exchange(request, response);
  };
  int rc = -1;
  if (!ExchangeAt(address, segment, kErrRangeChecksum, sum, rc)) return kXferFailed;
  if (rc != 0) {
    RECORD_ERROR(kErrRangeChecksum);
    return kXferFailed;
  }
  // A checksum the answer did not carry is no checksum.
  if (response.completionCode == 0 && response.dataLength >= kChecksumAnswerLength) {
    // Bytes 2 and 3 are the checksum, high byte first, and replace only the low 16 bits of
    // checksum; e.g. AB CD with checksum 0x00010000 gives 0x0001ABCD.
    const uint32_t value = static_cast<uint32_t>(response.data[2]) << 8 | response.data[3];
    checksum = (checksum & 0xFFFF0000u) | value;
  } else {
    RECORD_ERROR(kErrRangeChecksum);
  }
  return response.completionCode;
}

void CFwXfer::GetVersion(uint8_t address, uint8_t& major, uint8_t& minor) {
  IpmiRequest request{};
  IpmiResponse response{};
  if (hscMode) {
    Prepare(address, 0, kHscGetDeviceId, request, response);
  } else {
    // The SMBus command pair is used only when the active interface is SMBus.
    DeviceIdRequest(address, activeInterface == InterfaceSmbus, request, response);
  }
  if (Exchange(request, response) != 0) {
    RECORD_ERROR(kErrGetVersion);
    major = 0;
    minor = 0;
    return;
  }
  // The major revision drops the transfer-mode bit; on a bad answer the error is recorded and
  // major and minor keep what the caller passed.
  if (response.completionCode == 0 && response.dataLength > kRevisionMinor) {
    major = response.data[kRevisionMajor] & kMajorMask;
    minor = response.data[kRevisionMinor];
  } else {
    RECORD_ERROR(kErrGetVersion);
  }
}

// A failed exchange clears versions and a bad answer leaves them as passed. Otherwise the running
// revision fills boot in transfer mode and op in normal mode, and boot and PIA are taken from the
// auxiliary bytes only when the answer has at least kWithAuxRevision data bytes.
void CFwXfer::GetBmcVersions(uint8_t address, BmcVersions& versions) {
  IpmiRequest request{};
  IpmiResponse response{};
  DeviceIdRequest(address, false, request, response);
  if (Exchange(request, response) != 0) {
    RECORD_ERROR(kErrGetVersion);
    versions = {};
    return;
  }
  if (response.completionCode != 0 || response.dataLength <= kRevisionMinor) {
    RECORD_ERROR(kErrGetVersion);
    return;
  }
  const AreaVersion running{static_cast<uint8_t>(response.data[kRevisionMajor] & kMajorMask),
                            response.data[kRevisionMinor], true};
  // While the boot code runs, the revision is the Boot Block's.
  if ((response.data[kRevisionMajor] & kTransferModeBit) != 0) {
    versions.boot = running;
    return;
  }
  versions.op = running;
  if (response.dataLength >= kWithAuxRevision) {
    versions.boot = {response.data[kAuxBootMajor], response.data[kAuxBootMinor], true};
    versions.pia = {response.data[kAuxPiaMajor], response.data[kAuxPiaMinor], true};
  }
}

int CFwXfer::LockFrontPanel(bool lock) {
  std::fputs(
      lock ? "Locking the front panel for the SAS HSC firmware update.\n" : "Unlocking the front panel.\n",
      stderr);
  IpmiRequest request = OemRequest(kBmcAddress, kCmdFrontPanelLock);
  SetData(request, {lock ? kFrontPanelLocked : kFrontPanelUnlocked});
  int code = kXferFailed;
  // Up to kLockRepeats + 1 attempts, the first zero completion code ending them; an exchange
  // without an answer counts as kXferFailed.
  for (int attempt = 0; attempt <= kLockRepeats; ++attempt) {
    if (attempt > 1) DelayMs(kLockRepeatPauseMs);
    IpmiResponse response{};
    code = Exchange(request, response) == 0 ? response.completionCode : kXferFailed;
    if (code == 0) return 0;
  }
  RECORD_ERROR(kErrFrontPanelLock);
  // Returns the last attempt's completion code, or kXferFailed when it got no answer.
  return code;
}

// restore becomes 1 only when the BMC answers a single data byte of 1, and 0 for another value or
// a BMC without the command; it is left as passed when any error is pending, earlier ones
// included.
void CFwXfer::CheckPlatform(uint8_t address, uint8_t& restore) {
  const int depth = Depth();
  IpmiRequest request = OemRequest(address, kCmdCheckPlatform);
  SetData(request, {0x01, 0x00});
  IpmiResponse response{};
  uint8_t answer = 0;
  if (Exchange(request, response) != 0) {
    RECORD_ERROR(kErrPlatformCheckUnavailable);
  } else if (response.completionCode == kCompletionInvalidCommand) {
    // A BMC without the check: nothing to restore.
    Forgive(depth);
  } else if (response.completionCode != 0 || response.dataLength != 1) {
    RECORD_ERROR(kErrPlatformCheckUnavailable);
  } else {
    answer = response.data[0];
  }
  if (NoError()) restore = answer == 1 ? 1 : 0;
}

void CFwXfer::RestoreNvConfig(uint8_t address) {
  std::fputs("Please wait while restoring non volatile configuration.\n", stderr);
  // The data is the confirmation bytes from Settings followed by one subcommand byte:
  // kRestoreStart first, then kRestoreStatus for each poll.
  IpmiRequest request = OemRequest(address, kCmdRestoreNvConfig);
  const auto& confirmation = Settings().confirmation;
  std::copy(confirmation.begin(), confirmation.end(), request.data.begin());
  request.data[confirmation.size()] = kRestoreStart;
  request.dataLength = static_cast<uint16_t>(confirmation.size() + 1);
  IpmiResponse response{};
  if (!OemAnswered(request, response)) RECORD_ERROR(kErrRestoreNvConfig);
  if (NoError()) {
    request.data[confirmation.size()] = kRestoreStatus;
    int left = kRestoreStatusLimit;
    // Polls every kRestorePollMs until the first data byte is kRestoreDone, an error is recorded,
    // a stop is requested, or kRestoreStatusLimit - 1 polls were made; only running out of polls
    // records the timeout.
    while (response.DataAt(0) != kRestoreDone && NoError()) {
      // The controller restores on its own; only the waiting for it ends here.
      if (--left == 0 || StopPoint()) break;
      DelayMs(kRestorePollMs);
      if (!OemAnswered(request, response)) RECORD_ERROR(kErrRestoreNvConfig);
    }
    if (left == 0) RECORD_ERROR(kErrRestoreNvConfig);
  }
  // After a restore with no error pending the controller is taken into transfer mode and back out
  // with the plain exit.
  if (NoError()) {
    EnterFwTransferMode(address);
    std::fputs("\nNon-volatile settings are restored successfully \n", stderr);
    ExitFwTransferMode(address, false);
  }
}
