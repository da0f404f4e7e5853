/*
 * Keeps one process-wide stack of recorded errors and maps error codes to messages. Instance and
 * Release share the owning pointer in Holder. Add pushes an entry, HasError peeks at the newest
 * code, and GetNext pops entries newest first. Clear and TruncateTo discard entries.
 */
#include "core/errors.h"

#include <array>

namespace {

// Indexed directly by code, so entry N must stay the message of code N.
constexpr std::array<const char*, kErrorCount> kMessages = {
    "Successful termination.",
    "Invalid Parameters.",
    "Hex file not found.",
    "Invalid hex file.",
    "Microcontroller not found in system.",
    "Update failure.",
    "Verify failure.",
    "Invalid hex file for this platform.",
    "Could not enter FW transfer mode.",
    "Could not exit FW transfer mode.",
    "Out of memory.",
    "Unknown Boot Device Info Block.",
    "Unknown Op Device Info Block.",
    "Unknown PIA Header.",
    "User aborted the operation.",
    "No areas to update.",
    "No areas to verify.",
    "Invalid Argument.",
    "User aborted setting the action.",
    "User aborted setting the area(s).",
    "User aborted setting a filename.",
    "Invalid filename.",
    "User aborted upload.",
    "Verify byte mismatch.",
    "Error reading from file.",
    "Invalid system flash.",
    "Unsupported extended segment address record.",
    "Unsupported start segment address record.",
    "Unsupported start linear address record",
    "Unknown record type.",
    "Data records before extended linear address record.",
    "Multiple extended linear address records for the same address.",
    "Extended linear address record out of range.",
    "Set segment error.",
    "Read error.",
    "Read error.",
    "Write error.",
    "Get mode error.",
    "Get version error.",
    "Range checksum error.",
    "Unexpected command returned from IPMI read.",
    "Completion code error.",
    "Unable to get IPMI message.",
    "Set segment error.",
    "Set segment failure.",
    "Unable to downrev FW.",
    "Invalid chip erase command.",
    "Write size change failure.",
    "Data buffer get failure.",
    "PCI BIOS support unavailable.",
    "SMBus timeout.",
    "Failed to get SMBus ownership.",
    "SMBus bus error.",
    "SMBus device error.",
    "Could not detect BMC.",
    "Invalid boot block hex file.",
    "Invalid firmware hex file.",
    "Product mismatch in boot block and firmware hex files.",
    "Boot block and firmware hex files are for unknown product.",
    "Version mismatch in boot block and firmware hex files.",
    "CRC mismatch after 500 retries.",
    "CRC Failure.",
    "Error writing data to mini BMC.",
    "Cannot upgrade from firmware version less than 2.10.",
    "SMBus Send Failure.",
    "SMBus Read Failure.",
    "SMBUS Command or sequence mismatch in request and response.",
    "HSC busy.",
    "SMBus Interface detection failure.",
    "HSC has been Reset.",
    "HSC Reset Failed.",
    "Unknown EFS Device Info Block.",
    "Cannot check for platform mismatch.",
    "Failed to restore non volatile configuration.",
    "Boot Block update not supported.",
    "Platform check failed.",
    "Failed to synchronize SMBus.",
    "Unable to lock or unlock the front panel.",
};

// Instance and Release both act through this one owning pointer.
std::unique_ptr<CErrorList>& Holder() {
  static std::unique_ptr<CErrorList> list;
  return list;
}

}  // namespace

const char* ErrorMessage(int code) {
  // Negative codes and codes of 78 or more fall outside the table and get this fallback text.
  if (code < 0 || code >= kErrorCount) return "Unknown error.";
  return kMessages[static_cast<size_t>(code)];
}

// Builds an empty list on the first call and again after each Release.
CErrorList& CErrorList::Instance() {
  auto& list = Holder();
  if (!list) list = std::make_unique<CErrorList>();
  return *list;
}

void CErrorList::Release() { Holder().reset(); }

// The module name keeps only its first 16 characters.
void CErrorList::Add(int code, int line, std::string_view module) {
  // Code 0 is never stored. At most 255 entries are held: with top_ at 254, the test 254 + 1 >=
  // 255 refuses the push, and later errors are dropped.
  if (code == 0 || top_ + 1 >= kMaxHeld) return;
  CErrorEntry& entry = slots_[++top_];
  entry.code = code;
  entry.line = line;
  entry.module = std::string(module.substr(0, kModuleChars));
}

// Looks only at the newest entry, so an older error under a newer one is not reported. An empty
// list gives 0.
int CErrorList::HasError() const { return top_ < 0 ? 0 : slots_[top_].code; }

// Returns 0 and leaves entry untouched when the list is empty.
int CErrorList::GetNext(CErrorEntry& entry) {
  if (top_ < 0) return 0;
  entry = slots_[top_];
  slots_[top_--] = CErrorEntry{};
  return entry.code;
}

void CErrorList::Clear() {
  for (CErrorEntry& slot : slots_) slot = CErrorEntry{};
  top_ = -1;
}

// With 5 entries and depth 2, top_ falls from 4 to 1. A negative depth empties the list.
void CErrorList::TruncateTo(int depth) {
  while (top_ >= 0 && top_ + 1 > depth) slots_[top_--] = CErrorEntry{};
}
