// The information blocks each firmware area carries: their layouts, cookies,
// checksum rule and which versions each reader accepts. Blocks are decoded
// from their little-endian bytes field by field, never cast onto a buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

// Little-endian fields of fixed layouts.
inline uint16_t GetLe16(const uint8_t* bytes) {
  return static_cast<uint16_t>(bytes[0] | static_cast<uint16_t>(bytes[1]) << 8);
}
inline uint32_t GetLe32(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// Sum of the `length` / 2 little-endian 16-bit words at `bytes`, modulo 0x10000.
// A block is intact when the sum over its whole length is zero.
uint16_t WordSum(const uint8_t* bytes, size_t length);

// A fixed-width text field: its bytes up to the first zero byte or the width.
std::string TextField(const uint8_t* bytes, size_t width);

struct BootDeviceInfoBlock {
  static constexpr const char* kCookie = "*BootInfo*";
  static constexpr uint32_t kCookieLength = 10;
  static constexpr uint32_t kSize = 92;

  std::string cookie;
  uint8_t version = 0;
  uint8_t size = 0;
  std::string platformName;
  std::string acronym;
  uint8_t primaryAddress = 0;
  uint8_t secondaryAddress = 0;
  uint8_t flashType = 0;
  std::array<uint8_t, 2> reserved1{};
  uint32_t bootStart = 0;
  uint32_t bootEnd = 0;  // version 5: first address after the area; version 6: its last address
  std::array<uint32_t, 2> reserved2{};
  uint16_t majorVersion = 0;
  uint16_t minorVersion = 0;
  std::string date;
  std::string time;
  std::array<uint8_t, 2> reserved3{};
  uint16_t checksum = 0;

  // Last flash address of the boot block, whichever end convention `version` uses.
  uint32_t LastAddress() const;
  // Whether the block names an area of at least one byte (its start not above its end).
  bool HasArea() const;
};

struct OpDeviceInfoBlock {
  static constexpr const char* kCookie = "*OpCodeInfo*";
  static constexpr uint32_t kCookieLength = 12;
  static constexpr uint32_t kSize = 72;

  std::string cookie;
  uint8_t version = 0;
  uint8_t size = 0;
  std::array<uint8_t, 2> reserved1{};
  uint32_t opStart = 0;
  uint32_t opEnd = 0;  // same end convention as BootDeviceInfoBlock::bootEnd
  uint32_t opRun = 0;
  std::array<uint32_t, 2> reserved2{};
  uint16_t majorVersion = 0;
  uint16_t minorVersion = 0;
  std::string date;
  std::string time;
  std::array<uint8_t, 2> reserved3{};
  uint16_t checksum = 0;

  uint32_t LastAddress() const;
  bool HasArea() const;
};

// The PIA header in any of its three layouts; fields a layout lacks stay zero.
struct PIAHeader {
  static constexpr const char* kCookie = "*PltfrmInfArea*";
  static constexpr uint32_t kCookieLength = 15;
  static constexpr uint32_t kSize = 100;  // the largest layout, the one searched for

  std::string cookie;
  uint8_t version = 0;
  uint8_t size = 0;
  uint8_t formatRevision = 0;
  uint8_t instanceVersion = 0;
  std::string date;
  uint8_t reserved1 = 0;  // layouts 1 and 2
  std::array<uint8_t, 3> creatorId{};
  uint8_t pad1 = 0;  // layout 3
  uint16_t platformId = 0;
  uint16_t platformGroup = 0;
  std::string biosIdString;  // layouts 2 and 3
  uint32_t startAddress = 0;
  uint32_t endAddress = 0;  // last address of the PIA
  // Layouts 1 and 2.
  uint16_t deviceCfgAreaOffset = 0;
  uint16_t deviceCfgAreaSize = 0;
  uint16_t signalCfgAreaOffset = 0;
  uint16_t signalCfgAreaSize = 0;
  uint16_t sensorCfgAreaOffset = 0;
  uint16_t sensorCfgAreaSize = 0;
  uint16_t faultIndicationOffset = 0;
  uint16_t faultIndicationSize = 0;
  uint16_t attnMgrTablesOffset = 0;
  uint16_t attnMgrTablesSize = 0;
  uint16_t featureCfgAreaOffset = 0;
  uint16_t featureCfgAreaSize = 0;
  uint16_t bmcMsgAreaOffset = 0;
  uint16_t bmcMsgAreaSize = 0;
  uint16_t biosMsgAreaOffset = 0;
  uint16_t biosMsgAreaSize = 0;
  // Layout 3.
  uint16_t noOfAreas = 0;
  uint16_t pad2 = 0;
  // All layouts.
  uint16_t piaChecksum = 0;
  uint16_t headerChecksum = 0;
};

struct EFSDeviceInfoBlock {
  static constexpr const char* kCookie = "*EFS_Image*";
  static constexpr uint32_t kCookieLength = 11;
  static constexpr uint32_t kSize = 112;

  std::string cookie;
  uint8_t version = 0;
  uint8_t size = 0;
  std::string acronym;
  uint8_t primaryAddress = 0;
  std::string platformName;
  std::string contentVersion;
  uint32_t efsStart = 0;
  uint32_t efsEnd = 0;  // last address of the EFS area
  uint16_t majorVersion = 0;
  uint16_t minorVersion = 0;
  std::string date;
  std::string time;
  std::array<uint8_t, 2> reserved1{};
  uint16_t checksum = 0;
};

// PIA header layouts, as FindBlock reports them.
inline constexpr uint8_t kPiaLayoutNone = 0;
inline constexpr uint8_t kPiaLayout84 = 1;
inline constexpr uint8_t kPiaLayout100 = 2;
inline constexpr uint8_t kPiaLayout72 = 3;

// Byte length of a PIA header layout; 0 for an unknown layout.
uint32_t PiaLayoutSize(uint8_t layout);

// Decoders: `bytes` holds the block's full length (for the PIA header, the
// length of `layout`). Every field is replaced.
void DecodeBootInfo(const uint8_t* bytes, BootDeviceInfoBlock& block);
void DecodeOpInfo(const uint8_t* bytes, OpDeviceInfoBlock& block);
void DecodePiaHeader(const uint8_t* bytes, uint8_t layout, PIAHeader& header);
void DecodeEfsInfo(const uint8_t* bytes, EFSDeviceInfoBlock& block);

// Who read the block: an image file accepts a little more than a controller's
// flash (a PIA header of layout 3 of any version, an EFS block of any version).
enum class BlockSource { HexFile, Controller };

bool BootVersionValid(uint8_t version);
bool OpVersionValid(uint8_t version);
bool PiaVersionValid(BlockSource source, uint8_t layout, uint8_t version);
bool EfsVersionValid(BlockSource source, uint8_t version);
