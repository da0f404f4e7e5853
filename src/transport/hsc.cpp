#include "transport/hsc.h"

#include <algorithm>
#include <array>

#include "transport/hwaccess.h"
#include "transport/smbus.h"

uint8_t hscSequence = 0;

namespace {

constexpr size_t kFrameBytes = 64;
constexpr size_t kBlockMax = kFrameBytes - kSmbusFrameHeader;
// [echoed command][completion code], then [echoed sequence][data...].
constexpr size_t kAnswerMinimum = 2;
constexpr size_t kAnswerHeader = 3;

bool Framed(const IpmiRequest& request) { return request.netFn != 0 && request.command != 0; }

// [sequence][data...], or [sequence][NetFn/LUN][command][data...].
size_t BlockLength(const IpmiRequest& request) { return request.dataLength + (Framed(request) ? 3u : 1u); }

// The HSC was interrupted in a request that changes its flash position: the
// range being written has to start again.
bool RestartsRange(uint8_t writeCommand) {
  return writeCommand == kHscSetSegment || writeCommand == kHscWriteData;
}

// The block read of HscReceive; `count` is the size of the block taken.
int ReceiveBlock(IpmiResponse& response, size_t& count) {
  std::array<uint8_t, kSmbusFrameHeader + kSmbusMaxReadBlock> frame{};
  frame[0] = response.readCommand;
  frame[1] = response.slaveAddress;
  count = 0;
  for (int attempt = 0; attempt < kHscTransferAttempts && count < kAnswerMinimum; ++attempt) {
    SmbusBlockRead(frame, count);
  }
  if (count < kAnswerMinimum) {
    count = 0;
    return kHscReadFailure;
  }
  const auto block = std::span(frame).subspan(kSmbusFrameHeader, count);
  response.writeCommand = block[0];
  response.completionCode = block[1];
  response.responseSequence = 0;
  response.dataLength = 0;
  if (response.readCommand == kHscResetCommand || count < kAnswerHeader) return 0;
  response.responseSequence = block[2];
  response.dataLength = static_cast<uint16_t>(count - kAnswerHeader);
  std::copy(block.begin() + kAnswerHeader, block.end(), response.data.begin());
  return 0;
}

// One request sent and polled for: the result, or kHscPassEnded when the
// request has to be sent again (with a fresh sequence number).
int Attempt(IpmiRequest& request, IpmiResponse& response) {
  request.sequence = hscSequence;
  const int sent = HscSend(request);
  DelayMs(kHscAfterSendMs);
  if (sent != 0) return kErrSmbusSend;
  const bool entering = request.writeCommand == kHscEnterFwTransferMode;
  if (entering) DelayMs(kHscEnterWaitMs);
  int polls = request.writeCommand == kHscGetRangeChecksum ? kHscChecksumPolls : kHscPolls;
  for (;;) {
    size_t count = 0;
    if (ReceiveBlock(response, count) != 0) return kHscReadFailure;
    switch (response.completionCode) {
      case kHscResultReady: {
        if (entering) DelayMs(kHscEnterWaitMs);
        // A block without a sequence byte cannot be the answer to this request.
        const bool matches = count >= kAnswerHeader && response.writeCommand == request.writeCommand &&
                             response.responseSequence == request.sequence;
        if (matches) {
          ++hscSequence;
          return 0;
        }
        if (--polls == 0) return kHscMismatch;
        DelayMs(kHscPollPauseMs);
        return kHscPassEnded;
      }
      case kHscNothingPending:
        return kHscPassEnded;
      case kHscBusy: {
        if (--polls != 0) {
          DelayMs(kHscPollPauseMs);
          continue;
        }
        if (HscReset(request.slaveAddress) != 0) return kHscResetFailed;
        if (const int rc = HscSync(request, true); rc != 0) return rc;
        if (RestartsRange(request.writeCommand)) {
          ++hscSequence;
          return kHscWasReset;
        }
        return kHscPassEnded;
      }
      case kHscBeyondFlash:
        return 0;
      default:
        return kHscReadFailure;
    }
  }
}

}  // namespace

int HscSend(const IpmiRequest& request) {
  const size_t block = BlockLength(request);
  if (block > kBlockMax) return kHscSendFailed;
  std::array<uint8_t, kFrameBytes> frame{};
  frame[0] = request.writeCommand;
  frame[1] = request.slaveAddress;
  frame[2] = request.sequence;
  if (Framed(request)) {
    frame[3] = static_cast<uint8_t>((request.netFn << 2) | (request.lun & 0x03));
    frame[4] = request.command;
  }
  std::copy_n(request.data.begin(), request.dataLength,
              frame.begin() + kSmbusFrameHeader + (block - request.dataLength));
  int rc = kHscSendFailed;
  for (int attempt = 0; attempt < kHscTransferAttempts && rc != 0; ++attempt) {
    rc = SmbusBlockWrite(std::span(frame).first(block + kSmbusFrameHeader), block);
  }
  return rc == 0 ? 0 : kHscSendFailed;
}

int HscReceive(IpmiResponse& response) {
  size_t count = 0;
  return ReceiveBlock(response, count);
}

int HscReset(uint8_t address) {
  IpmiResponse response{};
  response.readCommand = kHscResetCommand;
  response.slaveAddress = address;
  int rc = HscReceive(response);
  if (rc == 0 && response.completionCode != 0) rc = kHscResetFailed;
  DelayMs(kHscAfterResetMs);
  return rc;
}

int HscSync(const IpmiRequest& request, bool afterReset) {
  IpmiResponse scratch{};
  scratch.readCommand = kHscFetchCommand;
  scratch.slaveAddress = request.slaveAddress;
  int reads = kHscSyncReads;
  for (;;) {
    if (HscReceive(scratch) != 0) return kHscReadFailure;
    if (scratch.completionCode == kHscNothingPending) return 0;
    if (afterReset) return kHscResetFailed;
    if (--reads == 0) {
      reads = kHscSyncReads;
      if (HscReset(request.slaveAddress) != 0) return kHscResetFailed;
      afterReset = true;
      continue;
    }
    DelayMs(kHscPollPauseMs);
  }
}

int HscPass(IpmiRequest& request, IpmiResponse& response, bool& syncPending) {
  // Refused before the bus is touched, the synchronisation included.
  if (BlockLength(request) > kBlockMax) return kErrSmbusSend;
  if (syncPending) {
    syncPending = false;
    if (const int rc = HscSync(request, false); rc != 0) return rc;
  }
  for (int attempt = 0; attempt < kHscRequestAttempts; ++attempt) {
    if (const int rc = Attempt(request, response); rc != kHscPassEnded) return rc;
  }
  return kHscPassEnded;
}

void ResetHscState() { hscSequence = 0; }
