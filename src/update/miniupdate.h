// The mini BMC update: the boot-block file and then the firmware file, each
// written in 128-byte blocks that the mini BMC confirms with a CRC-8 check.
#pragma once

#include <cstdint>
#include <string>

class CMiniHexImage;

// The two images of a mini BMC and how many bytes of each are sent.
enum MiniImageKind : int {
  kMiniBootBlock = 1,
  kMiniFirmware = 2,
};
inline constexpr uint32_t kMiniBootBlockSize = 0x3000;
inline constexpr uint32_t kMiniFirmwareSize = 0x6000;
inline constexpr uint32_t kMiniBlockSize = 128;
inline constexpr uint32_t kMiniPieceSize = 32;  // one SMBus write

// A block is written again after a CRC mismatch until this many mismatches in
// a row have been seen; a check without an answer is asked this many times.
inline constexpr int kMiniMismatchLimit = 500;
inline constexpr int kMiniCheckTries = 500;
inline constexpr uint32_t kMiniCheckRetryPauseMs = 50;
// The mini BMC restarts after leaving update mode.
inline constexpr uint32_t kMiniRestartPauseMs = 2000;
// Where a firmware image keeps the version its firmware reports: major, minor.
inline constexpr uint32_t kMiniVersionOffset = 0x0100;

// Updates the mini BMC at `address` from the boot-block file and the firmware
// file; unless `noPc`, only from version 2.10 on. 0 once the mini BMC reports
// the version the firmware image names, or non-zero with the failure in the
// error list (5, "Update failure.", when it runs another version). A failure
// inside an image's block loop leaves the mini BMC in update mode.
int UpdateMiniBmc(uint8_t address, const std::string& bootFile, const std::string& fwFile, bool noPc);

// Writes the first 0x3000 (kind 1) or 0x6000 (kind 2) bytes of the image in
// 128-byte blocks, each checked by the mini BMC. 0, or non-zero with the
// failure in the error list.
int WriteMiniImage(const CMiniHexImage& image, MiniImageKind kind, uint8_t address);
