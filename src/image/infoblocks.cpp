/*
 * Decodes the four information blocks from fixed little-endian offsets and decides which block
 * versions each reader accepts. Every decoder starts with the shared head (cookie, version, size)
 * and reads text through TextField, so no field reads past its width. Boot and operational blocks
 * share one end-address rule keyed on their version. PIA headers are decoded by layout, and
 * layouts 1 and 2 share one 18-word area table placed at different offsets.
 */
#include "image/infoblocks.h"

#include <cstring>

namespace {

// Widths of fixed text fields; a field shorter than its width ends at its first zero byte.
constexpr size_t kCookieWidth = 16;
constexpr size_t kDateWidth = 12;
constexpr size_t kTimeWidth = 12;
constexpr size_t kPlatformNameWidth = 16;
constexpr size_t kAcronymWidth = 5;
constexpr size_t kBiosIdWidth = 16;
constexpr size_t kContentVersionWidth = 32;

// Lengths PiaLayoutSize gives the three PIA layouts: layout 1's table at 48 plus 36 bytes ends at
// 84, layout 2's at 64 ends at 100, and layout 3's last checksum at 70 ends at 72.
constexpr uint32_t kPiaLayout84Size = 84;
constexpr uint32_t kPiaLayout100Size = 100;
constexpr uint32_t kPiaLayout72Size = 72;

// Boot and operational code blocks of this version end their range one past
// the area; later versions name the last address.
constexpr uint8_t kExclusiveEndVersion = 5;
// BootVersionValid and OpVersionValid accept only this version and kExclusiveEndVersion.
constexpr uint8_t kInclusiveEndVersion = 6;
// Version a controller's EFS block must carry; a block read from an image file may carry any
// version.
constexpr uint8_t kEfsControllerVersion = 1;

// Fields shared by every block: cookie at 0, version at 16, size at 17.
template <typename Block>
void DecodeHead(const uint8_t* bytes, Block& block) {
  // The 16-byte cookie fills bytes 0 to 15, so version and size follow it directly.
  block.cookie = TextField(bytes, kCookieWidth);
  block.version = bytes[16];
  block.size = bytes[17];
}

// Version 5 with end 0x10000 gives 0xFFFF, and version 6 with end 0xFFFF gives the same. A
// version-5 end of 0 wraps to 0xFFFFFFFF.
uint32_t LastOf(uint8_t version, uint32_t end) { return version == kExclusiveEndVersion ? end - 1 : end; }

// An exclusive end at or below the start leaves no byte (and an end of 0 no
// last address at all).
bool InOrder(uint8_t version, uint32_t start, uint32_t end) {
  // With start and end both 0x1000, version 5 gives false (no byte) and version 6 gives true (one
  // byte).
  return version == kExclusiveEndVersion ? end > start : end >= start;
}

// The 18 offset/size words of layouts 1 and 2, in block order, from `bytes`.
void DecodeAreaTable(const uint8_t* bytes, PIAHeader& header) {
  // Block order: each area's offset, then its size, then the two checksums, 36 bytes in all.
  uint16_t* const fields[] = {
      &header.deviceCfgAreaOffset,   &header.deviceCfgAreaSize,    &header.signalCfgAreaOffset,
      &header.signalCfgAreaSize,     &header.sensorCfgAreaOffset,  &header.sensorCfgAreaSize,
      &header.faultIndicationOffset, &header.faultIndicationSize,  &header.attnMgrTablesOffset,
      &header.attnMgrTablesSize,     &header.featureCfgAreaOffset, &header.featureCfgAreaSize,
      &header.bmcMsgAreaOffset,      &header.bmcMsgAreaSize,       &header.biosMsgAreaOffset,
      &header.biosMsgAreaSize,       &header.piaChecksum,          &header.headerChecksum,
  };
  for (uint16_t* field : fields) {
    *field = GetLe16(bytes);
    bytes += 2;
  }
}

}  // namespace

// The loop stops while a whole word remains, so an odd length's last byte is not summed. The
// 32-bit total is cut to 16 bits, which gives the modulo.
uint16_t WordSum(const uint8_t* bytes, size_t length) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < length; i += 2) sum += GetLe16(bytes + i);
  return static_cast<uint16_t>(sum);
}

// memchr is limited to `width`; with no zero byte the whole width is kept.
std::string TextField(const uint8_t* bytes, size_t width) {
  const void* zero = std::memchr(bytes, 0, width);
  const size_t length = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - bytes) : width;
  return std::string(reinterpret_cast<const char*>(bytes), length);
}

// Both blocks go through the shared helpers, so their version decides the end convention in one
// place.
uint32_t BootDeviceInfoBlock::LastAddress() const { return LastOf(version, bootEnd); }
uint32_t OpDeviceInfoBlock::LastAddress() const { return LastOf(version, opEnd); }
bool BootDeviceInfoBlock::HasArea() const { return InOrder(version, bootStart, bootEnd); }
bool OpDeviceInfoBlock::HasArea() const { return InOrder(version, opStart, opEnd); }

uint32_t PiaLayoutSize(uint8_t layout) {
  switch (layout) {
    case kPiaLayout84:
      return kPiaLayout84Size;
    case kPiaLayout100:
      return kPiaLayout100Size;
    case kPiaLayout72:
      return kPiaLayout72Size;
    default:
      // Covers kPiaLayoutNone and any other value.
      return 0;
  }
}

// The checksum at 90 ends the block at 92, its kSize.
void DecodeBootInfo(const uint8_t* bytes, BootDeviceInfoBlock& block) {
  DecodeHead(bytes, block);
  block.platformName = TextField(bytes + 18, kPlatformNameWidth);
  block.acronym = TextField(bytes + 34, kAcronymWidth);
  block.primaryAddress = bytes[39];
  block.secondaryAddress = bytes[40];
  block.flashType = bytes[41];
  block.reserved1 = {bytes[42], bytes[43]};
  block.bootStart = GetLe32(bytes + 44);
  block.bootEnd = GetLe32(bytes + 48);
  block.reserved2 = {GetLe32(bytes + 52), GetLe32(bytes + 56)};
  block.majorVersion = GetLe16(bytes + 60);
  block.minorVersion = GetLe16(bytes + 62);
  block.date = TextField(bytes + 64, kDateWidth);
  block.time = TextField(bytes + 76, kTimeWidth);
  block.reserved3 = {bytes[88], bytes[89]};
  block.checksum = GetLe16(bytes + 90);
}

// The checksum at 70 ends the block at 72, its kSize.
void DecodeOpInfo(const uint8_t* bytes, OpDeviceInfoBlock& block) {
  DecodeHead(bytes, block);
  block.reserved1 = {bytes[18], bytes[19]};
  block.opStart = GetLe32(bytes + 20);
  block.opEnd = GetLe32(bytes + 24);
  block.opRun = GetLe32(bytes + 28);
  block.reserved2 = {GetLe32(bytes + 32), GetLe32(bytes + 36)};
  block.majorVersion = GetLe16(bytes + 40);
  block.minorVersion = GetLe16(bytes + 42);
  block.date = TextField(bytes + 44, kDateWidth);
  block.time = TextField(bytes + 56, kTimeWidth);
  block.reserved3 = {bytes[68], bytes[69]};
  block.checksum = GetLe16(bytes + 70);
}

void DecodePiaHeader(const uint8_t* bytes, uint8_t layout, PIAHeader& header) {
  // Reset first, so fields this layout lacks stay zero or empty; an unknown layout leaves only the
  // head and the fields common to all layouts.
  header = PIAHeader{};
  DecodeHead(bytes, header);
  header.formatRevision = bytes[18];
  header.instanceVersion = bytes[19];
  header.date = TextField(bytes + 20, kDateWidth);
  header.platformId = GetLe16(bytes + 36);
  header.platformGroup = GetLe16(bytes + 38);
  switch (layout) {
    case kPiaLayout84:
      header.reserved1 = bytes[32];
      header.creatorId = {bytes[33], bytes[34], bytes[35]};
      header.startAddress = GetLe32(bytes + 40);
      header.endAddress = GetLe32(bytes + 44);
      DecodeAreaTable(bytes + 48, header);
      break;
    // Same as layout 1, except a 16-byte BIOS id at 40 moves the addresses and the area table 16
    // bytes later.
    case kPiaLayout100:
      header.reserved1 = bytes[32];
      header.creatorId = {bytes[33], bytes[34], bytes[35]};
      header.biosIdString = TextField(bytes + 40, kBiosIdWidth);
      header.startAddress = GetLe32(bytes + 56);
      header.endAddress = GetLe32(bytes + 60);
      DecodeAreaTable(bytes + 64, header);
      break;
    case kPiaLayout72:
      // Creator id moves to 32 to 34 with a pad byte at 35. An area count and a pad word take the
      // table's place, before the two checksums.
      header.creatorId = {bytes[32], bytes[33], bytes[34]};
      header.pad1 = bytes[35];
      header.biosIdString = TextField(bytes + 40, kBiosIdWidth);
      header.startAddress = GetLe32(bytes + 56);
      header.endAddress = GetLe32(bytes + 60);
      header.noOfAreas = GetLe16(bytes + 64);
      header.pad2 = GetLe16(bytes + 66);
      header.piaChecksum = GetLe16(bytes + 68);
      header.headerChecksum = GetLe16(bytes + 70);
      break;
    default:
      break;
  }
}

// The checksum at 110 ends the block at 112, its kSize.
void DecodeEfsInfo(const uint8_t* bytes, EFSDeviceInfoBlock& block) {
  DecodeHead(bytes, block);
  block.acronym = TextField(bytes + 18, kAcronymWidth);
  block.primaryAddress = bytes[23];
  block.platformName = TextField(bytes + 24, kPlatformNameWidth);
  block.contentVersion = TextField(bytes + 40, kContentVersionWidth);
  block.efsStart = GetLe32(bytes + 72);
  block.efsEnd = GetLe32(bytes + 76);
  block.majorVersion = GetLe16(bytes + 80);
  block.minorVersion = GetLe16(bytes + 82);
  block.date = TextField(bytes + 84, kDateWidth);
  block.time = TextField(bytes + 96, kTimeWidth);
  block.reserved1 = {bytes[108], bytes[109]};
  block.checksum = GetLe16(bytes + 110);
}

bool BootVersionValid(uint8_t version) {
  return version == kExclusiveEndVersion || version == kInclusiveEndVersion;
}

// Operational blocks accept the same versions as boot blocks.
bool OpVersionValid(uint8_t version) { return BootVersionValid(version); }

bool PiaVersionValid(BlockSource source, uint8_t layout, uint8_t version) {
  // Image files carry 72-byte headers with any version number in them.
  if (source == BlockSource::HexFile && layout == kPiaLayout72) return true;
  // Otherwise the version must equal the layout number; for example, a 100-byte header (layout 2)
  // must carry version 2.
  return version == layout;
}

bool EfsVersionValid(BlockSource source, uint8_t version) {
  // An image file's EFS block is accepted with any version.
  return source == BlockSource::HexFile || version == kEfsControllerVersion;
}
