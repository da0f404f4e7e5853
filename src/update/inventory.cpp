#include "update/inventory.h"

#include <cstdio>

#include "core/errors.h"
#include "image/imageload.h"
#include "transport/fwxfer.h"

namespace {

bool NoError() { return !ErrorPending(); }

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
  if (ErrorPending()) return;
  std::printf("\n%s", kInventoryFrame);
  std::printf("Inventory on address 0x%02X\n", address);
  std::printf(kMiniVersionLine, major, minor);
  std::fputs(kInventoryFrame, stdout);
}
