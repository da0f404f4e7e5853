// The BMC side of the KCS system interface (IPMI v2.0): the data register and
// the status/command register, the write, read and error-exit transfers, in
// front of a controller model that runs the requests.
#pragma once

#include <vector>

#include "ipmi_controller.h"
#include "port_device.h"

namespace sim {

inline constexpr uint8_t kKcsObf = 0x01;
inline constexpr uint8_t kKcsIbf = 0x02;
inline constexpr uint8_t kKcsCommandData = 0x08;  // the last write went to the command register
inline constexpr uint8_t kKcsStateIdle = 0x00;
inline constexpr uint8_t kKcsStateRead = 0x40;
inline constexpr uint8_t kKcsStateWrite = 0x80;
inline constexpr uint8_t kKcsStateError = 0xC0;
inline constexpr uint8_t kKcsGetStatusAbort = 0x60;
inline constexpr uint8_t kKcsWriteStart = 0x61;
inline constexpr uint8_t kKcsWriteEnd = 0x62;
inline constexpr uint8_t kKcsRead = 0x68;

// Status codes the error exit reports.
inline constexpr uint8_t kKcsNoError = 0x00;
inline constexpr uint8_t kKcsAborted = 0x01;
inline constexpr uint8_t kKcsIllegalControlCode = 0x02;
inline constexpr uint8_t kKcsLengthError = 0x06;
inline constexpr uint8_t kKcsUnspecifiedError = 0xFF;

// Thresholds are off at -1; counts are "for the next N", -1 for all.
struct KcsFaults {
  int ibfStuckAfterWrites = -1;   // IBF stays set once the host has made this many writes (0: from the start)
  int errorAfterWriteBytes = -1;  // ERROR instead of WRITE at the next byte or WRITE_END once this many
                                  // request bytes were taken
  int errorAtReadStart = 0;       // count: ERROR instead of READ when a request is complete
  int errorAfterReadBytes = -1;   // ERROR once the host acknowledged this many response bytes
  int abortNeverReads = 0;        // count: the error exit's data byte leaves ERROR instead of READ
};

class KcsInterface : public PortDevice {
 public:
  static constexpr uint16_t kDataPort = 0x0CA2;
  static constexpr uint16_t kStatusPort = 0x0CA3;
  static constexpr size_t kMaxRequest = 272;

  KcsInterface(BoardContext& context, IpmiController& controller);

  KcsFaults& Faults() { return faults_; }
  // Time from the last request byte to the first answer byte in the output buffer.
  void SetResponseDelayUs(uint64_t us) { responseDelayUs_ = us; }
  // Whether the BMC puts a dummy byte in the output buffer (OBF) after
  // WRITE_START, each request byte and WRITE_END, as IPMI v2.0 BMCs do; on by default.
  void SetWriteDummyBytes(bool on) { writeDummyBytes_ = on; }
  // The most recent complete request as written by the host: NetFn/LUN, command, data.
  const std::vector<uint8_t>& LastRequest() const { return lastRequest_; }

  bool Claims(uint16_t port) const override { return port == kDataPort || port == kStatusPort; }
  uint8_t In(uint16_t port) override;
  void Out(uint16_t port, uint8_t value) override;
  // The status changes on its own only when an answer byte falls due.
  uint64_t QuietUntilUs(uint16_t port) const override;
  TraceView ViewOfWrite(uint16_t port, uint8_t value) const override;

 private:
  enum class Phase { Idle, Write, WriteLast, Read, AbortData, AbortStatus, Error };

  bool IbfStuck() const;
  void Settle();
  bool WriteErrorDue() const;
  TraceView ViewOfNextRequestByte() const;
  void Command(uint8_t code);
  void Data(uint8_t value);
  void Fail(uint8_t statusCode);
  void RequestComplete();
  void Offer(uint8_t value, uint64_t readyAtUs);
  void OfferWriteDummy();

  BoardContext& context_;
  IpmiController& controller_;
  KcsFaults faults_;
  uint64_t responseDelayUs_ = 0;
  bool writeDummyBytes_ = true;

  Phase phase_ = Phase::Idle;
  uint8_t state_ = kKcsStateIdle;
  bool obf_ = false;
  uint8_t dataOut_ = 0;
  // A byte the BMC puts in the output buffer later (the answer after its delay).
  bool pending_ = false;
  uint8_t pendingValue_ = 0;
  uint64_t pendingAtUs_ = 0;
  uint8_t lastRead_ = 0;
  bool lastWasCommand_ = false;
  uint64_t hostWrites_ = 0;
  uint8_t statusCode_ = kKcsNoError;
  std::vector<uint8_t> request_;
  std::vector<uint8_t> lastRequest_;
  std::vector<uint8_t> response_;
  size_t acknowledged_ = 0;  // response bytes the host has asked past with READ
};

}  // namespace sim
