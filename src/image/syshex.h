// A controller's flash seen as an image: CSysImage reads areas or whole 64 KiB
// segments through the firmware-transfer ReadData into its window and finds the
// information blocks in what it read. The controller is put into transfer
// mode by the caller before reading and taken out afterwards.
#pragma once

#include <cstdint>
#include <memory>

#include "image/infoblocks.h"
#include "image/memimage.h"

class CSysImage {
 public:
  // Chunk sizes of the reads: the direct-HSC frame carries more per request.
  static constexpr uint32_t kChunk = 16;
  static constexpr uint32_t kHscChunk = 24;
  // Flash addresses end here (1,024 segments); no read goes beyond.
  static constexpr uint32_t kFlashEnd = 0x04000000;

  explicit CSysImage(uint8_t address) : address(address) {}

  // Makes the window and erases it; false when memory is exhausted (the
  // caller records 10 and does not read).
  bool Init();

  // The area reads record their failures; callers test the error list.
  // From start on until the BootDeviceInfoBlock has been read (on past end
  // with 16-byte chunks, as the block may lie beyond it; never past the end
  // of the flash address space).
  void ReadBootBlock(uint32_t start, uint32_t end);
  // start .. end - 1 from the BMC, and the PIA header in it, if any.
  void ReadPia(uint32_t start, uint32_t end);
  // start .. end - 1, and the EFSDeviceInfoBlock in it.
  void ReadEfs(uint32_t start, uint32_t end);
  // The whole segment; takes every valid block not found yet. A block that
  // crosses into the next segment is found by the call for that segment.
  void ReadSegment(uint16_t segment);

  BootDeviceInfoBlock bootInfo;
  OpDeviceInfoBlock opInfo;
  PIAHeader piaHeader;
  uint8_t piaLayout = kPiaLayoutNone;
  EFSDeviceInfoBlock efsInfo;
  bool bootFound = false;
  bool opFound = false;
  bool piaFound = false;
  bool efsFound = false;
  std::unique_ptr<CMemImage> memImage;
  uint8_t address;

 private:
  uint32_t ChunkSize() const;
  // Reads the chunk at flash address `at` from `from`: at most a chunk, never
  // past `limit` nor across the end of the segment; the window gets the bytes
  // at window offset base + segment offset. Returns the length used.
  uint32_t ReadChunk(uint8_t from, uint32_t at, uint64_t limit, uint32_t base);
  void TakeFoundBlocks();

  // A block found in the window: its bytes (null when there is none) and
  // whether its word sum over its full length is zero.
  struct Located {
    const uint8_t* bytes = nullptr;
    uint8_t layout = kPiaLayoutNone;
    bool intact = false;
  };
  Located Locate(const char* cookie, uint32_t cookieLength, uint32_t size) const;
};
