// One record of a HEX image file, read from its line. Both passes of the image
// reader parse every record through here, so this is where loading spends its
// time: on x86-64 the digits are checked and converted 16 at a time, elsewhere
// one pair at a time; both give the same answer for every line.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

constexpr size_t kMaxRecordData = 64;

constexpr uint8_t kRecordData = 0x00;
constexpr uint8_t kRecordEnd = 0x01;
constexpr uint8_t kRecordExtendedSegment = 0x02;
constexpr uint8_t kRecordStartSegment = 0x03;
constexpr uint8_t kRecordExtendedLinear = 0x04;
constexpr uint8_t kRecordStartLinear = 0x05;

struct HexRecord {
  // The record's bytes as written: count, address high and low, type, data,
  // checksum.
  static constexpr size_t kHeaderBytes = 4;
  uint8_t bytes[kHeaderBytes + kMaxRecordData + 1];

  uint8_t length() const { return bytes[0]; }
  uint16_t address() const { return static_cast<uint16_t>(bytes[1] << 8 | bytes[2]); }
  uint8_t type() const { return bytes[3]; }
  const uint8_t* data() const { return bytes + kHeaderBytes; }
  // Characters of the record's line up to its checksum, ":" included.
  size_t digitsEnd() const { return 1 + 2 * (kHeaderBytes + length() + 1); }
};

constexpr std::array<int8_t, 256> MakeHexDigits() {
  std::array<int8_t, 256> digits{};
  for (size_t c = 0; c < digits.size(); ++c) digits[c] = -1;
  for (int i = 0; i < 10; ++i) digits['0' + i] = static_cast<int8_t>(i);
  for (int i = 0; i < 6; ++i) {
    digits['a' + i] = static_cast<int8_t>(10 + i);
    digits['A' + i] = static_cast<int8_t>(10 + i);
  }
  return digits;
}
// The value of each character as a hex digit, -1 for none.
inline constexpr std::array<int8_t, 256> kHexDigits = MakeHexDigits();

// The two ways of parsing a record line, each callable on any machine that
// has it so that both are tested; ParseRecord below is the faster one.
bool ParseRecordScalar(const char* line, size_t length, HexRecord& record);
#if defined(__SSE2__)
#define TOLVANEX_HEX_VECTOR 1
bool ParseRecordVector(const char* line, size_t length, HexRecord& record);
#endif

// A record line: ":" and hex digits only, at most kMaxRecordData bytes, all of
// them inside the `length` characters, a correct checksum, and the two bytes
// a linear address needs. Anything after the checksum is ignored. On false
// `record` holds nothing of use.
inline bool ParseRecord(const char* line, size_t length, HexRecord& record) {
#if defined(TOLVANEX_HEX_VECTOR)
  return ParseRecordVector(line, length, record);
#else
  return ParseRecordScalar(line, length, record);
#endif
}
