/*
 * Carries one direct-HSC request. HscPass may synchronise first, then makes up to two attempts;
 * each sends the block with HscSend and polls the fetch command through ReceiveBlock until an
 * answer echoes the request's command and sequence. A busy HSC is polled up to 500 times (3000 for
 * a range checksum), 10 ms apart, and is then reset and synchronised. That reset ends SetSegment
 * and WriteData with kReset, while any other request is sent again. hscSequence and hscResets are
 * shared by every call and are zeroed only by ResetHscState.
 */
#include "transport/hsc.h"

#include <algorithm>
#include <array>

#include "transport/hwaccess.h"
#include "transport/smbus.h"

// Advances only on a matching answer or on a reset that ends SetSegment or WriteData. A resend
// after a mismatch or a nothing-pending answer reuses the same number, and the count wraps after
// 255.
uint8_t hscSequence = 0;
// Counted in HscReset before the reset read, so a reset whose read fails still counts.
uint32_t hscResets = 0;

namespace {

constexpr size_t kFrameBytes = 64;
// Room for the request block once the SMBus command and slave address ahead of it are taken from
// the 64-byte frame.
constexpr size_t kBlockMax = kFrameBytes - kSmbusFrameHeader;
// [echoed command][completion code], then [echoed sequence][data...].
constexpr size_t kAnswerMinimum = 2;
constexpr size_t kAnswerHeader = 3;

// Only with both NetFn and command non-zero does the request carry the IPMI header bytes; with
// either at zero the data follows the sequence directly.
bool Framed(const IpmiRequest& request) { return request.netFn != 0 && request.command != 0; }

// [sequence][data...], or [sequence][NetFn/LUN][command][data...].
size_t BlockLength(const IpmiRequest& request) { return request.dataLength + (Framed(request) ? 3u : 1u); }

// The HSC was interrupted in a request that changes its flash position: the
// range being written has to start again.
bool RestartsRange(uint8_t writeCommand) {
  return writeCommand == kHscSetSegment || writeCommand == kHscWriteData;
}

// The block read of HscReceive; `count` is the size of the block taken.
HscResult ReceiveBlock(IpmiResponse& response, size_t& count) {
  // The first two bytes give SmbusBlockRead its read command and slave address; the block lands
  // after them.
  std::array<uint8_t, kSmbusFrameHeader + kSmbusMaxReadBlock> frame{};
  frame[0] = response.readCommand;
  frame[1] = response.slaveAddress;
  count = 0;
  // Repeats while the block is shorter than the command/completion pair, so an empty or one-byte
  // read counts as a failed attempt; the result SmbusBlockRead returns is not looked at.
  for (int attempt = 0; attempt < kHscTransferAttempts && count < kAnswerMinimum; ++attempt) {
    SmbusBlockRead(frame, count);
  }
  if (count < kAnswerMinimum) {
    count = 0;
    return HscResult::kReadFailed;
  }
  const auto block = std::span(frame).subspan(kSmbusFrameHeader, count);
  response.writeCommand = block[0];
  response.completionCode = block[1];
  response.responseSequence = 0;
  response.dataLength = 0;
  // A reset answer or a two-byte block carries no sequence byte. responseSequence and dataLength
  // stay cleared, and Attempt's count check keeps such a block from matching.
  if (response.readCommand == kHscResetCommand || count < kAnswerHeader) return HscResult::kOk;
  response.responseSequence = block[2];
  response.dataLength = static_cast<uint16_t>(count - kAnswerHeader);
  std::copy(block.begin() + kAnswerHeader, block.end(), response.data.begin());
  return HscResult::kOk;
}

// One request sent and polled for: the result, or nothing when the request
// has to be sent again (with a fresh sequence number).
std::optional<HscResult> Attempt(IpmiRequest& request, IpmiResponse& response) {
  request.sequence = hscSequence;
  const HscResult sent = HscSend(request);
  // The pause follows every send, a failed one included.
  DelayMs(kHscAfterSendMs);
  if (sent != HscResult::kOk) return sent;
  const bool entering = request.writeCommand == kHscEnterFwTransferMode;
  // Entering transfer mode waits 5 s before the first poll and another 5 s once the ready answer
  // arrives.
  if (entering) DelayMs(kHscEnterWaitMs);
  // The counter belongs to this attempt and is shared by busy answers and mismatched ready
  // answers. With 499 busy answers and then one mismatch the attempt ends in kMismatch; a mismatch
  // after fewer busy answers leads to a resend.
  int polls = request.writeCommand == kHscGetRangeChecksum ? kHscChecksumPolls : kHscPolls;
  for (;;) {
    size_t count = 0;
    if (ReceiveBlock(response, count) != HscResult::kOk) return HscResult::kReadFailed;
    switch (response.completionCode) {
      case kHscResultReady: {
        if (entering) DelayMs(kHscEnterWaitMs);
        // A block without a sequence byte cannot be the answer to this request.
        const bool matches = count >= kAnswerHeader && response.writeCommand == request.writeCommand &&
                             response.responseSequence == request.sequence;
        if (matches) {
          ++hscSequence;
          return HscResult::kOk;
        }
        if (--polls == 0) return HscResult::kMismatch;
        DelayMs(kHscPollPauseMs);
        return std::nullopt;
      }
      case kHscNothingPending:
        return std::nullopt;
      case kHscBusy: {
        if (--polls != 0) {
          DelayMs(kHscPollPauseMs);
          continue;
        }
        // The polls ran out while the HSC was busy: it is reset, and the synchronisation after the
        // reset must see 0x7E on its first read.
        if (HscReset(request.slaveAddress) != HscResult::kOk) return HscResult::kResetFailed;
        if (const HscResult rc = HscSync(request, true); rc != HscResult::kOk) return rc;
        // The reset clears the HSC's segment, so an interrupted SetSegment or WriteData goes back
        // to the caller with the sequence advanced; any other request is sent again.
        if (RestartsRange(request.writeCommand)) {
          ++hscSequence;
          return HscResult::kReset;
        }
        return std::nullopt;
      }
      // 0xC9 ends the exchange as kOk without advancing the sequence; the caller finds 0xC9 in
      // completionCode.
      case kHscBeyondFlash:
        return HscResult::kOk;
      default:
        return HscResult::kReadFailed;
    }
  }
}

}  // namespace

HscResult HscSend(const IpmiRequest& request) {
  const size_t block = BlockLength(request);
  // Checked before the frame is built, so an over-long request touches no port.
  if (block > kBlockMax) return HscResult::kSendFailed;
  std::array<uint8_t, kFrameBytes> frame{};
  frame[0] = request.writeCommand;
  frame[1] = request.slaveAddress;
  frame[2] = request.sequence;
  if (Framed(request)) {
    frame[3] = static_cast<uint8_t>((request.netFn << 2) | (request.lun & 0x03));
    frame[4] = request.command;
  }
  // The data goes after the sequence, and after the NetFn/LUN and command bytes when the request
  // is framed: block minus dataLength is 1 or 3.
  std::copy_n(request.data.begin(), request.dataLength,
              frame.begin() + kSmbusFrameHeader + (block - request.dataLength));
  SmbusResult rc = SmbusResult::kFailed;
  // Stops at the first block write that is taken.
  for (int attempt = 0; attempt < kHscTransferAttempts && rc != SmbusResult::kOk; ++attempt) {
    rc = SmbusBlockWrite(std::span(frame).first(block + kSmbusFrameHeader), block);
  }
  return rc == SmbusResult::kOk ? HscResult::kOk : HscResult::kSendFailed;
}

HscResult HscReceive(IpmiResponse& response) {
  size_t count = 0;
  return ReceiveBlock(response, count);
}

HscResult HscReset(uint8_t address) {
  ++hscResets;
  IpmiResponse response{};
  response.readCommand = kHscResetCommand;
  response.slaveAddress = address;
  HscResult rc = HscReceive(response);
  // A block with a non-zero completion code counts as a failed reset; the 100 ms pause is taken
  // either way.
  if (rc == HscResult::kOk && response.completionCode != 0) rc = HscResult::kResetFailed;
  DelayMs(kHscAfterResetMs);
  return rc;
}

HscResult HscSync(const IpmiRequest& request, bool afterReset) {
  IpmiResponse scratch{};
  scratch.readCommand = kHscFetchCommand;
  scratch.slaveAddress = request.slaveAddress;
  int reads = kHscSyncReads;
  for (;;) {
    if (HscReceive(scratch) != HscResult::kOk) return HscResult::kReadFailed;
    if (scratch.completionCode == kHscNothingPending) return HscResult::kOk;
    // After a reset, any answer other than 0x7E fails at once.
    if (afterReset) return HscResult::kResetFailed;
    // Ten reads that still find something pending lead to one reset; afterReset then makes the
    // next non-idle read fatal.
    if (--reads == 0) {
      reads = kHscSyncReads;
      if (HscReset(request.slaveAddress) != HscResult::kOk) return HscResult::kResetFailed;
      afterReset = true;
      continue;
    }
    DelayMs(kHscPollPauseMs);
  }
}

std::optional<HscResult> HscPass(IpmiRequest& request, IpmiResponse& response, bool& syncPending) {
  // Refused before the bus is touched, the synchronisation included.
  if (BlockLength(request) > kBlockMax) return HscResult::kSendFailed;
  // Cleared before the synchronisation runs, so a failing synchronisation is not repeated on the
  // caller's next pass.
  if (syncPending) {
    syncPending = false;
    if (const HscResult rc = HscSync(request, false); rc != HscResult::kOk) return rc;
  }
  // When both attempts return nothing, the caller may start another pass.
  for (int attempt = 0; attempt < kHscRequestAttempts; ++attempt) {
    if (const std::optional<HscResult> rc = Attempt(request, response)) return rc;
  }
  return std::nullopt;
}

void ResetHscState() {
  hscSequence = 0;
  hscResets = 0;
}
