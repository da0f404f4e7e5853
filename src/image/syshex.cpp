#include "image/syshex.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <new>

#include "core/errors.h"
#include "core/stop.h"
#include "transport/fwxfer.h"
#include "transport/ipmi.h"

namespace {

constexpr uint32_t kSegmentMask = 0xFFFF;
constexpr uint8_t kErased = 0xFF;
// Offset of the window at which a segment's bytes are streamed.
constexpr uint32_t kDirect = 0;
constexpr uint32_t kStreamed = CMemImage::kCarrySize;

constexpr const char* kReadLine = "Read %04X:%04X -> %04X:%04X                  \n";
constexpr const char* kEraseProgress =
    "                                                                         \r";

bool NoError() { return !ErrorPending(); }

unsigned Seg(uint32_t a) { return a >> 16; }
unsigned Off(uint32_t a) { return a & kSegmentMask; }

// A chunk's progress line names a whole chunk, also for the last one of an
// area, which is read only as far as the area goes.
void Progress(const char* format, uint32_t at, uint32_t chunk) {
  std::fprintf(stderr, format, Seg(at), Off(at), Seg(at), Off(at + chunk - 1));
}

void ClosingLine(uint32_t from, uint32_t end) {
  std::fprintf(stderr, kReadLine, Seg(from), Off(from), Seg(end), Off(end - 1));
}

}  // namespace

bool CSysImage::Init() {
  memImage.reset(new (std::nothrow) CMemImage);
  if (!memImage || !memImage->Allocate()) return false;
  memImage->Clear();
  return true;
}

uint32_t CSysImage::ChunkSize() const { return CFwXfer::Instance().IsHscMode() ? kHscChunk : kChunk; }

uint32_t CSysImage::ReadChunk(uint8_t from, uint32_t at, uint64_t limit, uint32_t base) {
  const uint32_t length =
      static_cast<uint32_t>(std::min<uint64_t>({ChunkSize(), limit - at, CMemImage::kSegmentSize - Off(at)}));
  // Bytes a short answer leaves unfilled read as erased flash, never as the
  // previous chunk; and a short answer fails the read, so that no block is
  // ever taken from bytes that did not arrive.
  // Between reads is where a stop is taken: nothing is read, and the caller's
  // loop ends on the error.
  if (StopPoint()) return length;
  std::array<uint8_t, kHscChunk> chunk;
  chunk.fill(kErased);
  size_t received = 0;
  const int rc =
      CFwXfer::Instance().ReadData(from, static_cast<uint16_t>(Seg(at)), static_cast<uint16_t>(Off(at)),
                                   static_cast<uint8_t>(length), chunk.data(), received);
  if (rc == 0 && !ErrorPending() && received < length) RECORD_ERROR(kErrReadError);
  memImage->Write(base + Off(at), length, chunk.data());
  return length;
}

void CSysImage::ReadBootBlock(uint32_t start, uint32_t end) {
  // 16-byte chunks go on past end: a controller's block may lie beyond the
  // area its file names. The flash address space ends the search in any case.
  const bool stopAtEnd = ChunkSize() == kHscChunk;
  const uint64_t limit = stopAtEnd ? end : kFlashEnd;
  bool found = false;
  for (uint32_t at = start; at < limit;) {
    const uint32_t length = ReadChunk(address, at, limit, kDirect);
    uint8_t layout = kPiaLayoutNone;
    const int32_t position = memImage->FindBlock(
        BootDeviceInfoBlock::kCookie, BootDeviceInfoBlock::kCookieLength, BootDeviceInfoBlock::kSize, layout);
    if (position >= 0) {
      const uint8_t* bytes = memImage->Get(static_cast<uint32_t>(position), BootDeviceInfoBlock::kSize);
      if (bytes == nullptr) {
        RECORD_ERROR(kErrBufferGet);
      } else {
        DecodeBootInfo(bytes, bootInfo);
        if (memImage->VerifySum(static_cast<uint32_t>(position), BootDeviceInfoBlock::kSize) != 0) {
          RECORD_ERROR(kErrInvalidSystemFlash);
        }
        if (NoError() && !BootVersionValid(bootInfo.version)) RECORD_ERROR(kErrUnknownBootBlock);
      }
      found = true;
      break;
    }
    Progress("Reading Boot Block %04X:%04X -> %04X:%04X\r", at, ChunkSize());
    if (ErrorPending()) break;
    at += length;
  }
  if (NoError()) ClosingLine(0, end);
  if (!found) RECORD_ERROR(kErrUnknownBootBlock);
}

void CSysImage::ReadPia(uint32_t start, uint32_t end) {
  // The PIA is always the BMC's, whichever controller this image reads.
  for (uint32_t at = start; at < end;) {
    const uint32_t length = ReadChunk(kBmcAddress, at, end, kDirect);
    Progress("Reading PIA  %04X:%04X -> %04X:%04X\r", at, ChunkSize());
    if (ErrorPending()) break;
    at += length;
  }
  if (NoError()) ClosingLine(start, end);
  uint8_t layout = kPiaLayoutNone;
  const int32_t position =
      memImage->FindBlock(PIAHeader::kCookie, PIAHeader::kCookieLength, PIAHeader::kSize, layout);
  if (position < 0) return;
  piaLayout = layout;
  const uint32_t size = PiaLayoutSize(layout);
  const uint8_t* bytes = memImage->Get(static_cast<uint32_t>(position), size);
  if (bytes == nullptr) {
    RECORD_ERROR(kErrUnknownPiaHeader);
    return;
  }
  DecodePiaHeader(bytes, layout, piaHeader);
  if (memImage->VerifySum(static_cast<uint32_t>(position), size) != 0) RECORD_ERROR(kErrInvalidSystemFlash);
  if (NoError() && !PiaVersionValid(BlockSource::Controller, layout, piaHeader.version)) {
    RECORD_ERROR(kErrUnknownPiaHeader);
  }
}

void CSysImage::ReadEfs(uint32_t start, uint32_t end) {
  for (uint32_t at = start; at < end;) {
    const uint32_t length = ReadChunk(address, at, end, kDirect);
    Progress("Reading EFS Area %04X:%04X -> %04X:%04X\r", at, ChunkSize());
    if (ErrorPending()) break;
    at += length;
  }
  if (NoError()) ClosingLine(0, end);
  uint8_t layout = kPiaLayoutNone;
  const int32_t position = memImage->FindBlock(EFSDeviceInfoBlock::kCookie, EFSDeviceInfoBlock::kCookieLength,
                                               EFSDeviceInfoBlock::kSize, layout);
  if (position < 0) {
    RECORD_ERROR(kErrUnknownEfsBlock);
    return;
  }
  const uint8_t* bytes = memImage->Get(static_cast<uint32_t>(position), EFSDeviceInfoBlock::kSize);
  if (bytes == nullptr) {
    RECORD_ERROR(kErrBufferGet);
    return;
  }
  DecodeEfsInfo(bytes, efsInfo);
  if (memImage->VerifySum(static_cast<uint32_t>(position), EFSDeviceInfoBlock::kSize) != 0) {
    RECORD_ERROR(kErrInvalidSystemFlash);
  }
  if (NoError() && !EfsVersionValid(BlockSource::Controller, efsInfo.version))
    RECORD_ERROR(kErrUnknownEfsBlock);
}

void CSysImage::ReadSegment(uint16_t segment) {
  const uint32_t start = static_cast<uint32_t>(segment) << 16;
  const uint32_t end = start + CMemImage::kSegmentSize;
  for (uint32_t at = start; at < end;) {
    const uint32_t length = ReadChunk(address, at, end, kStreamed);
    Progress("Reading %04X:%04X -> %04X:%04X\r", at, ChunkSize());
    if (ErrorPending()) {
      std::fputs(kEraseProgress, stderr);
      break;
    }
    at += length;
  }
  if (NoError()) {
    std::fprintf(stderr, kReadLine, Seg(start), Off(start), Seg(end - 1), Off(end - 1));
    TakeFoundBlocks();
  }
  memImage->CarryTail();
}

void CSysImage::TakeFoundBlocks() {
  // Each block is looked for until a valid one turns up; an invalid copy stays
  // in its field with its flag false.
  if (!bootFound) {
    const Located block =
        Locate(BootDeviceInfoBlock::kCookie, BootDeviceInfoBlock::kCookieLength, BootDeviceInfoBlock::kSize);
    if (block.bytes != nullptr) {
      DecodeBootInfo(block.bytes, bootInfo);
      bootFound = block.intact && BootVersionValid(bootInfo.version);
    }
  }
  if (!opFound) {
    const Located block =
        Locate(OpDeviceInfoBlock::kCookie, OpDeviceInfoBlock::kCookieLength, OpDeviceInfoBlock::kSize);
    if (block.bytes != nullptr) {
      DecodeOpInfo(block.bytes, opInfo);
      opFound = block.intact && OpVersionValid(opInfo.version);
    }
  }
  if (!piaFound) {
    const Located block = Locate(PIAHeader::kCookie, PIAHeader::kCookieLength, PIAHeader::kSize);
    if (block.bytes != nullptr) {
      DecodePiaHeader(block.bytes, block.layout, piaHeader);
      piaLayout = block.layout;
      piaFound = block.intact && PiaVersionValid(BlockSource::Controller, block.layout, piaHeader.version);
    }
  }
  if (!efsFound) {
    const Located block =
        Locate(EFSDeviceInfoBlock::kCookie, EFSDeviceInfoBlock::kCookieLength, EFSDeviceInfoBlock::kSize);
    if (block.bytes != nullptr) {
      DecodeEfsInfo(block.bytes, efsInfo);
      efsFound = block.intact && EfsVersionValid(BlockSource::Controller, efsInfo.version);
    }
  }
}

CSysImage::Located CSysImage::Locate(const char* cookie, uint32_t cookieLength, uint32_t size) const {
  Located block;
  const int32_t position = memImage->FindBlock(cookie, cookieLength, size, block.layout);
  if (position < 0) return block;
  // A PIA header is as long as the layout found.
  const uint32_t length = cookie == PIAHeader::kCookie ? PiaLayoutSize(block.layout) : size;
  block.bytes = memImage->Get(static_cast<uint32_t>(position), length);
  block.intact = block.bytes != nullptr && WordSum(block.bytes, length) == 0;
  return block;
}
