/*
 * Emulates the BMC side of a KCS interface, driven by host reads and writes on the data and status
 * ports. Out and In first call Settle, then move a phase machine through Write, WriteLast, Read,
 * the abort steps or Error. A finished request goes to the controller's Handle, and its encoded,
 * shaped answer is released one byte per READ acknowledgement. Offer and Settle model the output
 * buffer: a byte due later waits in pending_ until the clock reaches its time. KcsFaults counters
 * inject errors, and RevealedData on the controller decides which request bytes a trace may show.
 */
#include "kcs_interface.h"

#include "quiet_polls.h"

namespace sim {

namespace {

constexpr uint8_t kDummyByte = 0x00;
// Requests start with the NetFn/LUN byte and the command, so request_[0] >> 2 is the NetFn and
// request_[0] & 3 is the LUN.
constexpr size_t kRequestHeader = 2;  // NetFn/LUN, command

}  // namespace

KcsInterface::KcsInterface(BoardContext& context, IpmiController& controller)
    : context_(context), controller_(controller) {}

// Off at -1. With ibfStuckAfterWrites = 3, the third accepted write makes hostWrites_ 3, and IBF
// is set from then on. Out drops later writes without counting them, so IBF stays set.
bool KcsInterface::IbfStuck() const {
  return faults_.ibfStuckAfterWrites >= 0 &&
         hostWrites_ >= static_cast<uint64_t>(faults_.ibfStuckAfterWrites);
}

// Every In and Out calls this first, so a delayed answer byte appears exactly when the clock
// reaches pendingAtUs_ and no earlier.
void KcsInterface::Settle() {
  if (!pending_ || context_.clock.NowUs() < pendingAtUs_) return;
  pending_ = false;
  dataOut_ = pendingValue_;
  obf_ = true;
}

uint8_t KcsInterface::In(uint16_t port) {
  Settle();
  if (port == kStatusPort) {
    // IBF shows only when stuck, because otherwise each written byte is taken at once.
    return static_cast<uint8_t>(state_ | (lastWasCommand_ ? kKcsCommandData : 0) |
                                (IbfStuck() ? kKcsIbf : 0) | (obf_ ? kKcsObf : 0));
  }
  // Reading the data port clears OBF. A repeated read with OBF clear returns the same byte again,
  // not a new one.
  if (obf_) {
    obf_ = false;
    lastRead_ = dataOut_;
  }
  return lastRead_;
}

uint64_t KcsInterface::QuietUntilUs(uint16_t port) const {
  if (port != kStatusPort) return 0;  // a data read takes the byte it shows
  // With a delayed byte pending, the status cannot change before it falls due; with none, it never
  // changes on its own.
  return pending_ ? pendingAtUs_ : QuietPolls::kNever;
}

TraceView KcsInterface::ViewOfWrite(uint16_t port, uint8_t) const {
  if (port != kDataPort) return TraceView::Show;
  // A byte the BMC never takes may still be part of a request.
  if (IbfStuck()) return TraceView::Conceal;
  // Only data-port bytes written during a write transfer can belong to a request.
  if (phase_ != Phase::Write && phase_ != Phase::WriteLast) return TraceView::Show;
  return ViewOfNextRequestByte();
}

void KcsInterface::Out(uint16_t port, uint8_t value) {
  Settle();
  if (IbfStuck()) return;  // the BMC never takes the byte
  ++hostWrites_;
  lastWasCommand_ = port == kStatusPort;
  if (port == kStatusPort) {
    Command(value);
  } else {
    Data(value);
  }
}

void KcsInterface::Command(uint8_t code) {
  switch (code) {
    case kKcsWriteStart:
      // Accepted in any state: a new request drops whatever answer was pending.
      request_.clear();
      response_.clear();
      pending_ = false;
      phase_ = Phase::Write;
      state_ = kKcsStateWrite;
      statusCode_ = kKcsNoError;
      return OfferWriteDummy();
    case kKcsWriteEnd:
      // WRITE_END is legal only while in Write, so a second WRITE_END or one sent during a read
      // moves to ERROR.
      if (phase_ != Phase::Write) return Fail(kKcsIllegalControlCode);
      if (WriteErrorDue()) return Fail(kKcsUnspecifiedError);
      phase_ = Phase::WriteLast;
      return OfferWriteDummy();
    case kKcsGetStatusAbort:
      // Marks the transfer as aborted only if no earlier error was recorded, so the error exit
      // reports the first cause.
      if (statusCode_ == kKcsNoError && phase_ != Phase::Idle) statusCode_ = kKcsAborted;
      request_.clear();
      response_.clear();
      pending_ = false;
      // The host's next data byte moves to AbortStatus and offers the status code.
      phase_ = Phase::AbortData;
      state_ = kKcsStateWrite;
      return;
    default:
      return Fail(kKcsIllegalControlCode);
  }
}

bool KcsInterface::WriteErrorDue() const {
  // For example, with errorAfterWriteBytes = 2, two bytes are taken, and then the third byte or
  // WRITE_END fails.
  return faults_.errorAfterWriteBytes >= 0 &&
         request_.size() >= static_cast<size_t>(faults_.errorAfterWriteBytes);
}

void KcsInterface::Data(uint8_t value) {
  switch (phase_) {
    case Phase::Write:
    case Phase::WriteLast: {
      if (WriteErrorDue()) return Fail(kKcsUnspecifiedError);
      // The request is capped at kMaxRequest bytes, so the 273rd byte ends in a length error.
      if (request_.size() >= kMaxRequest) return Fail(kKcsLengthError);
      request_.push_back(value);
      // The byte written after WRITE_END is the last one, so it completes the request.
      if (phase_ == Phase::WriteLast) return RequestComplete();
      return OfferWriteDummy();
    }
    case Phase::Read:
      if (value != kKcsRead) return Fail(kKcsIllegalControlCode);
      // RequestComplete already offered response_[0], so READ number n offers response_[n]. With a
      // 3-byte answer, READs 1 and 2 offer bytes 1 and 2, and READ 3 goes to idle with a dummy
      // byte.
      ++acknowledged_;
      if (faults_.errorAfterReadBytes >= 0 &&
          acknowledged_ >= static_cast<size_t>(faults_.errorAfterReadBytes)) {
        return Fail(kKcsUnspecifiedError);
      }
      if (acknowledged_ < response_.size()) return Offer(response_[acknowledged_], context_.clock.NowUs());
      phase_ = Phase::Idle;
      state_ = kKcsStateIdle;
      return Offer(kDummyByte, context_.clock.NowUs());
    case Phase::AbortData:
      // Consumes one count of the fault. While the count lasts, the abort's data byte leads to
      // ERROR with no status byte offered.
      if (TakeFault(faults_.abortNeverReads)) {
        phase_ = Phase::Error;
        state_ = kKcsStateError;
        return;
      }
      phase_ = Phase::AbortStatus;
      state_ = kKcsStateRead;
      return Offer(statusCode_, context_.clock.NowUs());
    case Phase::AbortStatus:
      if (value != kKcsRead) return Fail(kKcsIllegalControlCode);
      phase_ = Phase::Idle;
      state_ = kKcsStateIdle;
      // The status code is cleared only after the host has read it, and idle follows.
      statusCode_ = kKcsNoError;
      return Offer(kDummyByte, context_.clock.NowUs());
    case Phase::Idle:
    case Phase::Error:
      return Fail(kKcsIllegalControlCode);
  }
}

// index is the position of the byte about to be written, so both header bytes are always shown.
// The controller sees the data bytes already written, so the count it reveals can depend on them;
// data byte number index - 2 is shown only if that number is below the count.
TraceView KcsInterface::ViewOfNextRequestByte() const {
  const size_t index = request_.size();
  if (index < kRequestHeader) return TraceView::Show;
  const std::span<const uint8_t> before =
      std::span<const uint8_t>(request_).subspan(kRequestHeader, index - kRequestHeader);
  const size_t revealed =
      controller_.RevealedData(static_cast<uint8_t>(request_[0] >> 2), request_[1], before);
  return index - kRequestHeader < revealed ? TraceView::Show : TraceView::Conceal;
}

void KcsInterface::Fail(uint8_t statusCode) {
  phase_ = Phase::Error;
  state_ = kKcsStateError;
  // A later failure never overwrites the first recorded status code.
  if (statusCode_ == kKcsNoError) statusCode_ = statusCode;
  request_.clear();
  response_.clear();
  pending_ = false;
}

void KcsInterface::RequestComplete() {
  // The request is saved before the length check, so a rejected request shorter than the header is
  // still recorded.
  lastRequest_ = request_;
  if (request_.size() < kRequestHeader) return Fail(kKcsLengthError);
  if (TakeFault(faults_.errorAtReadStart)) return Fail(kKcsUnspecifiedError);
  phase_ = Phase::Read;
  state_ = kKcsStateRead;
  acknowledged_ = 0;
  const IpmiCall call{static_cast<uint8_t>(request_[0] >> 2), static_cast<uint8_t>(request_[0] & 3),
                      request_[1], std::vector<uint8_t>(request_.begin() + kRequestHeader, request_.end())};
  request_.clear();
  // The phase is already Read at this point, so a silent controller leaves the host polling a READ
  // state whose output buffer never fills.
  const std::optional<IpmiReply> reply = controller_.Handle(call);
  if (!reply) return;  // a silent BMC: READ state, and the output buffer never fills
  response_ = reply->Encode();
  // ShapeAnswer may cut the answer to zero bytes. In that case the transfer goes straight to idle
  // with a dummy byte after the delay.
  controller_.ShapeAnswer(response_);
  // Only the first answer byte waits for responseDelayUs_; later bytes are offered at the moment
  // each READ arrives.
  const uint64_t readyAt = context_.clock.NowUs() + responseDelayUs_;
  if (!response_.empty()) return Offer(response_[0], readyAt);
  phase_ = Phase::Idle;
  state_ = kKcsStateIdle;
  Offer(kDummyByte, readyAt);
}

void KcsInterface::OfferWriteDummy() {
  // The dummy byte is offered only when SetWriteDummyBytes left it on.
  if (writeDummyBytes_) Offer(kDummyByte, context_.clock.NowUs());
}

void KcsInterface::Offer(uint8_t value, uint64_t readyAtUs) {
  // Until a later byte arrives, the output buffer keeps what it holds (a
  // dummy byte the host has not read stays visible).
  pending_ = readyAtUs > context_.clock.NowUs();
  if (pending_) {
    pendingValue_ = value;
    pendingAtUs_ = readyAtUs;
    return;
  }
  dataOut_ = value;
  obf_ = true;
}

}  // namespace sim
