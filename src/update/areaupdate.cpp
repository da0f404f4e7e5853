#include "update/areaupdate.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/errors.h"
#include "core/question.h"
#include "image/hexfile.h"
#include "image/syshex.h"
#include "platform/platform.h"
#include "transport/fwxfer.h"
#include "transport/ipmi.h"
#include "update/rangexfer.h"
#include "update/update_options.h"

namespace {

bool NoError() { return !ErrorPending(); }

// A current version as the flow keeps it; the EFS carries 16-bit parts.
struct Current {
  unsigned major = 0;
  unsigned minor = 0;
  bool known = false;
};

// Everything one run works with, so the steps stay small.
struct Run {
  Run(CHexImage& image, UpdateOptions& args) : image(image), args(args) {}

  CHexImage& image;
  UpdateOptions& args;
  uint8_t address = 0;
  bool isVsc = false;
  bool platformChanged = false;
  uint32_t chunk = kRangeChunk;
  Current boot, op, pia, efs;
};

enum class Area { Boot, Op, Pia, Efs };
constexpr Area kAreas[] = {Area::Boot, Area::Op, Area::Pia, Area::Efs};

bool Selected(const Run& run, Area area) {
  switch (area) {
    case Area::Boot:
      return run.args.boot && run.image.bootPresent;
    case Area::Op:
      return run.args.op && run.image.opPresent;
    case Area::Pia:
      return run.args.pia && run.image.piaPresent;
    case Area::Efs:
      return run.args.efs && run.image.efsPresent;
  }
  return false;
}

const char* Label(Area area) {
  switch (area) {
    case Area::Boot:
      return "Boot Block";
    case Area::Op:
      return "Op Code   ";
    case Area::Pia:
      return "PIA       ";
    case Area::Efs:
      return "EFS       ";
  }
  return "";
}

const char* Name(Area area) {
  switch (area) {
    case Area::Boot:
      return "Boot Block";
    case Area::Op:
      return "Op Code";
    case Area::Pia:
      return "PIA";
    case Area::Efs:
      return "EFS";
  }
  return "";
}

Current& CurrentOf(Run& run, Area area) {
  switch (area) {
    case Area::Boot:
      return run.boot;
    case Area::Op:
      return run.op;
    case Area::Pia:
      return run.pia;
    case Area::Efs:
      break;
  }
  return run.efs;
}

// The image's version of an area: major and minor (the PIA's format revision
// and instance version).
Current ImageVersion(const CHexImage& image, Area area) {
  switch (area) {
    case Area::Boot:
      return {image.bootInfo.majorVersion, image.bootInfo.minorVersion, true};
    case Area::Op:
      return {image.opInfo.majorVersion, image.opInfo.minorVersion, true};
    case Area::Pia:
      return {image.piaHeader.formatRevision, image.piaHeader.instanceVersion, true};
    case Area::Efs:
      break;
  }
  return {image.efsInfo.majorVersion, image.efsInfo.minorVersion, true};
}

int UnknownBlockError(Area area) {
  switch (area) {
    case Area::Boot:
      return kErrUnknownBootBlock;
    case Area::Op:
      return kErrUnknownOpBlock;
    case Area::Pia:
      return kErrUnknownPiaHeader;
    case Area::Efs:
      break;
  }
  return kErrUnknownEfsBlock;
}

// The controller an area is written to: the PIA is always the BMC's.
uint8_t AddressOf(const Run& run, Area area) { return area == Area::Pia ? kBmcAddress : run.address; }

// An inclusive range of the image; ends beyond 32 bits stay beyond the flash
// address space, where the range operations refuse them.
struct Range {
  uint32_t start;
  uint32_t end;
};

Range RangeOf(uint64_t start, uint64_t last) {
  return {static_cast<uint32_t>(start), static_cast<uint32_t>(std::min<uint64_t>(last, UINT32_MAX))};
}

// The one range an area is verified over.
Range VerifyRangeOf(const CHexImage& image, Area area) {
  switch (area) {
    case Area::Boot:
      return {image.bootInfo.bootStart, image.bootInfo.LastAddress()};
    case Area::Op:
      return {image.opInfo.opStart, image.opInfo.LastAddress()};
    case Area::Pia:
      return {image.piaHeader.startAddress, image.piaHeader.endAddress};
    case Area::Efs:
      break;
  }
  return {image.efsInfo.efsStart, image.efsInfo.efsEnd};
}

// The ranges an area is written in: its region map when the image has one
// (the image reader refuses a region of no bytes).
std::vector<Range> UploadRangesOf(const CHexImage& image, Area area) {
  const std::vector<Region>* regions = area == Area::Boot ? &image.bootRegions
                                       : area == Area::Op ? &image.opRegions
                                                          : nullptr;
  if (regions == nullptr || regions->empty()) return {VerifyRangeOf(image, area)};
  std::vector<Range> ranges;
  for (const Region& region : *regions) {
    ranges.push_back(RangeOf(region.start, uint64_t{region.start} + region.size - 1));
  }
  return ranges;
}

void CannotContinue(const char* first, const char* second) {
  std::fputs(first, stderr);
  std::fputs(second, stderr);
  RECORD_ERROR(kErrInvalidHexForPlatform);
}

// A CSysImage ready to read from `address`, or null with 10 recorded.
std::unique_ptr<CSysImage> ReadyFlashImage(uint8_t address) {
  std::unique_ptr<CSysImage> flash(new (std::nothrow) CSysImage(address));
  if (!flash || !flash->Init()) {
    RECORD_ERROR(kErrOutOfMemory);
    return nullptr;
  }
  return flash;
}

uint8_t ChooseAddress(const CHexImage& image, const UpdateOptions& args) {
  if (!args.boot && !args.op && args.pia) return kBmcAddress;
  if (args.primary && image.bootPresent) return image.bootInfo.primaryAddress;
  if (image.bootPresent) return image.bootInfo.secondaryAddress;
  if (image.efsPresent && args.efs) return image.efsInfo.primaryAddress;
  return 0;
}

// The versions of the code the controller runs, before it enters transfer mode.
void ReadCurrentVersions(Run& run) {
  CFwXfer& xfer = CFwXfer::Instance();
  if (run.address == kBmcAddress) {
    BmcVersions versions;
    xfer.GetBmcVersions(kBmcAddress, versions);
    if (NoError()) {
      run.boot = {versions.boot.major, versions.boot.minor, versions.boot.known};
      run.op = {versions.op.major, versions.op.minor, versions.op.known};
    }
    return;
  }
  uint8_t major = 0, minor = 0;
  xfer.GetVersion(run.address, major, minor);
  const Current first{major, minor, true};
  xfer.GetVersion(run.address, major, minor);
  if (NoError()) {
    run.boot = first;
    run.op = {major, minor, true};
  }
}

// The Product ID the BMC reports in its Get Device ID answer; 0 when it does not answer.
uint16_t BmcProductId() {
  IpmiRequest request{};
  IpmiResponse response{};
  request.slaveAddress = kBmcAddress;
  request.netFn = kNetFnApp;
  request.command = kCmdGetDeviceId;
  if (CIpmi::Instance().SendMessage(request, response, kIpmiRetries) != 0) {
    RECORD_ERROR(kErrGetVersion);
    return 0;
  }
  constexpr size_t kProductIdLow = 9, kProductIdHigh = 10;
  return static_cast<uint16_t>(response.DataAt(kProductIdLow) | response.DataAt(kProductIdHigh) << 8);
}

bool BiosNamesPlatform(const std::string& biosIdString) {
  return !biosIdString.empty() && ReadBiosVersion().find(biosIdString) != std::string::npos;
}

void CheckBootBlockPlatform(Run& run) {
  const CHexImage& image = run.image;
  const std::unique_ptr<CSysImage> flash = ReadyFlashImage(run.address);
  if (!flash) return;
  constexpr uint32_t kBootReadFloor = 0x4000;
  const uint32_t end = image.bootInfo.bootEnd + (image.bootInfo.version == 6 ? 1 : 0);
  flash->ReadBootBlock(image.bootInfo.bootStart, std::max(end, kBootReadFloor));
  if (ErrorPending()) return;
  const bool bmcWithPia =
      image.bootInfo.acronym == "BMC" && image.bootInfo.primaryAddress == kBmcAddress && image.piaPresent;
  if (bmcWithPia && image.piaLayout == kPiaLayout100) {
    if (!BiosNamesPlatform(image.piaHeader.biosIdString)) {
      CannotContinue("Platform names don't match.\n", "The update can not continue.\n");
    }
  } else if (bmcWithPia && image.piaLayout == kPiaLayout72) {
    if (BmcProductId() != image.piaHeader.platformId) {
      CannotContinue("Platform names don't match.\n", "The update can not continue.\n");
    }
  } else if (image.bootInfo.platformName != flash->bootInfo.platformName) {
    CannotContinue("Platform names don't match in the Boot Block.\n", "The update cannot continue.\n");
  }
}

void CheckPia(Run& run) {
  const PIAHeader& wanted = run.image.piaHeader;
  const std::unique_ptr<CSysImage> flash = ReadyFlashImage(kBmcAddress);
  if (!flash) return;
  flash->ReadPia(wanted.startAddress, wanted.endAddress);
  if (ErrorPending()) return;
  // Without a header in the controller there is nothing to compare with: the
  // image cannot be shown to belong to this platform.
  const bool found = flash->piaLayout != kPiaLayoutNone;
  if (found) run.pia = {flash->piaHeader.formatRevision, flash->piaHeader.instanceVersion, true};
  if (run.args.noPc) return;
  if (!found || flash->piaHeader.platformGroup != wanted.platformGroup) {
    CannotContinue("Platform group IDs don't match in the PIA.\n", "The update cannot continue.\n");
  } else if (flash->piaHeader.platformId != wanted.platformId) {
    CannotContinue("Platform IDs don't match in the Boot Block.\n", "The update cannot continue.\n");
  }
}

void CheckEfs(Run& run) {
  const EFSDeviceInfoBlock& wanted = run.image.efsInfo;
  const std::unique_ptr<CSysImage> flash = ReadyFlashImage(run.address);
  if (!flash) return;
  flash->ReadEfs(wanted.efsStart, wanted.efsEnd);
  if (ErrorPending()) return;
  run.efs = {flash->efsInfo.majorVersion, flash->efsInfo.minorVersion, true};
  if (wanted.platformName != flash->efsInfo.platformName) {
    CannotContinue("Platform names don't match in the EFS.\n", "The update cannot continue.\n");
  }
}

// -nodownrev: no area may go to a lower major, nor to a lower minor.
void CheckVersionFloor(Run& run) {
  for (const Area area : kAreas) {
    if (!Selected(run, area)) continue;
    const Current& current = CurrentOf(run, area);
    const Current wanted = ImageVersion(run.image, area);
    if (!current.known) {
      RECORD_ERROR(UnknownBlockError(area));
    } else if (NoError() && (current.major > wanted.major || current.minor > wanted.minor)) {
      std::fputs(" -nodownrev option selected, cannot update to lower version\n", stderr);
      std::fputs("The update cannot continue.\n", stderr);
      RECORD_ERROR(kErrDownRev);
    }
  }
}

void PrintVersionLines(Run& run) {
  for (const Area area : kAreas) {
    if (!Selected(run, area)) continue;
    const Current& current = CurrentOf(run, area);
    const Current wanted = ImageVersion(run.image, area);
    if (current.known) {
      std::fprintf(stderr, "Uploading %s from %X.%02X to %X.%02X\n", Name(area), current.major, current.minor,
                   wanted.major, wanted.minor);
    } else {
      std::fprintf(stderr, "Uploading %s from UNKNOWN to %X.%02X\n", Name(area), wanted.major, wanted.minor);
    }
  }
}

uint32_t BootChecksum(const Run& run) {
  const BootDeviceInfoBlock& boot = run.image.bootInfo;
  uint32_t checksum = 0xFFFF;
  const uint16_t segment = static_cast<uint16_t>(boot.bootStart >> 16);
  const uint16_t start = static_cast<uint16_t>(((boot.bootStart & 0xFFFF) + 1) & ~1u);
  const uint16_t end = static_cast<uint16_t>(boot.bootEnd & 0xFFFF);
  CFwXfer::Instance().GetRangeChecksum(run.address, segment, start, end, checksum);
  return checksum & 0xFFFF;
}

// A chip erase the image asks for: one byte written at the Boot Block's start
// wipes the flash, which the Boot Block's checksum shows; both areas are then
// written whatever was selected.
void ChipErase(Run& run) {
  const CHexImage& image = run.image;
  UpdateOptions& args = run.args;
  if (!(image.bootPresent && image.opPresent && (args.boot || args.op))) {
    std::fputs("Invalid ChipErase command.\n", stderr);
    RECORD_ERROR(kErrChipEraseCommand);
    return;
  }
  // The checksums are asked for and answered in post-verify mode too: only
  // they tell whether the erase wiped the areas that must then be rewritten.
  const uint32_t before = BootChecksum(run);
  if (ErrorPending()) return;
  std::fputs("Erasing the flash.\n", stderr);
  const uint32_t at = image.bootInfo.bootStart;
  const uint8_t erase = 0xFF;
  CFwXfer& xfer = CFwXfer::Instance();
  const XferResult first = xfer.WriteData(run.address, static_cast<uint16_t>(at >> 16),
                                          static_cast<uint16_t>(at & 0xFFFF), 1, &erase);
  if (first.hscReset) {
    xfer.WriteData(run.address, static_cast<uint16_t>(at >> 16), static_cast<uint16_t>(at & 0xFFFF), 1,
                   &erase);
  }
  const uint32_t after = NoError() ? BootChecksum(run) : before;
  if (NoError() && before != after) {
    std::printf("Updating Boot Block and Op Code.\n");
    args.boot = true;
    args.op = true;
  }
}

void Program(Run& run) {
  PrintVersionLines(run);
  if (!run.args.nonInteractive && AskChoice("Do you want to continue to upload? [Y,N]", "YN") != 'Y') {
    RECORD_ERROR(kErrUploadAborted);
  }
  if (NoError() && run.image.chipErase) ChipErase(run);
  for (const Area area : kAreas) {
    if (ErrorPending() || !Selected(run, area)) continue;
    for (const Range& range : UploadRangesOf(run.image, area)) {
      UploadRange(run.image, AddressOf(run, area), range.start, range.end, run.chunk, Label(area), run.args);
      if (ErrorPending()) break;
    }
    if (area == Area::Boot && NoError() && run.args.restartBoot) {
      CFwXfer::Instance().ExitFwTransferMode(run.address, false);
      CFwXfer::Instance().EnterFwTransferMode(run.address);
    }
  }
}

void Verify(Run& run) {
  if (run.args.postVerify) {
    std::fputs("Change from programming phase to verification phase\n", stderr);
    CFwXfer::Instance().ExitFwTransferMode(run.address, false);
    run.args.noExit = true;
  }
  for (const Area area : kAreas) {
    if (ErrorPending() || !Selected(run, area)) continue;
    const Range range = VerifyRangeOf(run.image, area);
    VerifyRange(run.image, AddressOf(run, area), range.start, range.end, run.chunk, Label(area));
  }
}

// SMBIOS: the entry point is looked for in the BIOS area on 16-byte
// boundaries; its table is a run of structures, each a formatted part whose
// length is its byte 1, then a set of strings ending with two zero bytes.
constexpr uint64_t kBiosAreaStart = 0xF0000;
constexpr uint64_t kBiosAreaEnd = 0x100000;
constexpr uint64_t kAnchorStep = 16;
constexpr size_t kEntryPoint2Length = 0x1F;  // 2.x: table length at 0x16, address at 0x18
constexpr size_t kEntryPoint3Length = 0x18;  // 3.x: table maximum size at 0x0C, address at 0x10
// A 3.x table may declare up to 4 GiB; no real one comes near this.
constexpr uint64_t kMaxTableBytes = 0x100000;
constexpr uint8_t kTypeBiosInformation = 0;
constexpr uint8_t kTypeEndOfTable = 127;
constexpr size_t kStructureHeader = 4;
constexpr size_t kBiosVersionByte = 5;
constexpr size_t kBiosVersionChars = 63;

// Every byte ReadBiosVersion looks at comes through here: `length` bytes at
// `address`, at most kMaxTableBytes, or nothing when the platform cannot read them.
std::vector<uint8_t> ReadPhysicalBytes(uint64_t address, uint64_t length) {
  if (length == 0 || length > kMaxTableBytes || address > UINT64_MAX - length) return {};
  std::vector<uint8_t> bytes(length);
  if (!CurrentPlatform().ReadPhysical(address, bytes.data(), bytes.size())) return {};
  return bytes;
}

uint64_t LittleEndian(const std::vector<uint8_t>& bytes, size_t at, size_t count) {
  uint64_t value = 0;
  for (size_t i = count; i-- > 0;) value = value << 8 | bytes[at + i];
  return value;
}

struct TableLocation {
  uint64_t address = 0;
  uint64_t length = 0;
};

// The table an entry point with `anchor` names: the first such anchor whose
// whole entry point lies in the BIOS area.
bool FindTable(const std::vector<uint8_t>& area, const char* anchor, TableLocation& table) {
  const size_t anchorBytes = std::strlen(anchor);
  const bool version3 = anchorBytes == 5;
  const size_t entryBytes = version3 ? kEntryPoint3Length : kEntryPoint2Length;
  for (size_t at = 0; at + entryBytes <= area.size(); at += kAnchorStep) {
    if (std::memcmp(area.data() + at, anchor, anchorBytes) != 0) continue;
    if (version3) {
      table = {LittleEndian(area, at + 0x10, 8), LittleEndian(area, at + 0x0C, 4)};
    } else {
      table = {LittleEndian(area, at + 0x18, 4), LittleEndian(area, at + 0x16, 2)};
    }
    return true;
  }
  return false;
}

// String `number` (from 1) of the set starting at `at`, never past the table's
// end; empty when the set holds no such string.
std::string StringOf(const std::vector<uint8_t>& table, size_t at, unsigned number) {
  for (unsigned n = 1; at < table.size(); ++n) {
    const auto begin = table.begin() + static_cast<std::ptrdiff_t>(at);
    const auto nul = std::find(begin, table.end(), uint8_t{0});
    if (nul == table.end() || nul == begin) return {};  // unterminated, or the end of the set
    if (n == number) {
      return std::string(
          begin, begin + static_cast<std::ptrdiff_t>(std::min<size_t>(nul - begin, kBiosVersionChars)));
    }
    at = static_cast<size_t>(nul - table.begin()) + 1;
  }
  return {};
}

// The BIOS Version string of the first BIOS Information structure.
std::string BiosVersionIn(const std::vector<uint8_t>& table) {
  size_t at = 0;
  while (at + kStructureHeader <= table.size()) {
    const uint8_t type = table[at];
    const size_t formatted = table[at + 1];
    if (formatted < kStructureHeader || at + formatted > table.size()) return {};
    if (type == kTypeBiosInformation) {
      if (formatted <= kBiosVersionByte) return {};
      const uint8_t number = table[at + kBiosVersionByte];
      return number == 0 ? std::string() : StringOf(table, at + formatted, number);
    }
    if (type == kTypeEndOfTable) return {};
    // The string set ends with two zero bytes (an empty set is those two alone).
    size_t next = at + formatted;
    while (next + 1 < table.size() && (table[next] != 0 || table[next + 1] != 0)) ++next;
    if (next + 1 >= table.size()) return {};
    at = next + 2;
  }
  return {};
}

}  // namespace

std::string ReadBiosVersion() {
  const std::vector<uint8_t> area = ReadPhysicalBytes(kBiosAreaStart, kBiosAreaEnd - kBiosAreaStart);
  TableLocation location;
  // Older firmware publishes the 32-bit entry point; current boards only the 64-bit one.
  if (area.empty() || (!FindTable(area, "_SM_", location) && !FindTable(area, "_SM3_", location))) return {};
  return BiosVersionIn(ReadPhysicalBytes(location.address, location.length));
}

void UpdateAreas(CHexImage& image, UpdateOptions& args) {
  // From here to the end of the run a key press cannot leave a controller
  // half written.
  CurrentPlatform().IgnoreConsoleInterrupt();
  CFwXfer& xfer = CFwXfer::Instance();
  Run run(image, args);
  run.chunk = args.dirHsc ? kRangeHscChunk : kRangeChunk;
  run.address = ChooseAddress(image, args);
  if (image.bootInfo.acronym == "VSC") {
    run.isVsc = true;
    CIpmi::Instance().SetFastPoll(true);
  }
  if (run.address == 0) RECORD_ERROR(kErrControllerNotFound);
  if (run.address != 0) ReadCurrentVersions(run);
  // Only the writes go unanswered: the platform checks, the reads and the
  // checksums before the programming need their answers.
  if (args.postVerify) xfer.SetPostVerify(true);
  if (NoError()) {
    if (run.address == kBmcAddress && args.upload && !args.setDef) {
      uint8_t restore = 0;
      xfer.CheckPlatform(kBmcAddress, restore);
      run.platformChanged = restore == 1;
    }
    xfer.EnterFwTransferMode(run.address);
  }
  if (NoError() && args.upload && image.bootPresent && !args.noPc && !args.postVerify)
    CheckBootBlockPlatform(run);
  if (NoError() && args.upload && image.piaPresent) CheckPia(run);
  if (NoError() && args.upload && image.efsPresent && !args.noPc) CheckEfs(run);
  if (NoError() && args.upload && args.noDownRev) CheckVersionFloor(run);
  if (args.dirHsc) std::fputs("This will take up to 10 minutes. Please do not interrupt.\n", stderr);
  if (NoError() && args.upload) Program(run);
  if (NoError() && (!args.noVerify || args.postVerify) && (args.verify || args.upload)) Verify(run);
  if (run.address != 0 && !args.noExit) xfer.ExitFwTransferMode(run.address, run.isVsc);
  if (NoError() && (run.platformChanged || args.setDef)) xfer.RestoreNvConfig(run.address);
}
