// Builds thermal poller firmware files for tests: an information record with
// a right or wrong sum, an image around it, and the HEX text of the image.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "hex_fixture.h"

namespace moxifix {

using hexfix::Bytes;

inline constexpr uint8_t kData = 0x00;
inline constexpr uint8_t kSegmentAddress = 0x02;
inline constexpr uint8_t kLinearAddress = 0x04;
inline constexpr uint8_t kStartLinear = 0x05;

struct Info {
  uint8_t recordVersion = 2;
  uint8_t idByte = 0x42;
  uint16_t idWord = 0xBEEF;
  uint8_t fwVersion = 0x17;
  uint8_t bootLoaderVersion = 0x03;
};

// The 51-byte information record; its checked sum (the low byte of the word
// sum of bytes 0 .. 49, so the sum of the bytes at even offsets) is made zero
// through byte 48 unless `broken`.
inline Bytes InfoRecord(const Info& info, bool broken = false) {
  Bytes record(51, 0x00);
  const std::string cookie = "*MOXICodeInfo*";
  std::copy(cookie.begin(), cookie.end(), record.begin());
  record[16] = info.recordVersion;
  record[17] = info.idByte;
  record[19] = static_cast<uint8_t>(info.idWord);
  record[20] = static_cast<uint8_t>(info.idWord >> 8);
  record[21] = info.fwVersion;
  record[22] = info.bootLoaderVersion;
  record[50] = 0x5A;  // outside the sum
  uint8_t lowBytes = 0;
  for (size_t i = 0; i < 50; i += 2) lowBytes = static_cast<uint8_t>(lowBytes + record[i]);
  record[48] = static_cast<uint8_t>(-lowBytes + (broken ? 1 : 0));
  return record;
}

// An image of `size` bytes counting up from 0x10, with `record` at `at`.
inline Bytes Image(size_t size, const Bytes& record = InfoRecord({}), size_t at = 16) {
  Bytes image(size);
  for (size_t i = 0; i < size; ++i) image[i] = static_cast<uint8_t>(0x10 + i);
  if (at + record.size() > size) {
    ADD_FAILURE() << "the record does not fit the image";
    return image;
  }
  std::copy(record.begin(), record.end(), image.begin() + static_cast<long>(at));
  return image;
}

// Data records from address 0, 16 bytes each, then the end record.
inline std::string FileText(const Bytes& image, hexfix::LineEnd end = hexfix::LineEnd::CrLf) {
  hexfix::HexBuilder hex(end);
  for (size_t at = 0; at < image.size(); at += 16) {
    const size_t n = std::min<size_t>(16, image.size() - at);
    hex.Record(kData, static_cast<uint16_t>(at),
               Bytes(image.begin() + static_cast<long>(at), image.begin() + static_cast<long>(at + n)));
  }
  return hex.End().Text();
}

}  // namespace moxifix
