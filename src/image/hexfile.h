// Firmware image files in HEX format. CHexImage streams the whole file once to
// check it, read its region map and find its information blocks, then brings
// single 64 KiB segments back into its window on demand. CMiniHexImage is the
// plain 64 KiB copy a mini BMC update sends.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image/infoblocks.h"
#include "image/memimage.h"

// One line of an image's region map: `size` bytes of flash from `start`.
struct Region {
  uint32_t start = 0;
  uint32_t size = 0;
};

class CHexImage {
 public:
  static constexpr uint32_t kSegmentCount = 1024;
  static constexpr uint32_t kNoSegment = 0xFFFF;
  static constexpr int64_t kNoPosition = -1;

  // Keeps a copy of `name`; a null or empty name is no file at all.
  explicit CHexImage(const char* name);
  ~CHexImage();
  CHexImage(const CHexImage&) = delete;
  CHexImage& operator=(const CHexImage&) = delete;

  // Makes the window; records 10 and returns false when memory runs out.
  bool Init();
  // Reads and checks the whole file once (requires a successful Init; called
  // once). Always true: failures are in the error list.
  bool Load();
  // Brings `segment` into the window, segment offset o at window offset o.
  void LoadSegment(uint32_t segment);

  BootDeviceInfoBlock bootInfo;
  std::vector<Region> bootRegions;
  OpDeviceInfoBlock opInfo;
  std::vector<Region> opRegions;
  PIAHeader piaHeader;
  uint8_t piaLayout = kPiaLayoutNone;
  EFSDeviceInfoBlock efsInfo;
  bool efsPresent = false;
  bool bootPresent = false;
  bool opPresent = false;
  bool piaPresent = false;
  bool chipErase = false;
  uint32_t loadedSegment = kNoSegment;
  // File position of the line holding each segment's extended linear address
  // record, or kNoPosition.
  std::array<int64_t, kSegmentCount> segmentPos;
  std::unique_ptr<CMemImage> memImage;
  std::string fileName;

 private:
  // Called at each extended linear address record of the first pass.
  void StartSegment(uint32_t segment);
  void SearchBlocks();
  // Each takes its block from what the window search found, unless the block
  // is present already.
  void SearchBoot(const BlockSearch& found);
  void SearchOp(const BlockSearch& found);
  void SearchPia(const BlockSearch& found);
  void SearchEfs(const BlockSearch& found);
  // The bytes of the block the search found, its `size` (a PIA header's that
  // of the layout found) and `offset`; null when there is none.
  const uint8_t* LocateBlock(const BlockSearch& found, uint32_t& size, uint32_t& offset);
  // Records `sumError` for a broken checksum, then `versionError` for a version
  // this reader does not take; true when the block is accepted.
  bool AcceptBlock(uint32_t offset, uint32_t size, int sumError, bool versionValid, int versionError);

  std::unique_ptr<char[]> readBuffer_;
  uint32_t streamedSegment_ = kNoSegment;  // first pass: the segment in the window
};

class CMiniHexImage {
 public:
  explicit CMiniHexImage(const char* name);
  ~CMiniHexImage();
  CMiniHexImage(const CMiniHexImage&) = delete;
  CMiniHexImage& operator=(const CMiniHexImage&) = delete;

  // Makes the window; records 10 and returns false when memory runs out.
  bool Init();
  // Copies every data byte to the window at its 16-bit address. Always true:
  // failures are in the error list.
  bool Load();

  std::array<int64_t, CHexImage::kSegmentCount> segmentPos;
  std::unique_ptr<CMemImage> memImage;
  std::string fileName;

 private:
  std::unique_ptr<char[]> readBuffer_;
};
