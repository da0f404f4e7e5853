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

int WaitStatusBit(uint8_t bit, bool wantSet, uint32_t timeoutMs) {
  const uint32_t deadline = DeadlineAfter(timeoutMs);
  for (;;) {
    if (((InPort(kStatusPort) & bit) != 0) == wantSet) return 0;
    if (DeadlinePassed(deadline)) return 1;
  }
}

// After each write-phase byte or control code the BMC must still be in WRITE.
int FinishWriteStep() {
  if (KcsWaitInputClear(kKcsTimeoutMs) != 0) return kKcsTimeout;
  if (State() != kStateWrite) return kKcsBadState;
  ClearOutputBuffer();
  return kKcsOk;
}

// One pass of the error exit: 0 back in IDLE, 1 the BMC did not follow, or
// kKcsTimeout.
int AbortAttempt() {
  if (KcsWaitInputClear(kKcsTimeoutMs) != 0) return kKcsTimeout;
  OutPort(kCommandPort, kCtlGetStatusAbort);
  if (KcsWaitInputClear(kKcsTimeoutMs) != 0) return kKcsTimeout;
  ClearOutputBuffer();
  OutPort(kDataPort, kAbortDataByte);
  if (KcsWaitInputClear(kKcsTimeoutMs) != 0) return kKcsTimeout;
  if (State() != kStateRead) return 1;

  if (KcsWaitInputClear(kKcsTimeoutMs) != 0) return kKcsTimeout;
  InPort(kDataPort);  // the BMC's error status; nothing here acts on it
  OutPort(kDataPort, kCtlRead);
  if (KcsWaitInputClear(kKcsTimeoutMs) != 0) return kKcsTimeout;
  if (State() != kStateIdle) return 1;

  if (KcsWaitOutputFull(kKcsTimeoutMs) != 0) return kKcsTimeout;
  ClearOutputBuffer();
  return 0;
}

}  // namespace

int KcsWaitInputClear(uint32_t timeoutMs) { return WaitStatusBit(kStatusIbf, false, timeoutMs); }

int KcsWaitOutputFull(uint32_t timeoutMs) { return WaitStatusBit(kStatusObf, true, timeoutMs); }

int KcsWrite(const uint8_t* bytes, size_t length) {
  if (bytes == nullptr || length == 0) return kKcsBadState;
  if (KcsWaitInputClear(kKcsTimeoutMs) != 0) return kKcsInputStuck;
  ClearOutputBuffer();

  OutPort(kCommandPort, kCtlWriteStart);
  if (const int rc = FinishWriteStep(); rc != kKcsOk) return rc;

  for (size_t i = 0; i + 1 < length; ++i) {
    OutPort(kDataPort, bytes[i]);
    if (const int rc = FinishWriteStep(); rc != kKcsOk) return rc;
  }

  OutPort(kCommandPort, kCtlWriteEnd);
  if (const int rc = FinishWriteStep(); rc != kKcsOk) return rc;

  // The BMC's acceptance of the last byte shows in the read phase.
  OutPort(kDataPort, bytes[length - 1]);
  return kKcsOk;
}

int KcsRead(uint8_t* buffer, size_t capacity, size_t& count) {
  count = 0;
  if (buffer == nullptr) return kKcsOverflow;
  while (count < capacity) {
    if (KcsWaitInputClear(kKcsTimeoutMs) != 0) return kKcsTimeout;
    const uint8_t state = State();
    if (state == kStateRead) {
      if (KcsWaitOutputFull(kKcsTimeoutMs) != 0) return kKcsTimeout;
      buffer[count] = InPort(kDataPort);
      OutPort(kDataPort, kCtlRead);
      ++count;
      continue;
    }
    if (state != kStateIdle) {
      // Whatever the error exit leaves behind, the response was cut off.
      KcsAbort();
      return kKcsBadState;
    }
    if (KcsWaitOutputFull(kKcsTimeoutMs) != 0) return kKcsTimeout;
    InPort(kDataPort);  // the dummy byte that closes every response
    return kKcsOk;
  }
  return kKcsOverflow;
}

int KcsAbort() {
  for (int attempt = 0; attempt < kAbortAttempts; ++attempt) {
    const int rc = AbortAttempt();
    if (rc != 1) return rc;
  }
  return kKcsBadState;
}

bool KcsPresent() {
  if (InPort(kStatusPort) != kNothingDecoded) return true;
  return InPort(kDataPort) != kNothingDecoded;
}
