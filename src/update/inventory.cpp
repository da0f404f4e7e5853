#include "update/inventory.h"

#include <cstdio>
#include <memory>
#include <new>

#include "front/args.h"
#include "front/errors.h"
#include "image/hexfile.h"
#include "transport/fwxfer.h"

namespace {

bool NoError() { return !ErrorPending(); }

void PrintVersion(const char* format, unsigned major, unsigned minor) {
  if (NoError()) std::printf(format, major, minor);
}

}  // namespace

void InventoryFile(const CArgs& args) {
  if (ErrorPending()) return;
  std::unique_ptr<CHexImage> image(new (std::nothrow) CHexImage(args.hexFile.c_str()));
  if (image) image->Init();
  if (!image || ErrorPending()) RECORD_ERROR(kErrOutOfMemory);
  std::fprintf(stderr, "Loading %s\n", args.hexFile.c_str());
  if (NoError()) image->Load();
  if (NoError()) {
    std::fputs(kInventoryFrame, stdout);
    std::printf("Inventory on %s\n", args.hexFile.c_str());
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
  if (ErrorPending()) RECORD_ERROR(kErrInvalidHexFile);
}

void InventoryMiniBmc(const CArgs& args) {
  uint8_t major = 0;
  uint8_t minor = 0;
  CFwXfer::Instance().GetVersion(args.address, major, minor);
  if (ErrorPending()) return;
  std::printf("\n%s", kInventoryFrame);
  std::printf("Inventory on address 0x%02X\n", args.address);
  std::printf(kMiniVersionLine, major, minor);
  std::fputs(kInventoryFrame, stdout);
}
