#include "update/rangexfer.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "core/errors.h"
#include "core/stop.h"
#include "image/hexfile.h"
#include "transport/fwxfer.h"
#include "update/update_options.h"

namespace {

constexpr uint64_t kSegmentBytes = 0x10000;
constexpr size_t kReadBufferBytes = 128;

unsigned SegmentOf(uint64_t address) { return static_cast<unsigned>(address >> 16); }
unsigned OffsetOf(uint64_t address) { return static_cast<unsigned>(address & 0xFFFF); }

// The bytes of one request at `position`: never more than the chunk, than the
// range has left, or than the position's segment holds, so that one request
// and one window segment always cover it.
uint32_t ChunkLength(uint64_t position, uint64_t end, uint32_t chunk) {
  return static_cast<uint32_t>(
      std::min({static_cast<uint64_t>(chunk), end + 1 - position, kSegmentBytes - OffsetOf(position)}));
}

void Progress(const char* verb, const char* label, uint64_t first, uint64_t last) {
  std::fprintf(stderr, "%s %s %04X:%04X -> %04X:%04X              \r", verb, label, SegmentOf(first),
               OffsetOf(first), SegmentOf(last), OffsetOf(last));
}

// An end beyond the flash address space would take the segment number out of
// the window's reach; nothing is sent for such a range.
bool EndInRange(uint32_t end) {
  if (end <= kRangeLastAddress) return true;
  RECORD_ERROR(kErrBufferGet);
  return false;
}

// A controller without a segment register would take every segment's bytes
// into its first 64 KiB: a range reaching beyond it is written only once the
// controller has selected the range's last segment.
bool Reachable(uint8_t address, uint32_t start, uint32_t end) {
  if (start > end || SegmentOf(end) == 0) return true;
  return CFwXfer::Instance().ReachesSegment(address, static_cast<uint16_t>(SegmentOf(end)));
}

}  // namespace

void UploadRange(CHexImage& image, uint8_t address, uint32_t start, uint32_t end, uint32_t chunk,
                 const char* label, const UpdateOptions& args) {
  CFwXfer& xfer = CFwXfer::Instance();
  // The errors of writes that are taken again are dropped; whatever was in the
  // list before this call stays.
  const int depth = CErrorList::Instance().Depth();
  int resetRestarts = 0;
  chunk = std::clamp<uint32_t>(chunk, 1, kMaxWriteBytes);
  uint64_t position = start;
  const uint64_t last = end;
  if (EndInRange(end) && Reachable(address, start, end)) {
    while (position <= last) {
      if (StopPoint()) break;
      image.LoadSegment(SegmentOf(position));
      const uint32_t length = ChunkLength(position, last, chunk);
      Progress("Uploading", label, position, position + length - 1);
      bool restart = false;
      const uint8_t* bytes = image.memImage->Get(OffsetOf(position), length);
      if (bytes == nullptr) {
        RECORD_ERROR(kErrBufferGet);
      } else {
        const XferResult written = xfer.WriteData(address, static_cast<uint16_t>(SegmentOf(position)),
                                                  static_cast<uint16_t>(OffsetOf(position)), length, bytes);
        if (written.hscReset) {
          if (resetRestarts == kMaxResetRestarts) {
            RECORD_ERROR(kErrHscReset);
          } else {
            ++resetRestarts;
            CErrorList::Instance().TruncateTo(depth);
            restart = true;
          }
        } else if (!written.Ok()) {
          if (args.noDegrade || chunk == 1) {
            RECORD_ERROR(kErrWriteSizeChange);
          } else {
            chunk /= 2;
            CErrorList::Instance().TruncateTo(depth);
            restart = true;
          }
        }
      }
      if (ErrorPending()) break;
      position = restart ? start : position + length;
    }
  }
  if (ErrorPending()) {
    std::printf("Upload failed.                                    \n");
  } else {
    std::printf("Uploaded %s %04X:%04X -> %04X:%04X          \n", label, SegmentOf(start), OffsetOf(start),
                SegmentOf(end), OffsetOf(end));
  }
}

void VerifyRange(CHexImage& image, uint8_t address, uint32_t start, uint32_t end, uint32_t chunk,
                 const char* label) {
  CFwXfer& xfer = CFwXfer::Instance();
  chunk = std::clamp<uint32_t>(chunk, 1, kMaxWriteBytes);
  uint64_t position = start;
  const uint64_t last = end;
  if (EndInRange(end)) {
    std::array<uint8_t, kReadBufferBytes> buffer;
    while (position <= last) {
      if (StopPoint()) break;
      buffer.fill(0);
      image.LoadSegment(SegmentOf(position));
      const uint32_t length = ChunkLength(position, last, chunk);
      Progress("Verifying", label, position, position + length - 1);
      size_t received = 0;
      xfer.ReadData(address, static_cast<uint16_t>(SegmentOf(position)),
                    static_cast<uint16_t>(OffsetOf(position)), static_cast<uint8_t>(length), buffer.data(),
                    received);
      if (ErrorPending()) break;
      const uint8_t* expected = image.memImage->Get(OffsetOf(position), length);
      if (expected == nullptr) {
        RECORD_ERROR(kErrBufferGet);
        break;
      }
      // Bytes the controller did not send were not checked: the first of them
      // counts as a difference.
      const size_t compared = std::min<size_t>(received, length);
      const size_t differs =
          static_cast<size_t>(std::mismatch(expected, expected + compared, buffer.data()).first - expected);
      if (differs < length) {
        std::printf("At character %d\n", static_cast<int>(differs));
        DumpBytes("File: ", expected, length);
        DumpBytes("Read: ", buffer.data(), length);
        RECORD_ERROR(kErrVerifyMismatch);
        break;
      }
      position += length;
    }
  }
  std::fprintf(stderr, "%s %s %04X:%04X -> %04X:%04X          \n",
               ErrorPending() ? "Verify failed" : "Verified", label, SegmentOf(start), OffsetOf(start),
               SegmentOf(end), OffsetOf(end));
}

void DumpBytes(const char* label, const uint8_t* bytes, size_t count) {
  std::printf("%s", label);
  for (size_t i = 0; i < count; ++i) std::printf(" %02X", bytes[i]);
  std::printf("\n");
}
