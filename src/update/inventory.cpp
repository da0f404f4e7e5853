/*
 * Prints the firmware area versions held in an image file, reported by a mini BMC, or run by a
 * controller, framed by kInventoryFrame lines. Every step checks the shared error list first, so
 * the first failure stops any further output and stays pending for the caller. A controller
 * inventory reads the Op Code version in normal mode, then the Boot Block version in transfer
 * mode, and finally leaves transfer mode.
 */
#include "update/inventory.h"

#include <cstdio>

#include "core/errors.h"
#include "core/stop.h"
#include "image/imageload.h"
#include "transport/fwxfer.h"
#include "transport/ipmi.h"

namespace {

bool NoError() { return !ErrorPending(); }

// Prints only while no error is pending, so a failed earlier step also suppresses the later
// version lines.
void PrintVersion(const char* format, unsigned major, unsigned minor) {
  if (NoError()) std::printf(format, major, minor);
}

}  // namespace

void InventoryFile(const std::string& hexFile) {
  if (ErrorPending()) return;
  const std::unique_ptr<CHexImage> image = LoadOperationImage(hexFile);
  if (NoError()) {
    std::fputs(kInventoryFrame, stdout);
    std::printf("Inventory on %s\n", hexFile.c_str());
    if (image->bootPresent)
      PrintVersion(kBootVersionLine, image->bootInfo.majorVersion, image->bootInfo.minorVersion);
    if (image->opPresent)
      PrintVersion(kOpVersionLine, image->opInfo.majorVersion, image->opInfo.minorVersion);
    if (image->piaPresent) {
      // PIA has no major and minor version; its format revision and instance version fill those
      // two fields.
      PrintVersion(kPiaVersionLine, image->piaHeader.formatRevision, image->piaHeader.instanceVersion);
    }
    if (image->efsPresent)
      PrintVersion(kEfsVersionLine, image->efsInfo.majorVersion, image->efsInfo.minorVersion);
  }
  if (NoError()) std::fputs(kInventoryFrame, stdout);
}

void InventoryMiniBmc(uint8_t address) {
  uint8_t major = 0;
  uint8_t minor = 0;
  CFwXfer::Instance().GetVersion(address, major, minor);
  // Both numbers are read before anything is printed, so a failed query prints nothing at all.
  if (ErrorPending()) return;
  std::printf("\n%s", kInventoryFrame);
  std::printf("Inventory on address 0x%02X\n", address);
  std::printf(kMiniVersionLine, major, minor);
  std::fputs(kInventoryFrame, stdout);
}

void InventoryController(uint8_t address, bool noExit) {
  CFwXfer& xfer = CFwXfer::Instance();
  if (NoError()) std::fputs(kInventoryFrame, stdout);
  switch (xfer.GetMode(address)) {
    case kModeNormal:
      std::printf("Inventory on address 0x%02X\n", address);
      break;
    case kModeTransfer:
      std::printf("Inventory on address 0x%02X\n", address);
      std::printf("The device is in fw transfer mode.\n");
      if (!noExit) xfer.ExitFwTransferMode(address, false);
      break;
    default:
      // Scripts probe addresses with this: no controller there is no error.
      std::printf("Could not communicate with device at address 0x%02X\n", address);
      CErrorList::Instance().Clear();
      return;
  }

  BmcVersions versions;
  // The mode is asked for again because a controller found in transfer mode may have been taken
  // out of it above.
  if (xfer.GetMode(address) == kModeNormal && NoError()) {
    if (address == kBmcAddress) {
      xfer.GetBmcVersions(kBmcAddress, versions);
    } else {
      AreaVersion& op = versions.op;
      xfer.GetVersion(address, op.major, op.minor);
      op.known = NoError();
    }
  }
  // Any other controller tells its Boot Block version only while its boot block runs.
  if (address != kBmcAddress && !StopPoint()) xfer.EnterFwTransferMode(address);
  if (xfer.GetMode(address) == kModeTransfer && NoError()) {
    AreaVersion& boot = versions.boot;
    xfer.GetVersion(address, boot.major, boot.minor);
    boot.known = NoError();
  }
  if (NoError()) {
    for (const auto& [line, version] :
         {std::pair{kBootVersionLine, versions.boot}, std::pair{kOpVersionLine, versions.op},
          std::pair{kPiaVersionLine, versions.pia}}) {
      if (version.known) std::printf(line, version.major, version.minor);
    }
  }
  if (NoError()) std::fputs(kInventoryFrame, stdout);
  // This runs even after a failure, so the controller does not stay in transfer mode.
  if (!noExit && address != kBmcAddress) xfer.ExitFwTransferMode(address, false);
}
