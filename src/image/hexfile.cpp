#include "image/hexfile.h"

#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

#include "core/errors.h"
#include "core/text.h"

namespace {

// A line read takes at most this many characters, its line end included; the
// rest of a longer line is read as a line of its own.
constexpr size_t kMaxLine = 136;
// The file is read in chunks of this size, whatever its length.
constexpr size_t kReadChunk = 128 * 1024;

constexpr uint8_t kRecordData = 0x00;
constexpr uint8_t kRecordEnd = 0x01;
constexpr uint8_t kRecordExtendedSegment = 0x02;
constexpr uint8_t kRecordStartSegment = 0x03;
constexpr uint8_t kRecordExtendedLinear = 0x04;
constexpr uint8_t kRecordStartLinear = 0x05;

constexpr size_t kMaxRecordData = 64;
// ":" LL AAAA TT CC
constexpr size_t kRecordFrameChars = 11;
constexpr size_t kLinearAddressBytes = 2;

// Reads a file line by line through a fixed buffer, keeping the file position
// of every line so that a segment's lines can be found again.
class CLineReader {
 public:
  explicit CLineReader(char* buffer) : buffer_(buffer) {}
  ~CLineReader() {
    if (file_) std::fclose(file_);
  }
  CLineReader(const CLineReader&) = delete;
  CLineReader& operator=(const CLineReader&) = delete;

  bool Open(const std::string& name) {
    file_ = std::fopen(name.c_str(), "rb");
    if (file_) std::setvbuf(file_, nullptr, _IONBF, 0);
    return file_ != nullptr;
  }

  bool Seek(int64_t position) {
    if (fseeko(file_, static_cast<off_t>(position), SEEK_SET) != 0) return false;
    bufferPos_ = position;
    begin_ = end_ = 0;
    atEnd_ = false;
    return true;
  }

  // File position of the next line.
  int64_t Position() const { return bufferPos_ + static_cast<int64_t>(begin_); }

  // The next line: up to and including its line feed, at most kMaxLine
  // characters. False when nothing more can be read.
  bool ReadLine(const char*& line, size_t& length) {
    if (end_ - begin_ < kMaxLine && !atEnd_) Refill();
    const size_t available = end_ - begin_;
    if (available == 0) return false;
    const size_t window = std::min(available, kMaxLine);
    const char* start = buffer_ + begin_;
    const void* feed = std::memchr(start, '\n', window);
    length = feed ? static_cast<size_t>(static_cast<const char*>(feed) - start) + 1 : window;
    line = start;
    begin_ += length;
    return true;
  }

 private:
  void Refill() {
    const size_t kept = end_ - begin_;
    std::memmove(buffer_, buffer_ + begin_, kept);
    bufferPos_ += static_cast<int64_t>(begin_);
    begin_ = 0;
    end_ = kept;
    while (end_ < kMaxLine && !atEnd_) {
      const size_t got = std::fread(buffer_ + end_, 1, kReadChunk - end_, file_);
      end_ += got;
      if (got == 0) atEnd_ = true;
    }
  }

  char* buffer_;
  std::FILE* file_ = nullptr;
  int64_t bufferPos_ = 0;  // file position of buffer_[0]
  size_t begin_ = 0;
  size_t end_ = 0;
  bool atEnd_ = false;
};

struct HexRecord {
  uint8_t length = 0;
  uint16_t address = 0;
  uint8_t type = 0;
  uint8_t data[kMaxRecordData];
};

constexpr std::array<int8_t, 256> MakeHexDigits() {
  std::array<int8_t, 256> digits{};
  for (size_t c = 0; c < digits.size(); ++c) digits[c] = -1;
  for (int i = 0; i < 10; ++i) digits['0' + i] = static_cast<int8_t>(i);
  for (int i = 0; i < 6; ++i) {
    digits['a' + i] = static_cast<int8_t>(10 + i);
    digits['A' + i] = static_cast<int8_t>(10 + i);
  }
  return digits;
}
constexpr std::array<int8_t, 256> kHexDigits = MakeHexDigits();

// The byte written as two hex digits at `text`; negative when either is not
// a hex digit.
int HexByte(const char* text) {
  const int high = kHexDigits[static_cast<uint8_t>(text[0])];
  const int low = kHexDigits[static_cast<uint8_t>(text[1])];
  return high * 16 | low;
}

// The one record parser of both passes: ":" and hex digits only, at most
// kMaxRecordData bytes, all of them inside the line, a correct checksum, and
// the two bytes a linear address needs. Anything after the checksum is ignored.
bool ParseRecord(const char* line, size_t length, HexRecord& record) {
  if (length < kRecordFrameChars || line[0] != ':') return false;
  const int count = HexByte(line + 1);
  if (count < 0 || static_cast<size_t>(count) > kMaxRecordData) return false;
  if (length < kRecordFrameChars + 2 * static_cast<size_t>(count)) return false;
  // Digits are checked once at the end: a bad digit makes `invalid` negative.
  int invalid = 0;
  unsigned sum = 0;
  int fields[4];
  for (int i = 0; i < 4; ++i) {
    fields[i] = HexByte(line + 1 + 2 * i);
    invalid |= fields[i];
    sum += static_cast<unsigned>(fields[i]);
  }
  const char* text = line + 9;
  for (int i = 0; i < count; ++i, text += 2) {
    const int value = HexByte(text);
    invalid |= value;
    sum += static_cast<unsigned>(value);
    record.data[i] = static_cast<uint8_t>(value);
  }
  const int checksum = HexByte(text);
  invalid |= checksum;
  sum += static_cast<unsigned>(checksum);
  if (invalid < 0) return false;
  if ((sum & 0xFF) != 0) return false;
  record.length = static_cast<uint8_t>(count);
  record.address = static_cast<uint16_t>(fields[1] << 8 | fields[2]);
  record.type = static_cast<uint8_t>(fields[3]);
  return record.type != kRecordExtendedLinear || record.length >= kLinearAddressBytes;
}

// The segment number an extended linear address record names.
uint32_t LinearAddressValue(const HexRecord& record) {
  return static_cast<uint32_t>(record.data[0]) << 8 | record.data[1];
}

// Writes a record's data at `offset`, dropping what would fall past the window.
void WriteClipped(CMemImage& image, uint32_t offset, const HexRecord& record) {
  if (offset >= CMemImage::kWindowSize) return;
  const uint32_t room = CMemImage::kWindowSize - offset;
  image.Write(offset, std::min<uint32_t>(record.length, room), record.data);
}

// Notes where segment `value` begins in the file; refuses values beyond the
// flash and values seen before.
void NoteLinearAddress(std::array<int64_t, CHexImage::kSegmentCount>& segmentPos, uint32_t value,
                       int64_t position) {
  if (value >= CHexImage::kSegmentCount) {
    RECORD_ERROR(kErrLinearRecordRange);
  } else if (segmentPos[value] != CHexImage::kNoPosition) {
    RECORD_ERROR(kErrDuplicateLinearRecord);
  } else {
    segmentPos[value] = position;
  }
}

bool IsComment(const char* line) { return line[0] == '#' || line[0] == ' '; }

// Case-insensitive prefix test of a raw line.
bool HasPrefix(const char* line, size_t length, std::string_view prefix) {
  return StartsWithIgnoringCase(std::string_view(line, length), prefix);
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Reads "%s %s %lx %lx" from a region line.
class CRegionLineScanner {
 public:
  explicit CRegionLineScanner(std::string_view text) : text_(text) {}

  bool Word(std::string_view& word) {
    SkipBlanks();
    const size_t start = at_;
    while (at_ < text_.size() && !IsBlank(text_[at_])) ++at_;
    word = text_.substr(start, at_ - start);
    return !word.empty();
  }

  // A hexadecimal number with an optional sign and 0x prefix, kept in 64 bits
  // (more digits saturate) so that values too wide for a flash address show.
  bool Number(uint64_t& value) {
    SkipBlanks();
    bool negative = false;
    if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) negative = text_[at_++] == '-';
    if (at_ + 2 < text_.size() && text_[at_] == '0' && (text_[at_ + 1] == 'x' || text_[at_ + 1] == 'X') &&
        Digit(text_[at_ + 2]) >= 0) {
      at_ += 2;
    }
    size_t digits = 0;
    bool overflow = false;
    value = 0;
    for (; at_ < text_.size() && Digit(text_[at_]) >= 0; ++at_, ++digits) {
      overflow = overflow || (value >> 60) != 0;
      value = value << 4 | static_cast<uint64_t>(Digit(text_[at_]));
    }
    if (overflow) {
      value = UINT64_MAX;
    } else if (negative) {
      value = 0 - value;
    }
    return digits > 0;
  }

 private:
  static int Digit(char c) { return kHexDigits[static_cast<uint8_t>(c)]; }
  void SkipBlanks() {
    while (at_ < text_.size() && IsBlank(text_[at_])) ++at_;
  }

  std::string_view text_;
  size_t at_ = 0;
};

enum class RegionKind { Invalid, Ignored, Boot, Op };

constexpr uint64_t kMaxFlashAddress = 0xFFFFFFFF;

RegionKind ParseRegionLine(const char* line, size_t length, Region& region) {
  // Like any C text, the line ends at a zero byte.
  const std::string_view text(line, strnlen(line, length));
  CRegionLineScanner scanner(text);
  std::string_view first, second;
  uint64_t start = 0, size = 0;
  if (!scanner.Word(first) || !scanner.Word(second) || !scanner.Number(start) || !scanner.Number(size)) {
    return RegionKind::Invalid;
  }
  if (start > kMaxFlashAddress || size > kMaxFlashAddress ||
      (size > 0 && start + size - 1 > kMaxFlashAddress)) {
    return RegionKind::Invalid;
  }
  if (!EqualsIgnoringCase(first, "region")) return RegionKind::Ignored;
  region = {static_cast<uint32_t>(start), static_cast<uint32_t>(size)};
  if (EqualsIgnoringCase(second, "bootblock")) return RegionKind::Boot;
  if (EqualsIgnoringCase(second, "opcode")) return RegionKind::Op;
  return RegionKind::Ignored;
}

enum class MapState { Before, Inside, Ended };

// Takes a line of the region map (its begin and end lines included); false
// when the line is none.
bool TakeRegionMapLine(CHexImage& image, const char* line, size_t length, MapState& map) {
  if (map != MapState::Ended && HasPrefix(line, length, "RegionMapBegin")) {
    map = MapState::Inside;
    return true;
  }
  if (map != MapState::Inside) return false;
  if (HasPrefix(line, length, "ChipErase")) {
    image.chipErase = true;
  } else if (HasPrefix(line, length, "RegionMapEnd")) {
    map = MapState::Ended;
  } else if (HasPrefix(line, length, "region")) {
    Region region;
    switch (ParseRegionLine(line, length, region)) {
      case RegionKind::Invalid:
        RECORD_ERROR(kErrInvalidHexFile);
        break;
      case RegionKind::Boot:
        image.bootRegions.push_back(region);
        break;
      case RegionKind::Op:
        image.opRegions.push_back(region);
        break;
      case RegionKind::Ignored:
        break;
    }
  } else {
    return false;
  }
  return true;
}

// Creates an image's window and read buffer; records 10 when memory runs out.
bool MakeWindow(std::unique_ptr<CMemImage>& memImage, std::unique_ptr<char[]>& readBuffer) {
  memImage.reset(new (std::nothrow) CMemImage);
  readBuffer.reset(new (std::nothrow) char[kReadChunk]);
  if (!memImage || !readBuffer || !memImage->Allocate()) {
    RECORD_ERROR(kErrOutOfMemory);
    return false;
  }
  return true;
}

}  // namespace

CHexImage::CHexImage(const char* name) {
  if (name && *name) fileName = name;
  segmentPos.fill(kNoPosition);
}

CHexImage::~CHexImage() = default;

bool CHexImage::Init() { return MakeWindow(memImage, readBuffer_); }

bool CHexImage::Load() {
  CLineReader reader(readBuffer_.get());
  if (fileName.empty() || !reader.Open(fileName)) {
    RECORD_ERROR(kErrHexFileNotFound);
    return true;
  }
  memImage->Clear();
  const CErrorList& errors = CErrorList::Instance();
  MapState map = MapState::Before;
  bool linearSeen = false;
  bool ended = false;
  streamedSegment_ = kNoSegment;
  HexRecord record;
  while (!errors.HasError() && !ended) {
    const int64_t position = reader.Position();
    const char* line;
    size_t length;
    if (!reader.ReadLine(line, length)) {
      RECORD_ERROR(kErrInvalidHexFile);
      break;
    }
    if (IsComment(line)) continue;
    if (TakeRegionMapLine(*this, line, length, map)) continue;
    if (!ParseRecord(line, length, record)) {
      RECORD_ERROR(kErrInvalidHexFile);
      break;
    }
    switch (record.type) {
      case kRecordData:
        if (!linearSeen) {
          RECORD_ERROR(kErrDataBeforeLinearRecord);
        } else {
          WriteClipped(*memImage, CMemImage::kCarrySize + record.address, record);
        }
        break;
      case kRecordEnd:
        ended = true;
        SearchBlocks();
        break;
      case kRecordExtendedSegment:
        RECORD_ERROR(kErrInvalidHexFile);
        break;
      case kRecordStartSegment:
        RECORD_ERROR(kErrStartSegmentRecord);
        break;
      case kRecordExtendedLinear:
        linearSeen = true;
        NoteLinearAddress(segmentPos, LinearAddressValue(record), position);
        StartSegment(LinearAddressValue(record));
        break;
      case kRecordStartLinear:
        RECORD_ERROR(kErrStartLinearRecord);
        break;
      default:
        RECORD_ERROR(kErrUnknownRecordType);
        break;
    }
  }
  return true;
}

void CHexImage::StartSegment(uint32_t segment) {
  // The carry area may only join flash that is contiguous: the segment just
  // streamed must run to its end and the new one must follow it.
  const bool continues = streamedSegment_ + 1 == segment && memImage->carryHigh == CMemImage::kWindowSize - 1;
  SearchBlocks();
  if (!continues) memImage->DropCarry();
  streamedSegment_ = segment;
}

void CHexImage::SearchBlocks() {
  SearchBoot();
  SearchOp();
  SearchPia();
  SearchEfs();
  memImage->CarryTail();
}

const uint8_t* CHexImage::LocateBlock(const char* cookie, uint32_t cookieLength, uint32_t& size,
                                      uint8_t& layout, uint32_t& offset) {
  const bool sizedByLayout = cookie == PIAHeader::kCookie;
  const int32_t at = memImage->FindBlock(cookie, cookieLength, size, layout);
  if (at < 0) return nullptr;
  offset = static_cast<uint32_t>(at);
  if (sizedByLayout) size = PiaLayoutSize(layout);
  const uint8_t* bytes = memImage->Get(offset, size);
  if (!bytes) RECORD_ERROR(kErrBufferGet);
  return bytes;
}

bool CHexImage::AcceptBlock(uint32_t offset, uint32_t size, int sumError, bool versionValid,
                            int versionError) {
  if (memImage->VerifySum(offset, size) != 0) RECORD_ERROR(sumError);
  if (!ErrorPending() && !versionValid) RECORD_ERROR(versionError);
  return !ErrorPending();
}

void CHexImage::SearchBoot() {
  if (bootPresent) return;
  uint32_t size = BootDeviceInfoBlock::kSize;
  uint8_t layout = kPiaLayoutNone;
  uint32_t offset = 0;
  const uint8_t* bytes =
      LocateBlock(BootDeviceInfoBlock::kCookie, BootDeviceInfoBlock::kCookieLength, size, layout, offset);
  if (!bytes) return;
  DecodeBootInfo(bytes, bootInfo);
  bootPresent =
      AcceptBlock(offset, size, kErrInvalidHexFile, BootVersionValid(bootInfo.version), kErrUnknownBootBlock);
}

void CHexImage::SearchOp() {
  if (opPresent) return;
  uint32_t size = OpDeviceInfoBlock::kSize;
  uint8_t layout = kPiaLayoutNone;
  uint32_t offset = 0;
  const uint8_t* bytes =
      LocateBlock(OpDeviceInfoBlock::kCookie, OpDeviceInfoBlock::kCookieLength, size, layout, offset);
  if (!bytes) return;
  DecodeOpInfo(bytes, opInfo);
  opPresent =
      AcceptBlock(offset, size, kErrInvalidHexFile, OpVersionValid(opInfo.version), kErrUnknownOpBlock);
}

void CHexImage::SearchPia() {
  if (piaPresent) return;
  uint32_t size = PIAHeader::kSize;
  uint8_t layout = kPiaLayoutNone;
  uint32_t offset = 0;
  const uint8_t* bytes = LocateBlock(PIAHeader::kCookie, PIAHeader::kCookieLength, size, layout, offset);
  if (!bytes) return;
  DecodePiaHeader(bytes, layout, piaHeader);
  piaLayout = layout;
  if (!AcceptBlock(offset, size, kErrUnknownPiaHeader,
                   PiaVersionValid(BlockSource::HexFile, layout, piaHeader.version), kErrUnknownPiaHeader)) {
    return;
  }
  // A 72-byte header is layout 3 whatever version number the file gives it.
  if (layout == kPiaLayout72) piaHeader.version = kPiaLayout72;
  piaPresent = true;
}

void CHexImage::SearchEfs() {
  if (efsPresent) return;
  uint32_t size = EFSDeviceInfoBlock::kSize;
  uint8_t layout = kPiaLayoutNone;
  uint32_t offset = 0;
  const uint8_t* bytes =
      LocateBlock(EFSDeviceInfoBlock::kCookie, EFSDeviceInfoBlock::kCookieLength, size, layout, offset);
  if (!bytes) return;
  DecodeEfsInfo(bytes, efsInfo);
  efsPresent = AcceptBlock(offset, size, kErrUnknownEfsBlock,
                           EfsVersionValid(BlockSource::HexFile, efsInfo.version), kErrUnknownEfsBlock);
}

void CHexImage::LoadSegment(uint32_t segment) {
  // Segment numbers come from addresses in the image's own blocks and can be
  // anything; one beyond the flash never indexes the table.
  if (segment >= kSegmentCount) {
    memImage->Clear();
    loadedSegment = kNoSegment;
    RECORD_ERROR(kErrBufferGet);
    return;
  }
  if (segment == loadedSegment) return;
  // Until the segment has been read completely the window holds no segment, so
  // that a failed or skipped read is never taken for the segment's contents.
  loadedSegment = kNoSegment;
  CLineReader reader(readBuffer_.get());
  if (fileName.empty() || !reader.Open(fileName)) {
    RECORD_ERROR(kErrHexFileNotFound);
    return;
  }
  memImage->Clear();
  const int64_t position = segmentPos[segment];
  if (position != kNoPosition && !ErrorPending() && !reader.Seek(position)) RECORD_ERROR(kErrFileRead);
  bool ended = position == kNoPosition;
  HexRecord record;
  while (!ErrorPending() && !ended) {
    const char* line;
    size_t length;
    if (!reader.ReadLine(line, length)) {
      RECORD_ERROR(kErrFileRead);
      break;
    }
    if (line[0] != ':') continue;
    // The first pass accepted every record, so a bad one now means the file
    // changed since.
    if (!ParseRecord(line, length, record)) {
      RECORD_ERROR(kErrFileRead);
      break;
    }
    switch (record.type) {
      case kRecordData:
        WriteClipped(*memImage, record.address, record);
        break;
      case kRecordEnd:
        ended = true;
        break;
      case kRecordExtendedSegment:
        RECORD_ERROR(kErrExtendedSegmentRecord);
        break;
      case kRecordExtendedLinear:
        ended = LinearAddressValue(record) != segment;
        break;
      default:
        break;
    }
  }
  if (!ErrorPending()) loadedSegment = segment;
}

CMiniHexImage::CMiniHexImage(const char* name) {
  if (name && *name) fileName = name;
  segmentPos.fill(CHexImage::kNoPosition);
}

CMiniHexImage::~CMiniHexImage() = default;

bool CMiniHexImage::Init() { return MakeWindow(memImage, readBuffer_); }

bool CMiniHexImage::Load() {
  CLineReader reader(readBuffer_.get());
  if (fileName.empty() || !reader.Open(fileName)) {
    RECORD_ERROR(kErrHexFileNotFound);
    return true;
  }
  memImage->Clear();
  bool ended = false;
  HexRecord record;
  while (!ErrorPending() && !ended) {
    const int64_t position = reader.Position();
    const char* line;
    size_t length;
    if (!reader.ReadLine(line, length)) {
      RECORD_ERROR(kErrInvalidHexFile);
      break;
    }
    if (IsComment(line)) continue;
    if (!ParseRecord(line, length, record)) {
      RECORD_ERROR(kErrInvalidHexFile);
      break;
    }
    switch (record.type) {
      case kRecordData:
        // Placed by the 16-bit address alone: the linear address does not move it.
        WriteClipped(*memImage, record.address, record);
        break;
      case kRecordEnd:
        ended = true;
        break;
      case kRecordExtendedSegment:
        RECORD_ERROR(kErrInvalidHexFile);
        break;
      case kRecordStartSegment:
        RECORD_ERROR(kErrStartSegmentRecord);
        break;
      case kRecordExtendedLinear:
        NoteLinearAddress(segmentPos, LinearAddressValue(record), position);
        break;
      case kRecordStartLinear:
        RECORD_ERROR(kErrStartLinearRecord);
        break;
      default:
        RECORD_ERROR(kErrUnknownRecordType);
        break;
    }
  }
  return true;
}
