/*
 * Builds and checks IPMB frames in buffers the caller supplies; nothing is allocated, and the body
 * of a read frame is a view into its input.
 */
#include "transport/ipmb.h"

#include <algorithm>
#include <numeric>

namespace {

constexpr size_t kFirstChecksumEnd = 3;  // to, NetFn/LUN and their checksum
constexpr size_t kSecondPartStart = 3;   // from .. the closing checksum

}  // namespace

uint8_t IpmbChecksum(std::span<const uint8_t> bytes) {
  // Summed modulo 256 and negated: 0x20 and 0x18 sum to 0x38, giving 0xC8, and all three bytes
  // then sum to 0.
  const uint8_t sum = std::accumulate(bytes.begin(), bytes.end(), uint8_t{0},
                                      [](uint8_t acc, uint8_t b) { return static_cast<uint8_t>(acc + b); });
  return static_cast<uint8_t>(-sum);
}

size_t WriteIpmbFrame(const IpmbHeader& header, std::span<const uint8_t> body, std::span<uint8_t> out) {
  const size_t length = body.size() + kIpmbOverhead;
  if (out.size() < length) return 0;
  out[0] = header.to;
  out[1] = header.netFnLun;
  out[2] = IpmbChecksum(out.first(2));
  out[3] = header.from;
  out[4] = header.seqLun;
  out[5] = header.command;
  std::copy(body.begin(), body.end(), out.begin() + kIpmbHeader);
  // Covers from, seq/LUN, command and body. A 2-byte body makes a 9-byte frame, summed over bytes
  // 3 to 7 and written to byte 8.
  out[length - 1] = IpmbChecksum(out.subspan(kSecondPartStart, length - 1 - kSecondPartStart));
  return length;
}

std::optional<IpmbFrame> ReadIpmbFrame(std::span<const uint8_t> frame) {
  if (frame.size() < kIpmbOverhead) return std::nullopt;
  // The header checksum at byte 2 is skipped, and the body ends before the closing checksum.
  return IpmbFrame{{frame[0], frame[1], frame[3], frame[4], frame[5]},
                   frame.subspan(kIpmbHeader, frame.size() - kIpmbOverhead)};
}

bool IpmbChecksumsHold(std::span<const uint8_t> frame) {
  // Each part summed together with its own checksum gives 0.
  return frame.size() >= kIpmbOverhead && IpmbChecksum(frame.first(kFirstChecksumEnd)) == 0 &&
         IpmbChecksum(frame.subspan(kSecondPartStart)) == 0;
}
