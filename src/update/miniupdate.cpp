#include "update/miniupdate.h"

#include <cstdio>
#include <memory>
#include <new>
#include <span>
#include <string>

#include "core/errors.h"
#include "core/stop.h"
#include "image/hexfile.h"
#include "transport/fwxfer.h"
#include "transport/hwaccess.h"
#include "transport/minibmc.h"

namespace {

// The oldest mini BMC firmware that can be updated this way: 2.10.
constexpr uint8_t kOldestMajor = 2;
constexpr uint8_t kOldestMinor = 0x10;

constexpr uint32_t kPiecesPerBlock = kMiniBlockSize / kMiniPieceSize;
// The mini BMC reports its major version in seven bits.
constexpr uint8_t kMajorMask = 0x7F;

struct MiniVersion {
  uint8_t major = 0;
  uint8_t minor = 0;
};

bool VersionAllowsUpdate(uint8_t address) {
  uint8_t major = 0;
  uint8_t minor = 0;
  CFwXfer::Instance().GetVersion(address, major, minor);
  return major > kOldestMajor || (major == kOldestMajor && minor >= kOldestMinor);
}

// One dot per two boot blocks or three firmware blocks: 48 and 64 dots.
bool ShowsDot(MiniImageKind kind, uint32_t block) {
  return kind == kMiniBootBlock ? block % 2 == 0 : block % 3 == 0;
}

// The bytes of `length` at `offset` of the image, or null after recording 48.
const uint8_t* TakeBytes(const CMiniHexImage& image, uint32_t offset, uint32_t length) {
  const uint8_t* bytes = image.memImage->Get(offset, length);
  if (bytes == nullptr) RECORD_ERROR(kErrBufferGet);
  return bytes;
}

// Loads one image file; null with the failure recorded.
std::unique_ptr<CMiniHexImage> LoadMiniImage(const std::string& fileName) {
  std::unique_ptr<CMiniHexImage> image(new (std::nothrow) CMiniHexImage(fileName.c_str()));
  if (image) image->Init();
  if (!image || ErrorPending()) {
    RECORD_ERROR(kErrOutOfMemory);
    return nullptr;
  }
  image->Load();
  if (ErrorPending()) {
    RECORD_ERROR(kErrInvalidHexFile);
    return nullptr;
  }
  return image;
}

// Loads, announces and writes one image between entering and leaving update
// mode; 0, or non-zero at the first failure (the image is discarded at once).
// `named`, when given, receives the version the image names.
int UpdateImage(const std::string& fileName, const char* heading, MiniImageKind kind, uint8_t address,
                MiniVersion* named = nullptr) {
  if (StopPoint()) return kErrUserAborted;
  const std::unique_ptr<CMiniHexImage> image = LoadMiniImage(fileName);
  if (!image) return kErrInvalidHexFile;
  if (named != nullptr) {
    const uint8_t* version = TakeBytes(*image, kMiniVersionOffset, 2);
    if (version == nullptr) return kErrBufferGet;
    *named = {static_cast<uint8_t>(version[0] & kMajorMask), version[1]};
  }
  std::printf(heading, fileName.c_str());
  std::fputs("\nUPDATE IN PROGRESS. PLEASE WAIT...\n", stdout);
  int rc = MiniEnterUpdate(address);
  if (rc == 0) rc = WriteMiniImage(*image, kind, address);
  // A stopped image leaves update mode: the mini BMC keeps a new image only
  // when all its blocks arrived, so the partial one changes nothing.
  if (rc == 0 || rc == kErrUserAborted) {
    const int exited = MiniExitUpdate(address);
    if (rc == 0) rc = exited;
  }
  if (rc != 0) return rc;
  if (kind == kMiniFirmware) std::fputs("\n", stdout);
  DelayMs(kMiniRestartPauseMs);
  return 0;
}

}  // namespace

int UpdateMiniBmc(uint8_t address, const std::string& bootFile, const std::string& fwFile, bool noPc) {
  if (!noPc && !VersionAllowsUpdate(address)) {
    RECORD_ERROR(kErrMiniBmcTooOld);
    return kErrMiniBmcTooOld;
  }
  if (const int rc =
          UpdateImage(bootFile, "\nUpdating boot block from %s using CRC checking", kMiniBootBlock, address);
      rc != 0) {
    return rc;
  }
  MiniVersion named;
  if (const int rc = UpdateImage(fwFile, "\nUpdating firmware from %s using CRC checking", kMiniFirmware,
                                 address, &named);
      rc != 0) {
    return rc;
  }
  // Leaving update mode has no answer: the image is in the mini BMC only if
  // the firmware it now runs is the image's.
  MiniVersion running;
  CFwXfer::Instance().GetVersion(address, running.major, running.minor);
  if (ErrorPending() || running.major != named.major || running.minor != named.minor) {
    RECORD_ERROR(kErrUpdateFailure);
    return kErrUpdateFailure;
  }
  return 0;
}

int WriteMiniImage(const CMiniHexImage& image, MiniImageKind kind, uint8_t address) {
  const uint32_t size = kind == kMiniBootBlock ? kMiniBootBlockSize : kMiniFirmwareSize;
  int mismatches = 0;
  uint32_t block = 0;
  while (block < size / kMiniBlockSize) {
    if (StopPoint()) return kErrUserAborted;
    if (ShowsDot(kind, block)) std::fputs(".", stdout);
    const uint32_t start = block * kMiniBlockSize;
    for (uint32_t piece = 0; piece < kPiecesPerBlock; ++piece) {
      const uint8_t* bytes = TakeBytes(image, start + piece * kMiniPieceSize, kMiniPieceSize);
      if (bytes == nullptr) return kErrBufferGet;
      if (const int rc = MiniWrite(address, std::span(bytes, kMiniPieceSize)); rc != 0) return rc;
    }
    const uint8_t* bytes = TakeBytes(image, start, kMiniBlockSize);
    if (bytes == nullptr) return kErrBufferGet;

    // Ask until the mini BMC answers; a mismatch sends the block again.
    for (int tries = kMiniCheckTries;;) {
      const int answer = MiniCrcCheck(address, std::span(bytes, kMiniBlockSize));
      if (answer == kMiniCrcAccepted) {
        mismatches = 0;
        ++block;
        break;
      }
      if (answer == kMiniCrcMismatch) {
        if (mismatches > kMiniMismatchLimit) {
          RECORD_ERROR(kErrCrcRetries);
          return kErrCrcRetries;
        }
        ++mismatches;
        break;
      }
      DelayMs(kMiniCheckRetryPauseMs);
      // The last unanswered check keeps its error under the one recorded below.
      if (tries != 1) CErrorList::Instance().Clear();
      if (StopPoint()) return kErrUserAborted;
      if (--tries == 0) {
        RECORD_ERROR(kErrCrcFailure);
        return kErrCrcFailure;
      }
    }
  }
  return 0;
}
