/*
 * Implements the test HEX fixtures. BlockBytes writes little-endian fields at fixed offsets into a
 * zero-filled buffer, and Sealed then fills the last word so that the block's word sum comes out
 * zero; the block factories preset typical boot, operational, platform-info and EFS blocks.
 * RecordLine formats one record with its checksum. HexBuilder appends records line by line and
 * remembers the last segment it wrote, so Data emits an extended linear address record only when
 * the segment changes. TempFile writes text to a uniquely named temporary file that is removed
 * with the object.
 */
#include "hex_fixture.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace hexfix {

namespace {

// One segment; Data splits records at this boundary so no record's 16-bit address wraps.
constexpr uint32_t kSegmentBytes = 0x10000;

void AppendHexByte(std::string& text, uint8_t value) {
  static const char kDigits[] = "0123456789ABCDEF";
  text.push_back(kDigits[value >> 4]);
  text.push_back(kDigits[value & 0x0F]);
}

}  // namespace

// The cookie goes at offset 0 through Text, so a cookie longer than `size` throws
// std::out_of_range.
BlockBytes::BlockBytes(std::string_view cookie, size_t size) : bytes_(size, 0) { Text(0, cookie); }

// at() throws std::out_of_range past the end, so a field outside the block fails instead of
// growing it.
BlockBytes& BlockBytes::U8(size_t offset, uint8_t value) {
  bytes_.at(offset) = value;
  return *this;
}

// Low byte first; U32 builds on this the same way, e.g. 0x0003FFFF becomes FF FF 03 00.
BlockBytes& BlockBytes::U16(size_t offset, uint16_t value) {
  U8(offset, static_cast<uint8_t>(value));
  return U8(offset + 1, static_cast<uint8_t>(value >> 8));
}

BlockBytes& BlockBytes::U32(size_t offset, uint32_t value) {
  U16(offset, static_cast<uint16_t>(value));
  return U16(offset + 2, static_cast<uint16_t>(value >> 16));
}

BlockBytes& BlockBytes::Text(size_t offset, std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) U8(offset + i, static_cast<uint8_t>(text[i]));
  return *this;
}

// The last word is zeroed first so the old checksum drops out of the sum. It is then set to
// 0x10000 minus the other words' sum; e.g. a sum of 0x1234 gives 0xEDCC, and the total wraps to
// 0x0000.
Bytes BlockBytes::Sealed() const {
  BlockBytes copy = *this;
  const size_t last = bytes_.size() - 2;
  copy.U16(last, 0);
  copy.U16(last, static_cast<uint16_t>(0x10000 - WordSumOf(copy.bytes_)));
  return copy.bytes_;
}

Bytes BlockBytes::Broken() const {
  Bytes bytes = Sealed();
  // Flipping the low bit of the checksum word changes the word sum by exactly one.
  bytes[bytes.size() - 2] ^= 0x01;
  return bytes;
}

// The 32-bit sum is truncated, so the result is the sum modulo 0x10000; an odd trailing byte is
// left out.
uint16_t WordSumOf(const Bytes& bytes) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) sum += bytes[i] | bytes[i + 1] << 8;
  return static_cast<uint16_t>(sum);
}

BlockBytes BootBlock(uint8_t version) {
  BlockBytes block("*BootInfo*", 92);
  block.U8(16, version).U8(17, 92).Text(18, "TESTPLAT").Text(34, "BMC").U8(39, 0x20).U8(40, 0x00);
  block.U8(41, 0x01).U32(44, 0x00000000).U32(48, 0x0000FFFF).U16(60, 1).U16(62, 2);
  block.Text(64, "01/02/2024").Text(76, "12:34:56");
  return block;
}

BlockBytes OpBlock(uint8_t version) {
  BlockBytes block("*OpCodeInfo*", 72);
  block.U8(16, version).U8(17, 72).U32(20, 0x00010000).U32(24, 0x0003FFFF).U32(28, 0x00010100);
  block.U16(40, 3).U16(42, 4).Text(44, "02/03/2024").Text(56, "01:02:03");
  return block;
}

BlockBytes PiaBlock(uint8_t layout, int version) {
  // Layout 1 gives 84 bytes, 2 gives 100, and any other value gives 72.
  const size_t size = layout == 1 ? 84 : layout == 2 ? 100 : 72;
  BlockBytes block("*PltfrmInfArea*", size);
  // With the default version of -1, the layout number is stored as the version byte.
  block.U8(16, static_cast<uint8_t>(version < 0 ? layout : version)).U8(17, static_cast<uint8_t>(size));
  block.U8(18, 5).U8(19, 6).Text(20, "03/04/2024").U16(36, 0x1234).U16(38, 0x0001);
  if (layout == 1) {
    block.U8(32, 0x11).U8(33, 0xA1).U8(34, 0xA2).U8(35, 0xA3).U32(40, 0x00040000).U32(44, 0x0004FFFF);
  } else {
    block.Text(40, "BIOSID01").U32(56, 0x00040000).U32(60, 0x0004FFFF);
    if (layout == 2) block.U8(32, 0x11).U8(33, 0xA1).U8(34, 0xA2).U8(35, 0xA3);
    if (layout == 3) block.U8(32, 0xA1).U8(33, 0xA2).U8(34, 0xA3).U8(35, 0x5A).U16(64, 7).U16(66, 0x0102);
  }
  return block;
}

BlockBytes EfsBlock(uint8_t version) {
  BlockBytes block("*EFS_Image*", 112);
  block.U8(16, version).U8(17, 112).Text(18, "BMC").U8(23, 0x20).Text(24, "TESTPLAT").Text(40, "EFS-1.0");
  block.U32(72, 0x00050000).U32(76, 0x0005FFFF).U16(80, 7).U16(82, 8);
  block.Text(84, "04/05/2024").Text(96, "05:06:07");
  return block;
}

std::string RecordLine(uint8_t type, uint16_t address, const Bytes& data, int checksum) {
  // The length field is a single byte.
  if (data.size() > 0xFF) throw std::invalid_argument("record data longer than 255 bytes");
  std::string text = ":";
  uint32_t sum = static_cast<uint32_t>(data.size()) + (address >> 8) + (address & 0xFF) + type;
  AppendHexByte(text, static_cast<uint8_t>(data.size()));
  AppendHexByte(text, static_cast<uint8_t>(address >> 8));
  AppendHexByte(text, static_cast<uint8_t>(address));
  AppendHexByte(text, type);
  for (uint8_t byte : data) {
    AppendHexByte(text, byte);
    sum += byte;
  }
  // The default is the two's complement of the low byte. E.g. data 12 34 at 0x0010, type 00: the
  // sum is 0x58, so the checksum is A8 and the line reads :020010001234A8. A low byte of 0 gives
  // 0x100, which the cast turns into 00.
  AppendHexByte(text,
                checksum < 0 ? static_cast<uint8_t>(0x100 - (sum & 0xFF)) : static_cast<uint8_t>(checksum));
  return text;
}

HexBuilder& HexBuilder::Line(std::string_view text) {
  text_.append(text);
  text_.append(end_ == LineEnd::CrLf ? "\r\n" : "\n");
  return *this;
}

HexBuilder& HexBuilder::Raw(std::string_view text) {
  text_.append(text);
  return *this;
}

HexBuilder& HexBuilder::Record(uint8_t type, uint16_t address, const Bytes& data) {
  return Line(RecordLine(type, address, data));
}

HexBuilder& HexBuilder::RecordWithChecksum(uint8_t type, uint16_t address, const Bytes& data,
                                           uint8_t checksum) {
  return Line(RecordLine(type, address, data, checksum));
}

HexBuilder& HexBuilder::Segment(uint16_t segment) {
  segment_ = segment;
  return Record(0x04, 0, {static_cast<uint8_t>(segment >> 8), static_cast<uint8_t>(segment)});
}

HexBuilder& HexBuilder::Data(uint32_t address, const Bytes& bytes, size_t perRecord) {
  size_t done = 0;
  while (done < bytes.size()) {
    const uint32_t at = address + static_cast<uint32_t>(done);
    // segment_ starts at -1, so the first Data call always writes a segment record. Segment()
    // updates segment_ too.
    if (static_cast<int64_t>(at >> 16) != segment_) Segment(static_cast<uint16_t>(at >> 16));
    // E.g. 32 bytes at 0x1FFF8: 8 bytes go at FFF8 in segment 1, then a record for segment 2, then
    // the rest at 0000.
    const size_t toBoundary = kSegmentBytes - (at & 0xFFFF);
    const size_t count = std::min({perRecord, bytes.size() - done, toBoundary});
    Record(0x00, static_cast<uint16_t>(at), Bytes(bytes.begin() + done, bytes.begin() + done + count));
    done += count;
  }
  return *this;
}

HexBuilder& HexBuilder::Fill(uint32_t address, uint32_t count, uint8_t value, size_t perRecord) {
  return Data(address, Bytes(count, value), perRecord);
}

HexBuilder& HexBuilder::End() { return Record(0x01, 0); }

TempFile::TempFile(std::string_view contents, std::string_view suffix) {
  const char* dir = std::getenv("TMPDIR");
  std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/tvx_fixture_XXXXXX" + std::string(suffix);
  // The last `suffix.size()` characters are kept; mkstemps replaces the XXXXXX just before them.
  const int fd = mkstemps(pattern.data(), static_cast<int>(suffix.size()));
  if (fd < 0) throw std::runtime_error("cannot create a temporary file");
  size_t written = 0;
  while (written < contents.size()) {
    const ssize_t n = write(fd, contents.data() + written, contents.size() - written);
    // Short writes are continued; a failed or zero-length write throws. path_ is set only after
    // every byte is written.
    if (n <= 0) {
      close(fd);
      throw std::runtime_error("cannot write a temporary file");
    }
    written += static_cast<size_t>(n);
  }
  close(fd);
  path_ = pattern;
}

// A failed removal is ignored.
TempFile::~TempFile() { std::remove(path_.c_str()); }

}  // namespace hexfix
