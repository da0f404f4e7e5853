/*
 * Writes the information blocks of a firmware image (boot, op code, PIA header and EFS) to a text
 * file, one field per line. The image comes either from a hex file loaded by LoadOperationImage or
 * from a controller's flash, which CSysImage reads segment by segment while the controller is in
 * transfer mode. Private helpers write the line groups that several block kinds share, and the
 * four public writers call them in a fixed order. Failures go to the global error list. Each dump
 * step runs only while no error is pending, and the dump file is closed at the end whenever it was
 * opened.
 */
#include "image/devinfo.h"

#include <array>
#include <filesystem>
#include <memory>
#include <new>
#include <string>

#include "core/errors.h"
#include "image/imageload.h"
#include "image/syshex.h"
#include "transport/fwxfer.h"

namespace {

// True while the error list holds no pending error. The dump steps test it so that everything
// after the first failure is skipped.
bool NoError() { return !ErrorPending(); }

// The dump reads at most the segments 0x000 .. 0x0FE.
constexpr uint16_t kDumpSegments = 255;

// Closes the dump; one that could not be written completely must not pass for
// a good one.
void CloseDump(FILE* out) {
  // The stream's error flag is read before fclose, because the stream cannot be queried once it is
  // closed. A failed earlier fprintf and a failed final flush both count as a write error.
  const bool writeFailed = std::ferror(out) != 0;
  if (std::fclose(out) != 0 || writeFailed) RECORD_ERROR(kErrWriteError);
}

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

// The title and the three lines every block starts with.
void WriteHead(FILE* out, const char* title, const std::string& cookie, unsigned version, unsigned size) {
  std::fprintf(out, "Printing %s\n", title);
  std::fprintf(out, "                 Cookie: %s\n", cookie.c_str());
  std::fprintf(out, "                Version: %i\n", version);
  std::fprintf(out, "                   Size: %i\n", size);
}

// The version, date and time lines of the Boot Block, Op Code and EFS blocks.
void WriteVersionDate(FILE* out, uint16_t major, uint16_t minor, const std::string& date,
                      const std::string& time) {
  std::fprintf(out, "          Major Version: 0x%04hX\n", major);
  std::fprintf(out, "          Minor Version: 0x%04hX\n", minor);
  std::fprintf(out, "                   Date: %s\n", date.c_str());
  std::fprintf(out, "                   Time: %s\n", time.c_str());
}

// The two reserved bytes under `label` and the checksum that end those blocks.
void WriteTail(FILE* out, const char* label, const std::array<uint8_t, 2>& reserved, uint16_t checksum) {
  std::fprintf(out, "           %s: 0x%02hX 0x%02hX\n", label, reserved[0], reserved[1]);
  std::fprintf(out, "               Checksum: 0x%04X\n", checksum);
}

// The second reserved words of the Boot Block and Op Code blocks, each shown
// as its low 16 bits.
void WriteReserved2(FILE* out, const std::array<uint32_t, 2>& reserved) {
  // For example, a reserved word 0x12345678 is cast to 0x5678 and printed as 0x00005678.
  std::fprintf(out, "           Reserved (2): 0x%08hX 0x%08hX\n", static_cast<uint16_t>(reserved[0]),
               static_cast<uint16_t>(reserved[1]));
}

// The lines every PIA header layout starts with.
void WritePiaHead(FILE* out, const PIAHeader& header) {
  // Shared by all three PIA layouts, so the cookie, version, size, revisions and date always come
  // first.
  WriteHead(out, "PIAHeader", header.cookie, header.version, header.size);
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

// The boot block's lines: head, names, both addresses, flash type, reserved bytes, boot range,
// second reserved words, version and date, then the reserved tail and checksum.
void WriteBootInfo(FILE* out, const BootDeviceInfoBlock& block) {
  WriteHead(out, "BootDeviceInfoBlock", block.cookie, block.version, block.size);
  std::fprintf(out, "          Platform Name: %s\n", block.platformName.c_str());
  std::fprintf(out, "                Acronym: %s\n", block.acronym.c_str());
  std::fprintf(out, "        Primary Address: 0x%02hX\n", block.primaryAddress);
  std::fprintf(out, "      Secondary Address: 0x%02hX\n", block.secondaryAddress);
  std::fprintf(out, "             Flash Type: 0x%02hX\n", block.flashType);
  std::fprintf(out, "           Reserved (1): 0x%02hX 0x%02hX\n", block.reserved1[0], block.reserved1[1]);
  std::fprintf(out, "             Boot Start: 0x%08lX\n", Long(block.bootStart));
  std::fprintf(out, "               Boot End: 0x%08lX\n", Long(block.bootEnd));
  WriteReserved2(out, block.reserved2);
  WriteVersionDate(out, block.majorVersion, block.minorVersion, block.date, block.time);
  WriteTail(out, "Reserved (3)", block.reserved3, block.checksum);
}

void WriteOpInfo(FILE* out, const OpDeviceInfoBlock& block) {
  WriteHead(out, "OpDeviceInfoBlock", block.cookie, block.version, block.size);
  std::fprintf(out, "           Reserved (1): 0x%02hX 0x%02hX\n", block.reserved1[0], block.reserved1[1]);
  std::fprintf(out, "               Op Start: 0x%08lX\n", Long(block.opStart));
  std::fprintf(out, "                 Op End: 0x%08lX\n", Long(block.opEnd));
  std::fprintf(out, "                 Op Run: 0x%08lX\n", Long(block.opRun));
  WriteReserved2(out, block.reserved2);
  WriteVersionDate(out, block.majorVersion, block.minorVersion, block.date, block.time);
  WriteTail(out, "Reserved (3)", block.reserved3, block.checksum);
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
  // The 84- and 100-byte layouts start with a reserved byte and end with the area table before the
  // checksums.
  std::fprintf(out, "           Reserved (1): 0x%02hX\n", header.reserved1);
  WriteCreatorId(out, header);
  WritePlatform(out, header);
  // Only the 100-byte layout has a BIOS ID string. Any other layout value reaching this line gets
  // the 84-byte lines without it.
  if (layout == kPiaLayout100)
    std::fprintf(out, "         BIOS ID String: %s\n", header.biosIdString.c_str());
  WritePiaRange(out, header);
  WriteAreaTable(out, header);
  WritePiaChecksums(out, header);
}

// EFS blocks have no second reserved words. Their tail uses the label "Reserved (1)".
void WriteEfsInfo(FILE* out, const EFSDeviceInfoBlock& block) {
  WriteHead(out, "EFSDeviceInfoBlock", block.cookie, block.version, block.size);
  std::fprintf(out, "                Acronym: %s\n", block.acronym.c_str());
  std::fprintf(out, "        Primary Address: 0x%02hX\n", block.primaryAddress);
  std::fprintf(out, "          Platform Name: %s\n", block.platformName.c_str());
  std::fprintf(out, "        Content Version: %s\n", block.contentVersion.c_str());
  std::fprintf(out, "              EFS Start: 0x%08lX\n", Long(block.efsStart));
  std::fprintf(out, "                EFS End: 0x%08lX\n", Long(block.efsEnd));
  WriteVersionDate(out, block.majorVersion, block.minorVersion, block.date, block.time);
  WriteTail(out, "Reserved (1)", block.reserved1, block.checksum);
}

void DumpFileImage(const std::string& devInfoFile, const std::string& hexFile) {
  // The dump file is emptied before the image is read: naming the image itself
  // as the dump would destroy it.
  std::error_code ignored;
  // If either path does not exist yet, for example a dump not yet created, the error_code overload
  // returns false, so the dump goes ahead.
  if (std::filesystem::equivalent(devInfoFile, hexFile, ignored)) {
    RECORD_ERROR(kErrInvalidArgument);
    return;
  }
  FILE* out = std::fopen(devInfoFile.c_str(), "w+");
  if (!out) RECORD_ERROR(kErrHexFileNotFound);
  if (NoError()) {
    const std::unique_ptr<CHexImage> image = LoadOperationImage(hexFile);
    // The blocks follow in the order boot, op code, PIA, EFS. Each is written only when the load
    // marked it present and no error is pending.
    if (NoError() && image->bootPresent) WriteBootInfo(out, image->bootInfo);
    if (NoError() && image->opPresent) WriteOpInfo(out, image->opInfo);
    if (NoError() && image->piaPresent) WritePiaHeader(out, image->piaHeader, image->piaLayout);
    if (NoError() && image->efsPresent) WriteEfsInfo(out, image->efsInfo);
  }
  if (out) CloseDump(out);
}

void DumpSystemImage(const std::string& devInfoFile, uint8_t address, bool noExit) {
  FILE* out = std::fopen(devInfoFile.c_str(), "w+");
  if (!out) RECORD_ERROR(kErrHexFileNotFound);
  if (address == 0) RECORD_ERROR(kErrControllerNotFound);
  CFwXfer& xfer = CFwXfer::Instance();
  if (NoError()) {
    // Any error pending after the request is followed by kErrEnterTransferMode, and nothing is
    // read.
    xfer.EnterFwTransferMode(address);
    if (ErrorPending()) RECORD_ERROR(kErrEnterTransferMode);
  }
  std::unique_ptr<CSysImage> image;
  if (NoError()) {
    // A failed allocation and a failed Init are both recorded as out of memory.
    image.reset(new (std::nothrow) CSysImage(address));
    if (!image || !image->Init()) {
      RECORD_ERROR(kErrOutOfMemory);
    } else {
      // The loop stops at the first error. For example, if segment 0x40 is refused, segments 0x41
      // to 0xFE are never read.
      for (uint16_t segment = 0; segment < kDumpSegments && NoError(); ++segment) image->ReadSegment(segment);
      // The controller refused a segment beyond the end of its flash: the dump is complete.
      const int last = CErrorList::Instance().HasError();
      // Only these two error codes are cleared. Any other pending error stays recorded.
      if (last == kErrReadError2 || last == kErrSetSegmentFailure) CErrorList::Instance().Clear();
      // These writes do not check the error list. Every block found in the segments read so far is
      // written, even when an error remains pending.
      if (image->bootFound) WriteBootInfo(out, image->bootInfo);
      if (image->opFound) WriteOpInfo(out, image->opInfo);
      if (image->piaFound) WritePiaHeader(out, image->piaHeader, image->piaLayout);
      if (image->efsFound) WriteEfsInfo(out, image->efsInfo);
    }
  }
  // Transfer mode is left even after a failed read, unless `noExit` is set. This happens before
  // the dump file is closed.
  if (address != 0 && !noExit) xfer.ExitFwTransferMode(address, false);
  if (out) CloseDump(out);
}
