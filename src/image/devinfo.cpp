#include "image/devinfo.h"

#include <memory>
#include <new>

#include "front/args.h"
#include "front/errors.h"
#include "image/hexfile.h"

namespace {

constexpr int kFileNotFound = 2;
constexpr int kInvalidHexFile = 3;
constexpr int kOutOfMemory = 10;
constexpr int kWriteError = 36;

bool NoError() { return !ErrorPending(); }

// printf's conversions for the dump's fixed-width numbers.
unsigned long Long(uint32_t value) { return value; }

// The PIA header's area table, shared by the 84- and 100-byte layouts. The
// fault indication lines come before the sensor lines, as the dump has always
// shown them.
void WriteAreaTable(FILE* out, const PIAHeader& header) {
  std::fprintf(out, " Device Cfg Area Offset: 0x%04X\n", header.deviceCfgAreaOffset);
  std::fprintf(out, "   Device Cfg Area Size: 0x%04X\n", header.deviceCfgAreaSize);
  std::fprintf(out, " Signal Cfg Area Offset: 0x%04X\n", header.signalCfgAreaOffset);
  std::fprintf(out, "   Signal Cfg Area Size: 0x%04X\n", header.signalCfgAreaSize);
  std::fprintf(out, "Fault Indication Offset: 0x%04X\n", header.faultIndicationOffset);
  std::fprintf(out, "  Fault Indication Size: 0x%04X\n", header.faultIndicationSize);
  std::fprintf(out, " Sensor Cfg Area Offset: 0x%04X\n", header.sensorCfgAreaOffset);
  std::fprintf(out, "   Sensor Cfg Area Size: 0x%04X\n", header.sensorCfgAreaSize);
  std::fprintf(out, " Attn Mgr Tables Offset: 0x%04X\n", header.attnMgrTablesOffset);
  std::fprintf(out, "   Attn Mgr Tables Size: 0x%04X\n", header.attnMgrTablesSize);
  std::fprintf(out, "Feature Cfg Area Offset: 0x%04X\n", header.featureCfgAreaOffset);
  std::fprintf(out, "  Feature Cfg Area Size: 0x%04X\n", header.featureCfgAreaSize);
  std::fprintf(out, "    BMC Msg Area Offset: 0x%04X\n", header.bmcMsgAreaOffset);
  std::fprintf(out, "      BMC Msg Area Size: 0x%04X\n", header.bmcMsgAreaSize);
  std::fprintf(out, "   BIOS Msg Area Offset: 0x%04X\n", header.biosMsgAreaOffset);
  std::fprintf(out, "     BIOS Msg Area Size: 0x%04X\n", header.biosMsgAreaSize);
}

// The lines every PIA header layout starts with.
void WritePiaHead(FILE* out, const PIAHeader& header) {
  std::fputs("Printing PIAHeader\n", out);
  std::fprintf(out, "                 Cookie: %s\n", header.cookie.c_str());
  std::fprintf(out, "                Version: %i\n", header.version);
  std::fprintf(out, "                   Size: %i\n", header.size);
  std::fprintf(out, "        Format Revision: %i\n", header.formatRevision);
  std::fprintf(out, "       Instance Version: %i\n", header.instanceVersion);
  std::fprintf(out, "                   Date: %s\n", header.date.c_str());
}

void WritePiaChecksums(FILE* out, const PIAHeader& header) {
  std::fprintf(out, "           PIA Checksum: 0x%04X\n", header.piaChecksum);
  std::fprintf(out, "        Header Checksum: 0x%04X\n", header.headerChecksum);
}

void WriteCreatorId(FILE* out, const PIAHeader& header) {
  std::fprintf(out, "             Creator ID: 0x%02hX 0x%02hX 0x%02hX\n", header.creatorId[0],
               header.creatorId[1], header.creatorId[2]);
}

void WritePlatform(FILE* out, const PIAHeader& header) {
  std::fprintf(out, "            Platform ID: 0x%04hX\n", header.platformId);
  std::fprintf(out, "         Platform Group: 0x%04hX\n", header.platformGroup);
}

void WritePiaRange(FILE* out, const PIAHeader& header) {
  std::fprintf(out, "          Start Address: 0x%08lX\n", Long(header.startAddress));
  std::fprintf(out, "            End Address: 0x%08lX\n", Long(header.endAddress));
}

}  // namespace

void WriteBootInfo(FILE* out, const BootDeviceInfoBlock& block) {
  std::fputs("Printing BootDeviceInfoBlock\n", out);
  std::fprintf(out, "                 Cookie: %s\n", block.cookie.c_str());
  std::fprintf(out, "                Version: %i\n", block.version);
  std::fprintf(out, "                   Size: %i\n", block.size);
  std::fprintf(out, "          Platform Name: %s\n", block.platformName.c_str());
  std::fprintf(out, "                Acronym: %s\n", block.acronym.c_str());
  std::fprintf(out, "        Primary Address: 0x%02hX\n", block.primaryAddress);
  std::fprintf(out, "      Secondary Address: 0x%02hX\n", block.secondaryAddress);
  std::fprintf(out, "             Flash Type: 0x%02hX\n", block.flashType);
  std::fprintf(out, "           Reserved (1): 0x%02hX 0x%02hX\n", block.reserved1[0], block.reserved1[1]);
  std::fprintf(out, "             Boot Start: 0x%08lX\n", Long(block.bootStart));
  std::fprintf(out, "               Boot End: 0x%08lX\n", Long(block.bootEnd));
  std::fprintf(out, "           Reserved (2): 0x%08hX 0x%08hX\n", static_cast<uint16_t>(block.reserved2[0]),
               static_cast<uint16_t>(block.reserved2[1]));
  std::fprintf(out, "          Major Version: 0x%04hX\n", block.majorVersion);
  std::fprintf(out, "          Minor Version: 0x%04hX\n", block.minorVersion);
  std::fprintf(out, "                   Date: %s\n", block.date.c_str());
  std::fprintf(out, "                   Time: %s\n", block.time.c_str());
  std::fprintf(out, "           Reserved (3): 0x%02hX 0x%02hX\n", block.reserved3[0], block.reserved3[1]);
  std::fprintf(out, "               Checksum: 0x%04X\n", block.checksum);
}

void WriteOpInfo(FILE* out, const OpDeviceInfoBlock& block) {
  std::fputs("Printing OpDeviceInfoBlock\n", out);
  std::fprintf(out, "                 Cookie: %s\n", block.cookie.c_str());
  std::fprintf(out, "                Version: %i\n", block.version);
  std::fprintf(out, "                   Size: %i\n", block.size);
  std::fprintf(out, "           Reserved (1): 0x%02hX 0x%02hX\n", block.reserved1[0], block.reserved1[1]);
  std::fprintf(out, "               Op Start: 0x%08lX\n", Long(block.opStart));
  std::fprintf(out, "                 Op End: 0x%08lX\n", Long(block.opEnd));
  std::fprintf(out, "                 Op Run: 0x%08lX\n", Long(block.opRun));
  std::fprintf(out, "           Reserved (2): 0x%08hX 0x%08hX\n", static_cast<uint16_t>(block.reserved2[0]),
               static_cast<uint16_t>(block.reserved2[1]));
  std::fprintf(out, "          Major Version: 0x%04hX\n", block.majorVersion);
  std::fprintf(out, "          Minor Version: 0x%04hX\n", block.minorVersion);
  std::fprintf(out, "                   Date: %s\n", block.date.c_str());
  std::fprintf(out, "                   Time: %s\n", block.time.c_str());
  std::fprintf(out, "           Reserved (3): 0x%02hX 0x%02hX\n", block.reserved3[0], block.reserved3[1]);
  std::fprintf(out, "               Checksum: 0x%04X\n", block.checksum);
}

void WritePiaHeader(FILE* out, const PIAHeader& header, uint8_t layout) {
  WritePiaHead(out, header);
  if (layout == kPiaLayout72) {
    WriteCreatorId(out, header);
    std::fprintf(out, "           pad (1): 0x%02hX\n", header.pad1);
    WritePlatform(out, header);
    std::fprintf(out, "         BIOS ID String: %s\n", header.biosIdString.c_str());
    WritePiaRange(out, header);
    std::fprintf(out, "           No Of Areas: 0x%04X\n", header.noOfAreas);
    std::fprintf(out, "           pad (2) : 0x%04X\n", header.pad2);
    WritePiaChecksums(out, header);
    return;
  }
  std::fprintf(out, "           Reserved (1): 0x%02hX\n", header.reserved1);
  WriteCreatorId(out, header);
  WritePlatform(out, header);
  if (layout == kPiaLayout100)
    std::fprintf(out, "         BIOS ID String: %s\n", header.biosIdString.c_str());
  WritePiaRange(out, header);
  WriteAreaTable(out, header);
  WritePiaChecksums(out, header);
}

void WriteEfsInfo(FILE* out, const EFSDeviceInfoBlock& block) {
  std::fputs("Printing EFSDeviceInfoBlock\n", out);
  std::fprintf(out, "                 Cookie: %s\n", block.cookie.c_str());
  std::fprintf(out, "                Version: %i\n", block.version);
  std::fprintf(out, "                   Size: %i\n", block.size);
  std::fprintf(out, "                Acronym: %s\n", block.acronym.c_str());
  std::fprintf(out, "        Primary Address: 0x%02hX\n", block.primaryAddress);
  std::fprintf(out, "          Platform Name: %s\n", block.platformName.c_str());
  std::fprintf(out, "        Content Version: %s\n", block.contentVersion.c_str());
  std::fprintf(out, "              EFS Start: 0x%08lX\n", Long(block.efsStart));
  std::fprintf(out, "                EFS End: 0x%08lX\n", Long(block.efsEnd));
  std::fprintf(out, "          Major Version: 0x%04hX\n", block.majorVersion);
  std::fprintf(out, "          Minor Version: 0x%04hX\n", block.minorVersion);
  std::fprintf(out, "                   Date: %s\n", block.date.c_str());
  std::fprintf(out, "                   Time: %s\n", block.time.c_str());
  std::fprintf(out, "           Reserved (1): 0x%02hX 0x%02hX\n", block.reserved1[0], block.reserved1[1]);
  std::fprintf(out, "               Checksum: 0x%04X\n", block.checksum);
}

void DumpFileImage(const CArgs& args) {
  FILE* out = std::fopen(args.devInfoFile.c_str(), "w+");
  if (!out) RECORD_ERROR(kFileNotFound);
  if (NoError()) {
    std::unique_ptr<CHexImage> image(new (std::nothrow) CHexImage(args.hexFile.c_str()));
    const bool ready = image && image->Init();
    if (!ready) {
      RECORD_ERROR(kOutOfMemory);
    } else {
      std::fprintf(stderr, "Loading %s\n", args.hexFile.c_str());
      image->Load();
      if (NoError() && image->bootPresent) WriteBootInfo(out, image->bootInfo);
      if (NoError() && image->opPresent) WriteOpInfo(out, image->opInfo);
      if (NoError() && image->piaPresent) WritePiaHeader(out, image->piaHeader, image->piaLayout);
      if (NoError() && image->efsPresent) WriteEfsInfo(out, image->efsInfo);
    }
    if (ErrorPending()) RECORD_ERROR(kInvalidHexFile);
  }
  if (!out) return;
  // A dump that could not be written completely must not pass for a good one.
  const bool writeFailed = std::ferror(out) != 0;
  if (std::fclose(out) != 0 || writeFailed) RECORD_ERROR(kWriteError);
}
