// The IPMB frame, written once for everything that builds or reads one: the
// bridged requests and their answers, the -useKVH3 frames, and the virtual
// board's BMC and responders.
//
//   [to][NetFn/LUN][checksum][from][seq/LUN][command][body...][checksum]
//
// A request goes to the responder from the requester; its answer goes back the
// other way, with the completion code as the first body byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

inline constexpr size_t kIpmbHeader = 6;    // to .. command
inline constexpr size_t kIpmbOverhead = 7;  // the header and the closing checksum

struct IpmbHeader {
  uint8_t to = 0;        // 8-bit slave address of the receiver
  uint8_t netFnLun = 0;  // NetFn << 2 | the receiver's LUN
  uint8_t from = 0;      // 8-bit slave address of the sender
  uint8_t seqLun = 0;    // sequence number << 2 | the sender's LUN
  uint8_t command = 0;

  friend bool operator==(const IpmbHeader&, const IpmbHeader&) = default;
};

struct IpmbFrame {
  IpmbHeader header;
  std::span<const uint8_t> body;  // without the closing checksum
};

// Two's complement of the 8-bit sum; 0 for no bytes.
uint8_t IpmbChecksum(std::span<const uint8_t> bytes);

// A six-bit field (NetFn, sequence number) over a two-bit LUN.
constexpr uint8_t PackNetFnLun(uint8_t upper, uint8_t lun) {
  return static_cast<uint8_t>((upper << 2) | (lun & 0x03));
}

// Writes the frame with both checksums into `out`; its length, or 0 when `out`
// cannot hold body.size() + kIpmbOverhead bytes.
size_t WriteIpmbFrame(const IpmbHeader& header, std::span<const uint8_t> body, std::span<uint8_t> out);

// The fields of a frame of at least kIpmbOverhead bytes; the checksums are not
// judged here (see IpmbChecksumsHold).
std::optional<IpmbFrame> ReadIpmbFrame(std::span<const uint8_t> frame);

// True when both checksums of a frame of at least kIpmbOverhead bytes add up.
bool IpmbChecksumsHold(std::span<const uint8_t> frame);
