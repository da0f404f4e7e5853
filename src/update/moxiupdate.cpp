#include "update/moxiupdate.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>

#include "core/errors.h"
#include "update/inventory.h"
#include "update/moxifile.h"

namespace {

bool NoError() { return !ErrorPending(); }

}  // namespace

void InventoryMoxiFile(const std::string& hexFile) {
  std::unique_ptr<CMoxiFile> file(new (std::nothrow) CMoxiFile(hexFile));
  if (!file) {
    std::fputs("Out Of Memory\n", stdout);
    RECORD_ERROR(kErrOutOfMemory);
  }
  if (NoError()) {
    std::fprintf(stderr, "Loading file %s...\n", file->FileName().c_str());
    if (file->Load() != kMoxiOk) {
      RECORD_ERROR(kErrFileRead);
      std::fputs("\n ERROR:Error reading hex file\n", stdout);
    }
  }
  uint8_t fwVersion = 0;
  uint8_t bootLoaderVersion = 0;
  uint16_t idWord = 0;
  uint32_t size = 0;
  uint8_t idByte = 0;
  if (NoError() && file->GetInfo(fwVersion, bootLoaderVersion, idWord, size, idByte) != kMoxiOk) {
    RECORD_ERROR(static_cast<int>(kMoxiFileNotLoaded));
  }
  if (NoError()) {
    std::fputs(kInventoryFrame, stdout);
    std::fprintf(stdout, "MOXI Poller Inventory in %s:\n", file->FileName().c_str());
  }
  if (NoError() && fwVersion != 0) std::fprintf(stdout, "Firmware Version         %x\n", fwVersion);
  if (NoError() && bootLoaderVersion != 0)
    std::fprintf(stdout, "Boot loader              %x\n", bootLoaderVersion);
  if (NoError()) std::fputs(kInventoryFrame, stdout);
  if (ErrorPending()) RECORD_ERROR(kErrInvalidHexFile);
}
