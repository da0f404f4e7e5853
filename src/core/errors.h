// The process-wide error list and the table of numbered error messages.
// A failing function records a code here and returns; callers test HasError.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

inline constexpr int kErrorCount = 78;  // codes 0 .. 77 have a message

// The codes of the error table, by name. They are also exit statuses.
enum ErrorCode : int {
  kErrSuccess = 0,
  kErrInvalidParameters = 1,
  kErrHexFileNotFound = 2,
  kErrInvalidHexFile = 3,
  kErrControllerNotFound = 4,
  kErrUpdateFailure = 5,
  kErrVerifyFailure = 6,
  kErrInvalidHexForPlatform = 7,
  kErrEnterTransferMode = 8,
  kErrExitTransferMode = 9,
  kErrOutOfMemory = 10,
  kErrUnknownBootBlock = 11,
  kErrUnknownOpBlock = 12,
  kErrUnknownPiaHeader = 13,
  kErrUserAborted = 14,
  kErrNoAreasToUpdate = 15,
  kErrNoAreasToVerify = 16,
  kErrInvalidArgument = 17,
  kErrActionAborted = 18,
  kErrAreasAborted = 19,
  kErrFileNameAborted = 20,
  kErrInvalidFileName = 21,
  kErrUploadAborted = 22,
  kErrVerifyMismatch = 23,
  kErrFileRead = 24,
  kErrInvalidSystemFlash = 25,
  kErrExtendedSegmentRecord = 26,
  kErrStartSegmentRecord = 27,
  kErrStartLinearRecord = 28,
  kErrUnknownRecordType = 29,
  kErrDataBeforeLinearRecord = 30,
  kErrDuplicateLinearRecord = 31,
  kErrLinearRecordRange = 32,
  kErrSetSegment = 33,
  kErrReadError = 34,
  kErrReadError2 = 35,
  kErrWriteError = 36,
  kErrGetMode = 37,
  kErrGetVersion = 38,
  kErrRangeChecksum = 39,
  kErrUnexpectedCommand = 40,
  kErrCompletionCode = 41,
  kErrNoIpmiMessage = 42,
  kErrSetSegment2 = 43,
  kErrSetSegmentFailure = 44,
  kErrDownRev = 45,
  kErrChipEraseCommand = 46,
  kErrWriteSizeChange = 47,
  kErrBufferGet = 48,
  kErrPciBiosUnavailable = 49,
  kErrSmbusTimeout = 50,
  kErrSmbusOwnership = 51,
  kErrSmbusBusError = 52,
  kErrSmbusDeviceError = 53,
  kErrBmcNotDetected = 54,
  kErrInvalidBootFile = 55,
  kErrInvalidFirmwareFile = 56,
  kErrProductMismatch = 57,
  kErrUnknownProduct = 58,
  kErrVersionMismatch = 59,
  kErrCrcRetries = 60,
  kErrCrcFailure = 61,
  kErrMiniBmcWrite = 62,
  kErrMiniBmcTooOld = 63,
  kErrSmbusSend = 64,
  kErrSmbusRead = 65,
  kErrSmbusMismatch = 66,
  kErrHscBusy = 67,
  kErrSmbusDetection = 68,
  kErrHscReset = 69,
  kErrHscResetFailed = 70,
  kErrUnknownEfsBlock = 71,
  kErrPlatformCheckUnavailable = 72,
  kErrRestoreNvConfig = 73,
  kErrBootBlockNotSupported = 74,
  kErrPlatformCheckFailed = 75,
  kErrSmbusSync = 76,
  kErrFrontPanelLock = 77,
};

// The message of a code; codes outside the table read "Unknown error.".
const char* ErrorMessage(int code);

struct CErrorEntry {
  int32_t code = 0;
  int32_t line = 0;
  std::string module;  // at most 16 characters
};

class CErrorList {
 public:
  static constexpr int kSlots = 256;
  static constexpr int kMaxHeld = kSlots - 1;
  static constexpr size_t kModuleChars = 16;

  // Creates the list on first use.
  static CErrorList& Instance();
  // Destroys the list; the next Instance() starts empty.
  static void Release();

  void Add(int code, int line, std::string_view module);
  int HasError() const;
  int GetNext(CErrorEntry& entry);
  void Clear();
  // How many entries are held. A flow that clears only the errors it recorded
  // itself notes the depth on entry and truncates back to it.
  int Depth() const { return top_ + 1; }
  // Forgets the most recent entries until at most `depth` are held.
  void TruncateTo(int depth);

 private:
  CErrorEntry slots_[kSlots];
  int32_t top_ = -1;
};

// The module name of a source file: its base name without the extension.
constexpr std::string_view ModuleOf(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  const size_t dot = path.find('.');
  return dot == std::string_view::npos ? path : path.substr(0, dot);
}

// Records `code` with the recording file's module name and line.
#define RECORD_ERROR(code) CErrorList::Instance().Add((code), __LINE__, ModuleOf(__FILE__))

// Where a procedure shared by several modules was called from, so that it
// records its errors on its caller's behalf. The defaults take the caller's
// file and line when the site is a defaulted parameter.
struct ErrorSite {
  const char* file = __builtin_FILE();
  int line = __builtin_LINE();
};

// Records `code` with the module name and line of `site`.
inline void RecordErrorAt(int code, const ErrorSite& site) {
  CErrorList::Instance().Add(code, site.line, ModuleOf(site.file));
}

// True while an error is pending in the process-wide list.
inline bool ErrorPending() { return CErrorList::Instance().HasError() != 0; }
