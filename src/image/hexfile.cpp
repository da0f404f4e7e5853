#include "image/hexfile.h"

#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <span>
#include <string_view>

#include "core/errors.h"
#include "core/text.h"
#include "image/hexrecord.h"

namespace {

// A line read takes at most this many characters, its line end included; the
// rest of a longer line is read as a line of its own.
constexpr size_t kMaxLine = 136;
// The file is read in chunks of this size, whatever its length.
constexpr size_t kReadChunk = 128 * 1024;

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
    const char* start;
    size_t window;
    if (!Peek(start, window)) return false;
    TakeLine(start, 0, window);
    line = start;
    length = static_cast<size_t>(buffer_ + begin_ - start);
    return true;
  }

  // The next line when it is a valid record, parsed into `record`; otherwise
  // false, and the line is left for ReadLine. A record's digits hold no line
  // feed, so it is parsed before its line end is looked for, and the search
  // starts after its checksum.
  bool ReadRecord(HexRecord& record) {
    const char* start;
    size_t window;
    if (!Peek(start, window) || start[0] != ':' || !ParseRecord(start, window, record)) return false;
    TakeLine(start, record.digitsEnd(), window);
    return true;
  }

 private:
  // The characters a line can take from here: all that is left of the file,
  // at most kMaxLine.
  bool Peek(const char*& start, size_t& window) {
    if (end_ - begin_ < kMaxLine && !atEnd_) Refill();
    const size_t available = end_ - begin_;
    if (available == 0) return false;
    window = std::min(available, kMaxLine);
    start = buffer_ + begin_;
    return true;
  }

  // Takes the line at `start`, which has no line feed in its first `from`
  // characters.
  void TakeLine(const char* start, size_t from, size_t window) {
    // After a record the line end is usually next, "\n" or "\r\n": no
    // library call for that.
    const size_t feedAt = from + (from < window && start[from] == '\r' ? 1 : 0);
    if (feedAt < window && start[feedAt] == '\n') {
      begin_ += feedAt + 1;
      return;
    }
    const void* feed = std::memchr(start + from, '\n', window - from);
    begin_ += feed ? static_cast<size_t>(static_cast<const char*>(feed) - start) + 1 : window;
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

// The segment number an extended linear address record names.
uint32_t LinearAddressValue(const HexRecord& record) {
  return static_cast<uint32_t>(record.data()[0]) << 8 | record.data()[1];
}

// How many of a record's data bytes fit in the window from `offset`.
uint32_t ClippedLength(uint32_t offset, const HexRecord& record) {
  return offset >= CMemImage::kWindowSize
             ? 0
             : std::min<uint32_t>(record.length(), CMemImage::kWindowSize - offset);
}

// Writes a record's data at `offset`, dropping what would fall past the window.
void WriteClipped(CMemImage& image, uint32_t offset, const HexRecord& record) {
  image.Write(offset, ClippedLength(offset, record), record.data());
}

// Gathers the data of records that follow each other in the window and
// writes them in one go: a file holds millions of small records, and the
// first pass writes them all.
class CDataRun {
 public:
  explicit CDataRun(CMemImage& image) : image_(image) {}
  CDataRun(const CDataRun&) = delete;
  CDataRun& operator=(const CDataRun&) = delete;

  // As WriteClipped, once flushed.
  void Add(uint32_t offset, const HexRecord& record) {
    const uint32_t length = ClippedLength(offset, record);
    if (length == 0) return;
    if (length_ != 0 && (offset != offset_ + length_ || length_ + length > kRunBytes)) Flush();
    if (length_ == 0) offset_ = offset;
    // A whole record's worth is copied (a fixed size, so no library call);
    // only `length` bytes of it count.
    std::memcpy(bytes_ + length_, record.data(), kMaxRecordData);
    length_ += length;
  }

  // Writes what was gathered; the window is then as if every record had been
  // written on its own.
  void Flush() {
    if (length_ != 0) image_.Write(offset_, length_, bytes_);
    length_ = 0;
  }

 private:
  static constexpr uint32_t kRunBytes = 4096;

  CMemImage& image_;
  uint32_t offset_ = 0;
  uint32_t length_ = 0;
  uint8_t bytes_[kRunBytes + kMaxRecordData];
};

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
  RegionKind kind = RegionKind::Ignored;
  if (EqualsIgnoringCase(second, "bootblock")) kind = RegionKind::Boot;
  if (EqualsIgnoringCase(second, "opcode")) kind = RegionKind::Op;
  // An area region of no bytes would end before it starts.
  if (kind != RegionKind::Ignored && size == 0) return RegionKind::Invalid;
  return kind;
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

// A block must give its area in order, its start not above its end: no byte of
// an area that ends before it starts can be written or read back. Records the
// block's own error otherwise.
bool AcceptArea(bool inOrder, int error) {
  if (!inOrder) RECORD_ERROR(error);
  return inOrder;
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
  CDataRun run(*memImage);
  while (!errors.HasError() && !ended) {
    const int64_t position = reader.Position();
    if (!reader.ReadRecord(record)) {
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
    }
    // Everything but a data record may look at the window.
    if (record.type() != kRecordData) run.Flush();
    switch (record.type()) {
      case kRecordData:
        if (!linearSeen) {
          RECORD_ERROR(kErrDataBeforeLinearRecord);
        } else {
          run.Add(CMemImage::kCarrySize + record.address(), record);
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
  run.Flush();
  return true;
}

void CHexImage::StartSegment(uint32_t segment) {
  // The carry area may only join flash that is contiguous: the segment just
  // streamed must run to its end and the new one must follow it.
  const bool continues = streamedSegment_ + 1 == segment && memImage->carryHigh == CMemImage::kWindowSize - 1;
  SearchBlocks();
  if (!continues) memImage->DropCarry();
  // The blocks of the new segment are searched in its own bytes: what the
  // previous segment left behind would otherwise complete them.
  memImage->EraseSegment();
  streamedSegment_ = segment;
}

void CHexImage::SearchBlocks() {
  // One pass over the window looks for every block still missing.
  BlockSearch boot{BootDeviceInfoBlock::kCookie, BootDeviceInfoBlock::kCookieLength,
                   BootDeviceInfoBlock::kSize};
  BlockSearch op{OpDeviceInfoBlock::kCookie, OpDeviceInfoBlock::kCookieLength, OpDeviceInfoBlock::kSize};
  BlockSearch pia{PIAHeader::kCookie, PIAHeader::kCookieLength, PIAHeader::kSize};
  BlockSearch efs{EFSDeviceInfoBlock::kCookie, EFSDeviceInfoBlock::kCookieLength, EFSDeviceInfoBlock::kSize};
  std::array<BlockSearch*, 4> missing{};
  size_t count = 0;
  if (!bootPresent) missing[count++] = &boot;
  if (!opPresent) missing[count++] = &op;
  if (!piaPresent) missing[count++] = &pia;
  if (!efsPresent) missing[count++] = &efs;
  memImage->FindBlocks(std::span(missing.data(), count));
  SearchBoot(boot);
  SearchOp(op);
  SearchPia(pia);
  SearchEfs(efs);
  memImage->CarryTail();
}

const uint8_t* CHexImage::LocateBlock(const BlockSearch& found, uint32_t& size, uint32_t& offset) {
  if (found.offset < 0) return nullptr;
  offset = static_cast<uint32_t>(found.offset);
  size = found.cookie == PIAHeader::kCookie ? PiaLayoutSize(found.layout) : found.size;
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

void CHexImage::SearchBoot(const BlockSearch& found) {
  if (bootPresent) return;
  uint32_t size = 0;
  uint32_t offset = 0;
  const uint8_t* bytes = LocateBlock(found, size, offset);
  if (!bytes) return;
  DecodeBootInfo(bytes, bootInfo);
  bootPresent = AcceptBlock(offset, size, kErrInvalidHexFile, BootVersionValid(bootInfo.version),
                            kErrUnknownBootBlock) &&
                AcceptArea(bootInfo.HasArea(), kErrUnknownBootBlock);
}

void CHexImage::SearchOp(const BlockSearch& found) {
  if (opPresent) return;
  uint32_t size = 0;
  uint32_t offset = 0;
  const uint8_t* bytes = LocateBlock(found, size, offset);
  if (!bytes) return;
  DecodeOpInfo(bytes, opInfo);
  opPresent =
      AcceptBlock(offset, size, kErrInvalidHexFile, OpVersionValid(opInfo.version), kErrUnknownOpBlock) &&
      AcceptArea(opInfo.HasArea(), kErrUnknownOpBlock);
}

void CHexImage::SearchPia(const BlockSearch& found) {
  if (piaPresent) return;
  uint32_t size = 0;
  uint32_t offset = 0;
  const uint8_t* bytes = LocateBlock(found, size, offset);
  if (!bytes) return;
  const uint8_t layout = found.layout;
  DecodePiaHeader(bytes, layout, piaHeader);
  piaLayout = layout;
  if (!AcceptBlock(offset, size, kErrUnknownPiaHeader,
                   PiaVersionValid(BlockSource::HexFile, layout, piaHeader.version), kErrUnknownPiaHeader) ||
      !AcceptArea(piaHeader.startAddress <= piaHeader.endAddress, kErrUnknownPiaHeader)) {
    return;
  }
  // A 72-byte header is layout 3 whatever version number the file gives it.
  if (layout == kPiaLayout72) piaHeader.version = kPiaLayout72;
  piaPresent = true;
}

void CHexImage::SearchEfs(const BlockSearch& found) {
  if (efsPresent) return;
  uint32_t size = 0;
  uint32_t offset = 0;
  const uint8_t* bytes = LocateBlock(found, size, offset);
  if (!bytes) return;
  DecodeEfsInfo(bytes, efsInfo);
  efsPresent = AcceptBlock(offset, size, kErrUnknownEfsBlock,
                           EfsVersionValid(BlockSource::HexFile, efsInfo.version), kErrUnknownEfsBlock) &&
               AcceptArea(efsInfo.efsStart <= efsInfo.efsEnd, kErrUnknownEfsBlock);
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
    if (!reader.ReadRecord(record)) {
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
    }
    switch (record.type()) {
      case kRecordData:
        WriteClipped(*memImage, record.address(), record);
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
    if (!reader.ReadRecord(record)) {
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
    }
    switch (record.type()) {
      case kRecordData:
        // Placed by the 16-bit address alone: the linear address does not move it.
        WriteClipped(*memImage, record.address(), record);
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
