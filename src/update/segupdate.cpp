#include "update/segupdate.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>

#include "core/errors.h"
#include "core/question.h"
#include "core/stop.h"
#include "image/hexfile.h"
#include "image/syshex.h"
#include "platform/platform.h"
#include "transport/fwxfer.h"
#include "transport/ipmi.h"
#include "update/areaupdate.h"
#include "update/rangexfer.h"
#include "update/update_options.h"

namespace {

bool NoError() { return !ErrorPending(); }

constexpr uint32_t kLastOffset = 0xFFFF;

// The image must be meant for the controller: by the BIOS it runs with for a
// BMC image with a named PIA, else by the Boot Block's platform name.
void CheckPlatform(const CHexImage& image, uint8_t address) {
  std::unique_ptr<CSysImage> flash(new (std::nothrow) CSysImage(address));
  if (!flash || !flash->Init()) {
    RECORD_ERROR(kErrOutOfMemory);
    return;
  }
  const BootDeviceInfoBlock& boot = image.bootInfo;
  flash->ReadBootBlock(boot.bootStart, boot.bootEnd + (boot.version == 6 ? 1 : 0));
  if (ErrorPending()) return;
  const bool namedPia = boot.acronym == "BMC" && boot.primaryAddress == kBmcAddress && image.piaPresent &&
                        (image.piaLayout == kPiaLayout100 || image.piaLayout == kPiaLayout72);
  const std::string& wanted = image.piaHeader.biosIdString;
  const bool fits = namedPia ? !wanted.empty() && ReadBiosVersion().find(wanted) != std::string::npos
                             : boot.platformName == flash->bootInfo.platformName;
  if (!fits) {
    std::fputs("Platform names don't match.\n", stderr);
    std::fputs("The update can not continue.\n", stderr);
    RECORD_ERROR(kErrInvalidHexForPlatform);
  }
}

}  // namespace

void UpdateBySegment(CHexImage& image, const UpdateOptions& args) {
  CFwXfer& xfer = CFwXfer::Instance();
  const uint8_t address = args.address;
  // Address 0 is the bus's general call: nothing may be sent to it.
  if (address == 0) RECORD_ERROR(kErrControllerNotFound);
  if (NoError()) xfer.EnterFwTransferMode(address);
  if (NoError() && args.upload && !args.noPc) CheckPlatform(image, address);
  const uint32_t chunk = args.dirHsc ? kRangeHscChunk : kRangeChunk;
  for (uint32_t segment = 0; segment < CHexImage::kSegmentCount && NoError(); ++segment) {
    if (image.segmentPos[segment] == CHexImage::kNoPosition) continue;
    if (StopPoint()) break;
    image.LoadSegment(segment);
    const CMemImage& window = *image.memImage;
    // A segment whose extended address record carries no data has nothing to offer.
    if (window.low > window.high) continue;
    // A record that runs past the segment's end leaves bytes beyond it in the
    // window; the segment itself ends at its last offset.
    const uint32_t lo = segment << 16 | window.low;
    const uint32_t hi = segment << 16 | std::min(window.high, kLastOffset);
    std::printf("\nSegment address range %04X:%04X -> %04X:%04X\n", lo >> 16, lo & 0xFFFF, hi >> 16,
                hi & 0xFFFF);
    char question[64];
    std::snprintf(question, sizeof question, "Do you want to %s segment %i? [Y,N,ESC]",
                  args.upload ? "upload" : "verify", static_cast<int>(segment));
    const int key = AskChoice(question, "YN");
    if (key == kKeyEscape) {
      RECORD_ERROR(kErrUploadAborted);
    } else if (key == 'Y') {
      if (NoError() && args.upload) UploadRange(image, address, lo, hi, chunk, "Seg", args);
      if (NoError()) VerifyRange(image, address, lo, hi, chunk, "Seg");
    }
  }
  if (address != 0 && !args.noExit) xfer.ExitFwTransferMode(address, false);
}
