/*
 * Models the kernel IPMI device. Send passes a request addressed to the BMC straight to Handle and
 * queues an answer decoded from the shaped wire bytes. A request to another address is wrapped in
 * Send Message with a 6-bit sequence and kept in outstanding_ until it is answered. Receive
 * repeatedly calls Pump and returns the first queued answer that is due, advancing the simulated
 * clock in kPollUs steps. Pump drains Get Message, matches answers to waiting requests, and
 * retries or times out the rest.
 */
#include "kernel_ipmi_device.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace sim {

namespace {

// Sequences wrap inside 0..63: after 63, (63 + 1) & 0x3F gives 0.
constexpr uint8_t kSequenceMask = 0x3F;
constexpr uint8_t kPrimaryChannel = 0;
// A carried answer shorter than these two bytes cannot name its command.
constexpr size_t kShortestAnswer = 2;  // NetFn/LUN and command

}  // namespace

std::string KcsDeviceParams(uint16_t dataPort) {
  // ipmi_si prints the BMC's IPMB address in decimal.
  char params[64];
  // The data port is printed in hex, for example 0xca2 for 0x0CA2.
  std::snprintf(params, sizeof params, "kcs,i/o,0x%x,rsp=1,rsi=1,rsh=0,irq=0,ipmb=%u", unsigned{dataPort},
                unsigned{BmcController::kAddress});
  return params;
}

KernelIpmiDevice::KernelIpmiDevice(BoardContext& context, IpmiController& bmc, std::string type,
                                   std::string params)
    : context_(context), bmc_(bmc), type_(std::move(type)), params_(std::move(params)) {}

// The answer copies msgid, address, channel and LUN from the request, so the caller can pair them.
// Receive hands out the first due entry in queue order.
void KernelIpmiDevice::Answer(const IpmiDeviceMessage& request, uint64_t readyAtUs, uint8_t netFn,
                              uint8_t command, std::vector<uint8_t> data) {
  IpmiDeviceMessage answer;
  answer.msgid = request.msgid;
  answer.address = request.address;
  answer.channel = request.channel;
  answer.netFn = netFn;
  answer.lun = request.lun;
  answer.command = command;
  answer.data = std::move(data);
  ready_.push_back({readyAtUs, std::move(answer)});
}

bool KernelIpmiDevice::Send(const IpmiDeviceMessage& request) {
  const uint64_t now = context_.clock.NowUs();
  // The response NetFn is the request NetFn with bit 0 set, for example 0x06 becomes 0x07.
  const uint8_t responseNetFn = static_cast<uint8_t>(request.netFn | 1);
  if (request.address == BmcController::kAddress) {
    const std::optional<IpmiReply> reply =
        bmc_.Handle({request.netFn, request.lun, request.command, request.data});
    if (!reply) {
      // A silent BMC gets 0xFF, which becomes readable only after kInterfaceTimeoutUs of simulated
      // time.
      Answer(request, now + kInterfaceTimeoutUs, responseNetFn, request.command, {kCcUnspecified});
      return true;
    }
    // The answer crosses the KCS interface as the BMC sends it; the kernel
    // makes an answer too short to name its command an unspecified error.
    std::vector<uint8_t> carried = reply->Encode();
    bmc_.ShapeAnswer(carried);
    if (carried.size() < kShortestAnswer) {
      Answer(request, now, responseNetFn, request.command, {kCcUnspecified});
      return true;
    }
    // NetFn and command are decoded from the carried bytes, so an answer that names another
    // command keeps that command. A 2-byte answer yields empty data.
    Answer(request, now, static_cast<uint8_t>(carried[0] >> 2), carried[1],
           std::vector<uint8_t>(carried.begin() + 2, carried.end()));
    return true;
  }
  // The kernel bridges only over the primary IPMB channel here.
  if (request.channel != kPrimaryChannel) return false;
  // The sequence is fixed here, and each retry through Bridge reuses it.
  Outstanding sent{request, nextSequence_, now, kRetries};
  nextSequence_ = static_cast<uint8_t>((nextSequence_ + 1) & kSequenceMask);
  // A refused bridge is not tracked, because Bridge has already queued its error answer.
  if (Bridge(sent)) outstanding_.push_back(std::move(sent));
  return true;
}

bool KernelIpmiDevice::Bridge(Outstanding& sent) {
  const IpmiDeviceMessage& request = sent.request;
  // The layout is one channel byte, then the IPMB frame: request data plus kIpmbOverhead.
  std::vector<uint8_t> data(1 + request.data.size() + kIpmbOverhead);
  data[0] = request.channel;
  WriteIpmbFrame({request.address, PackNetFnLun(request.netFn, request.lun), BmcController::kAddress,
                  PackNetFnLun(sent.sequence, kRequesterLun), request.command},
                 request.data, std::span(data).subspan(1));
  // Set on every attempt, so the retry time counts from the latest send.
  sent.sentAtUs = context_.clock.NowUs();
  const std::optional<IpmiReply> reply = bmc_.Handle({kNetFnApp, 0, kCmdSendMessage, std::move(data)});
  // A BMC that stays silent counts as a refusal with 0xFF.
  const uint8_t code = reply ? reply->completionCode : kCcUnspecified;
  if (code == kCcOk) return true;
  Answer(request, sent.sentAtUs, static_cast<uint8_t>(request.netFn | 1), request.command, {code});
  return false;
}

void KernelIpmiDevice::Pump() {
  // The BMC's receive queue is read only while a bridged answer is awaited.
  while (!outstanding_.empty()) {
    const std::optional<IpmiReply> reply = bmc_.Handle({kNetFnApp, 0, kCmdGetMessage, {}});
    // Draining stops at the first call that gets no answer, a non-zero code such as the empty
    // queue 0x80, or empty data.
    if (!reply || reply->completionCode != kCcOk || reply->data.empty()) break;
    // Get Message data: the channel, then the answer frame from its NetFn/LUN byte on.
    std::vector<uint8_t> frame{BmcController::kAddress};
    frame.insert(frame.end(), reply->data.begin() + 1, reply->data.end());
    const std::optional<IpmbFrame> answer = ReadIpmbFrame(frame);
    // A malformed frame or one with a bad checksum is skipped, and the next queued message is
    // read.
    if (!answer || answer->body.empty() || !IpmbChecksumsHold(frame)) continue;
    const uint8_t sequence = static_cast<uint8_t>(answer->header.seqLun >> 2);
    const auto match = std::find_if(outstanding_.begin(), outstanding_.end(), [&](const Outstanding& o) {
      return o.sequence == sequence && o.request.address == answer->header.from &&
             static_cast<uint8_t>(o.request.netFn | 1) == answer->header.netFnLun >> 2 &&
             o.request.command == answer->header.command;
    });
    // What matches no request still waiting (a stray copy, an answer already
    // given up on) is dropped, as the kernel drops it.
    if (match == outstanding_.end()) continue;
    Answer(match->request, context_.clock.NowUs(), static_cast<uint8_t>(answer->header.netFnLun >> 2),
           answer->header.command, std::vector<uint8_t>(answer->body.begin(), answer->body.end()));
    outstanding_.erase(match);
  }
  const uint64_t now = context_.clock.NowUs();
  for (auto it = outstanding_.begin(); it != outstanding_.end();) {
    if (now - it->sentAtUs < kRetryTimeUs) {
      ++it;
    } else if (it->retriesLeft > 0) {
      --it->retriesLeft;
      // With kRetries = 4, a request is sent up to five times, then answered 0xC3 one retry time
      // after the last send. A refused resend is removed with its error answer queued.
      it = Bridge(*it) ? it + 1 : outstanding_.erase(it);
    } else {
      Answer(it->request, now, static_cast<uint8_t>(it->request.netFn | 1), it->request.command,
             {kCcTimeout});
      it = outstanding_.erase(it);
    }
  }
}

IpmiDeviceWait KernelIpmiDevice::Receive(IpmiDeviceMessage& answer, uint32_t timeoutMs) {
  // With timeoutMs 0, the loop pumps and checks once and never advances the clock.
  const uint64_t deadline = context_.clock.NowUs() + uint64_t{timeoutMs} * 1000;
  for (;;) {
    Pump();
    const uint64_t now = context_.clock.NowUs();
    const auto ready =
        std::find_if(ready_.begin(), ready_.end(), [now](const Ready& r) { return r.readyAtUs <= now; });
    if (ready != ready_.end()) {
      answer = std::move(ready->answer);
      ready_.erase(ready);
      return IpmiDeviceWait::kMessage;
    }
    if (now >= deadline) return IpmiDeviceWait::kTimeout;
    // The step never passes the deadline. Each step lets Pump run retries and lets delayed answers
    // fall due.
    context_.clock.Advance(std::min(kPollUs, deadline - now));
  }
}

}  // namespace sim
