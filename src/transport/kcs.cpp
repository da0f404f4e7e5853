#include "transport/kcs.h"

#include "transport/hwaccess.h"

namespace {

constexpr uint16_t kDataPort = kcsBasePort;
constexpr uint16_t kStatusPort = kcsBasePort + 1;
constexpr uint16_t kCommandPort = kcsBasePort + 1;

constexpr uint8_t kStatusObf = 0x01;
constexpr uint8_t kStatusIbf = 0x02;
constexpr uint8_t kStateMask = 0xC0;
constexpr uint8_t kStateIdle = 0x00;
constexpr uint8_t kStateRead = 0x40;
constexpr uint8_t kStateWrite = 0x80;

constexpr uint8_t kCtlGetStatusAbort = 0x60;
constexpr uint8_t kCtlWriteStart = 0x61;
constexpr uint8_t kCtlWriteEnd = 0x62;
constexpr uint8_t kCtlRead = 0x68;
constexpr uint8_t kAbortDataByte = 0x00;

constexpr int kAbortAttempts = 5;
constexpr uint8_t kNothingDecoded = 0xFF;

uint8_t State() { return InPort(kStatusPort) & kStateMask; }

// Throws away a byte the BMC left in the output buffer so that OBF tracks
// only the byte the next step waits for.
void ClearOutputBuffer() {
  if (InPort(kStatusPort) & kStatusObf) InPort(kDataPort);
}

bool WaitStatusBit(uint8_t bit, bool wantSet, uint32_t timeoutMs) {
  const uint32_t deadline = DeadlineAfter(timeoutMs);
  for (;;) {
    if (((InPort(kStatusPort) & bit) != 0) == wantSet) return true;
    if (DeadlinePassed(deadline)) return false;
  }
}

// After each write-phase byte or control code the BMC must still be in WRITE.
KcsResult FinishWriteStep() {
  if (!KcsWaitInputClear(kKcsTimeoutMs)) return KcsResult::kTimeout;
  if (State() != kStateWrite) return KcsResult::kBadState;
  ClearOutputBuffer();
  return KcsResult::kOk;
}

// One pass of the error exit: kOk back in IDLE, kBadState the BMC did not
// follow (worth another pass), or kTimeout.
KcsResult AbortAttempt() {
  if (!KcsWaitInputClear(kKcsTimeoutMs)) return KcsResult::kTimeout;
  OutPort(kCommandPort, kCtlGetStatusAbort);
  if (!KcsWaitInputClear(kKcsTimeoutMs)) return KcsResult::kTimeout;
  ClearOutputBuffer();
  OutPort(kDataPort, kAbortDataByte);
  if (!KcsWaitInputClear(kKcsTimeoutMs)) return KcsResult::kTimeout;
  if (State() != kStateRead) return KcsResult::kBadState;

  if (!KcsWaitInputClear(kKcsTimeoutMs)) return KcsResult::kTimeout;
  InPort(kDataPort);  // the BMC's error status; nothing here acts on it
  OutPort(kDataPort, kCtlRead);
  if (!KcsWaitInputClear(kKcsTimeoutMs)) return KcsResult::kTimeout;
  if (State() != kStateIdle) return KcsResult::kBadState;

  if (!KcsWaitOutputFull(kKcsTimeoutMs)) return KcsResult::kTimeout;
  ClearOutputBuffer();
  return KcsResult::kOk;
}

}  // namespace

bool KcsWaitInputClear(uint32_t timeoutMs) { return WaitStatusBit(kStatusIbf, false, timeoutMs); }

bool KcsWaitOutputFull(uint32_t timeoutMs) { return WaitStatusBit(kStatusObf, true, timeoutMs); }

KcsResult KcsWrite(const uint8_t* bytes, size_t length) {
  if (bytes == nullptr || length == 0) return KcsResult::kBadState;
  if (!KcsWaitInputClear(kKcsTimeoutMs)) return KcsResult::kInputStuck;
  ClearOutputBuffer();

  OutPort(kCommandPort, kCtlWriteStart);
  if (const KcsResult rc = FinishWriteStep(); rc != KcsResult::kOk) return rc;

  for (size_t i = 0; i + 1 < length; ++i) {
    OutPort(kDataPort, bytes[i]);
    if (const KcsResult rc = FinishWriteStep(); rc != KcsResult::kOk) return rc;
  }

  OutPort(kCommandPort, kCtlWriteEnd);
  if (const KcsResult rc = FinishWriteStep(); rc != KcsResult::kOk) return rc;

  // The BMC's acceptance of the last byte shows in the read phase.
  OutPort(kDataPort, bytes[length - 1]);
  return KcsResult::kOk;
}

KcsResult KcsRead(uint8_t* buffer, size_t capacity, size_t& count) {
  count = 0;
  if (buffer == nullptr) return KcsResult::kOverflow;
  while (count < capacity) {
    if (!KcsWaitInputClear(kKcsTimeoutMs)) return KcsResult::kTimeout;
    const uint8_t state = State();
    if (state == kStateRead) {
      if (!KcsWaitOutputFull(kKcsTimeoutMs)) return KcsResult::kTimeout;
      buffer[count] = InPort(kDataPort);
      OutPort(kDataPort, kCtlRead);
      ++count;
      continue;
    }
    if (state != kStateIdle) {
      // Whatever the error exit leaves behind, the response was cut off.
      KcsAbort();
      return KcsResult::kBadState;
    }
    if (!KcsWaitOutputFull(kKcsTimeoutMs)) return KcsResult::kTimeout;
    InPort(kDataPort);  // the dummy byte that closes every response
    return KcsResult::kOk;
  }
  return KcsResult::kOverflow;
}

KcsResult KcsAbort() {
  for (int attempt = 0; attempt < kAbortAttempts; ++attempt) {
    const KcsResult rc = AbortAttempt();
    if (rc != KcsResult::kBadState) return rc;
  }
  return KcsResult::kBadState;
}

bool KcsPresent() {
  if (InPort(kStatusPort) != kNothingDecoded) return true;
  return InPort(kDataPort) != kNothingDecoded;
}
