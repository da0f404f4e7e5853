#include "transport/smbus.h"

#include <algorithm>
#include <cstdio>

#include "transport/hwaccess.h"
#include "transport/shared_state.h"

namespace {

// Register offsets from smbusBasePort.
constexpr uint16_t kHostStatus = 0;
constexpr uint16_t kHostControl = 2;
constexpr uint16_t kHostCommand = 3;
constexpr uint16_t kSlaveAddress = 4;
constexpr uint16_t kHostData0 = 5;
constexpr uint16_t kHostData1 = 6;
constexpr uint16_t kBlockData = 7;

// Host status bits (write 1 to clear).
constexpr uint8_t kStsByteDone = 0x80;
constexpr uint8_t kStsInterrupt = 0x02;
constexpr uint8_t kStsBusError = 0x08;
constexpr uint8_t kStsDeviceError = 0x04;
constexpr uint8_t kStsEndOfPoll = 0x9E;  // byte done, failed, bus error, device error, interrupt
constexpr uint8_t kStsErrors = 0x1C;     // failed, bus error, device error
constexpr uint8_t kStsOwnedWriteWait = 0x88;
constexpr uint8_t kStsOwnedReadWait = 0x8C;
constexpr uint8_t kStsClaim = 0x42;
constexpr uint8_t kStsClearAll = 0xFF;

// Host control values.
constexpr uint8_t kCtlBlock = 0x14;
constexpr uint8_t kCtlI2cRead = 0x18;
constexpr uint8_t kCtlStart = 0x40;
constexpr uint8_t kCtlStartBlock = kCtlStart | kCtlBlock;
constexpr uint8_t kCtlLastByte = 0x20;
constexpr uint8_t kCtlKill = 0x02;

constexpr uint8_t kReadBit = 0x01;
constexpr uint8_t kI2cReadSlave = 0xC0;
constexpr size_t kMaxBlockCount = 255;  // host data 0 is one byte

void Out(uint16_t reg, uint8_t value) { OutPort(static_cast<uint16_t>(smbusBasePort + reg), value); }
uint8_t In(uint16_t reg) { return InPort(static_cast<uint16_t>(smbusBasePort + reg)); }

bool HostPresent() { return smbusBasePort != 0; }

struct PollResult {
  uint8_t status = 0;
  bool limitStop = false;  // ended by the read count, no bit of 0x9E seen
};

// Reads host status until a bit of 0x9E shows or the read count passes
// pollLimit, pausing pollDelayUs after every read.
PollResult Poll() {
  int32_t reads = 0;
  for (;;) {
    const uint8_t status = In(kHostStatus);
    TimerDelayUs(SmbusTiming.pollDelayUs);
    ++reads;
    if (status & kStsEndOfPoll) return {status, false};
    if (reads > SmbusTiming.pollLimit) return {status, true};
  }
}

void KillAndClear() {
  Out(kHostControl, In(kHostControl) | kCtlKill);
  Out(kHostStatus, kStsClearAll);
}

// Waits for any of `bits` in host status; true with the status, or false
// after killing the transaction.
bool WaitOwnedByte(uint8_t bits, uint8_t& status) {
  const uint32_t deadline = DeadlineAfter(kOwnedByteTimeoutMs);
  for (;;) {
    status = In(kHostStatus);
    if (status & bits) return true;
    if (DeadlinePassed(deadline)) {
      KillAndClear();
      return false;
    }
  }
}

// One attempt of the polled block write. Returns the last status; `complete`
// tells whether every block byte went out and the controller answered the last
// one (a poll that ran into its limit is no answer).
uint8_t BlockWriteAttempt(std::span<const uint8_t> frame, size_t n, bool& complete) {
  Out(kHostStatus, kStsEndOfPoll);
  Out(kHostControl, kCtlBlock);
  Out(kSlaveAddress, frame[1]);
  Out(kHostCommand, frame[0]);
  Out(kHostData0, static_cast<uint8_t>(n));
  Out(kBlockData, frame[2]);
  Out(kHostControl, kCtlStartBlock);

  PollResult poll = Poll();
  const bool started = (poll.status & kStsByteDone) != 0;
  size_t written = 1;
  while ((poll.status & kStsByteDone) && written < n) {
    Out(kBlockData, frame[written + 2]);
    Out(kHostStatus, poll.status & kStsEndOfPoll);
    poll = Poll();
    ++written;
  }
  // A controller that never took the first byte keeps its status for the retry.
  if (started) Out(kHostStatus, poll.status & kStsEndOfPoll);
  complete = written == n && !poll.limitStop;
  return poll.status;
}

// One attempt of the polled block read; `count` is the bytes of a complete
// read, else 0.
uint8_t BlockReadAttempt(std::span<uint8_t> frame, size_t& count) {
  count = 0;
  Out(kHostStatus, kStsEndOfPoll);
  Out(kHostControl, kCtlBlock);
  Out(kSlaveAddress, static_cast<uint8_t>(frame[1] | kReadBit));
  Out(kHostCommand, frame[0]);
  In(kHostControl);  // resets the controller's block-data index
  Out(kHostControl, kCtlStartBlock);

  PollResult poll = Poll();
  if (poll.limitStop) return poll.status;
  if (!(poll.status & kStsErrors)) {
    // Each byte is taken before its byte done is cleared: clearing it lets the
    // controller load the next byte into block data, at once if it is quick.
    const size_t room = frame.size() - kSmbusFrameHeader;
    const size_t reported = std::min<size_t>(In(kHostData0), kSmbusMaxReadBlock);
    const size_t expected = std::min(reported, room);
    frame[2] = In(kBlockData);
    size_t stored = 1;
    for (; stored < expected; ++stored) {
      if (stored == expected - 1) Out(kHostControl, In(kHostControl) | kCtlLastByte);
      Out(kHostStatus, poll.status & kStsEndOfPoll);
      poll = Poll();
      if (poll.limitStop || (poll.status & kStsErrors)) break;
      frame[stored + 2] = In(kBlockData);
    }
    if (stored == expected) count = expected;
  }
  Out(kHostStatus, poll.status & kStsEndOfPoll);
  return poll.status;
}

}  // namespace

SmbusResult GetBusOwnership() {
  if (!HostPresent()) return SmbusResult::kOwnershipFailed;
  const uint32_t deadline = DeadlineAfter(kBusOwnershipTimeoutMs);
  for (;;) {
    if (!(In(kHostStatus) & kStsInterrupt)) {
      Out(kHostStatus, kStsClaim);
      return SmbusResult::kOk;
    }
    if (DeadlinePassed(deadline)) break;
  }
  KillAndClear();
  std::fputs("GetBusOwnership: bus busy\n", stderr);
  std::fputs("Could not get bus ownership\n", stderr);
  return SmbusResult::kOwnershipFailed;
}

SmbusResult SmbusBlockWrite(std::span<const uint8_t> frame, size_t n) {
  if (!HostPresent() || n == 0 || n > kMaxBlockCount || frame.size() < n + kSmbusFrameHeader) {
    return SmbusResult::kFailed;
  }
  for (int attempt = 1; attempt <= kPolledAttempts; ++attempt) {
    bool complete = false;
    const uint8_t status = BlockWriteAttempt(frame, n, complete);
    DelayMs(static_cast<uint32_t>(std::max<int16_t>(SmbusTiming.writeRetryPauseMs, 0)));
    // Errors reported by the controller are worth another attempt; anything
    // else is the final word on this write.
    if (!(status & kStsErrors)) return complete ? SmbusResult::kOk : SmbusResult::kFailed;
  }
  return SmbusResult::kFailed;
}

SmbusResult SmbusBlockRead(std::span<uint8_t> frame, size_t& count) {
  count = 0;
  if (!HostPresent() || frame.size() <= kSmbusFrameHeader) return SmbusResult::kFailed;
  for (int attempt = 1; attempt <= kPolledAttempts; ++attempt) {
    const uint8_t status = BlockReadAttempt(frame, count);
    DelayMs(static_cast<uint32_t>(std::max<int16_t>(SmbusTiming.readRetryPauseMs, 0)));
    if (!(status & kStsErrors)) break;
  }
  return SmbusResult::kOk;
}

SmbusResult SmbusOwnedBlockWrite(std::span<const uint8_t> frame) {
  const size_t length = frame.size();
  if (length < kSmbusFrameHeader + 1 || length - kSmbusFrameHeader > kMaxBlockCount)
    return SmbusResult::kFailed;
  if (!HostPresent()) return SmbusResult::kOwnershipFailed;
  Out(kHostStatus, kStsClearAll);
  if (const SmbusResult rc = GetBusOwnership(); rc != SmbusResult::kOk) return rc;

  Out(kSlaveAddress, static_cast<uint8_t>(frame[0] & ~kReadBit));
  Out(kHostData0, static_cast<uint8_t>(length - kSmbusFrameHeader));
  Out(kHostCommand, frame[1]);
  Out(kBlockData, frame[2]);
  Out(kHostControl, kCtlBlock);
  Out(kHostControl, In(kHostControl) | kCtlStart);

  for (size_t next = kSmbusFrameHeader + 1; next <= length; ++next) {
    uint8_t status = 0;
    if (!WaitOwnedByte(kStsOwnedWriteWait, status)) return SmbusResult::kTimeout;
    if (status & kStsBusError) {
      KillAndClear();
      return SmbusResult::kBusError;
    }
    if (next < length) Out(kBlockData, frame[next]);
    Out(kHostStatus, kStsByteDone);
  }
  return SmbusResult::kOk;
}

SmbusResult SmbusOwnedI2cRead(std::span<uint8_t> buffer, size_t& count) {
  count = 0;
  if (buffer.size() < kSmbusI2cReadLength) return SmbusResult::kFailed;
  if (!HostPresent()) return SmbusResult::kOwnershipFailed;
  Out(kHostStatus, kStsClearAll);
  if (const SmbusResult rc = GetBusOwnership(); rc != SmbusResult::kOk) return rc;

  Out(kSlaveAddress, kI2cReadSlave);
  Out(kHostData0, static_cast<uint8_t>(kSmbusI2cReadLength));
  Out(kHostCommand, buffer[0]);
  Out(kHostData1, buffer[1]);
  Out(kHostControl, kCtlI2cRead);
  Out(kHostControl, In(kHostControl) | kCtlStart);

  for (size_t i = 0; i < kSmbusI2cReadLength; ++i) {
    uint8_t status = 0;
    if (!WaitOwnedByte(kStsOwnedReadWait, status)) return SmbusResult::kTimeout;
    if (status & (kStsBusError | kStsDeviceError)) {
      KillAndClear();
      return (status & kStsBusError) ? SmbusResult::kBusError : SmbusResult::kDeviceError;
    }
    buffer[i] = In(kBlockData);
    Out(kHostStatus, kStsByteDone);
  }
  count = kSmbusI2cReadLength;
  return SmbusResult::kOk;
}
