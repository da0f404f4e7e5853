// Builds HEX image files for tests: records of any type (with right or wrong
// checksums), comments, region maps, chosen line ends, and information blocks
// with correct or broken checksums at chosen flash addresses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hexfix {

using Bytes = std::vector<uint8_t>;

// The bytes of one information block. Fields are put at explicit offsets;
// Sealed() sets the last word so that the block's 16-bit words sum to zero.
class BlockBytes {
 public:
  BlockBytes(std::string_view cookie, size_t size);

  BlockBytes& U8(size_t offset, uint8_t value);
  BlockBytes& U16(size_t offset, uint16_t value);
  BlockBytes& U32(size_t offset, uint32_t value);
  // Text without a terminator; the rest of the field stays as it is.
  BlockBytes& Text(size_t offset, std::string_view text);

  // With a correct checksum word.
  Bytes Sealed() const;
  // With the checksum word off by one.
  Bytes Broken() const;
  // Exactly as set, checksum word included.
  const Bytes& Raw() const { return bytes_; }

 private:
  Bytes bytes_;
};

// Typical blocks; adjust their fields before sealing.
BlockBytes BootBlock(uint8_t version = 6);  // "BMC" at 0x20 of platform "TESTPLAT", v1.2
BlockBytes OpBlock(uint8_t version = 6);    // v3.4
// layout 1 (84 bytes), 2 (100 bytes) or 3 (72 bytes); version = layout unless given
BlockBytes PiaBlock(uint8_t layout, int version = -1);
BlockBytes EfsBlock(uint8_t version = 1);

// The 16-bit little-endian word sum the image checks.
uint16_t WordSumOf(const Bytes& bytes);

enum class LineEnd { Lf, CrLf };

// Text of a HEX file, line by line.
class HexBuilder {
 public:
  explicit HexBuilder(LineEnd end = LineEnd::CrLf) : end_(end) {}

  // Any line as it stands (comments, region map lines, garbage); the line end
  // is added.
  HexBuilder& Line(std::string_view text);
  // Bytes as they stand, no line end added.
  HexBuilder& Raw(std::string_view text);
  // A record with its correct checksum.
  HexBuilder& Record(uint8_t type, uint16_t address, const Bytes& data = {});
  // A record with the given checksum byte.
  HexBuilder& RecordWithChecksum(uint8_t type, uint16_t address, const Bytes& data, uint8_t checksum);
  // An extended linear address record for `segment`.
  HexBuilder& Segment(uint16_t segment);
  // Data records for `bytes` at flash address `address`, at most `perRecord`
  // bytes each, never crossing a 64 KiB boundary; an extended linear address
  // record is written whenever the segment differs from the last one written.
  HexBuilder& Data(uint32_t address, const Bytes& bytes, size_t perRecord = 16);
  // `count` bytes of `value` at `address`, as Data.
  HexBuilder& Fill(uint32_t address, uint32_t count, uint8_t value, size_t perRecord = 32);
  // The end of file record.
  HexBuilder& End();

  const std::string& Text() const { return text_; }

 private:
  LineEnd end_;
  std::string text_;
  int64_t segment_ = -1;
};

// The text of one record line without its line end.
std::string RecordLine(uint8_t type, uint16_t address, const Bytes& data, int checksum = -1);

// A file with the given contents in the temporary directory, removed with the
// object.
class TempFile {
 public:
  explicit TempFile(std::string_view contents, std::string_view suffix = ".hex");
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& path() const { return path_; }
  const char* c_str() const { return path_.c_str(); }

 private:
  std::string path_;
};

}  // namespace hexfix
