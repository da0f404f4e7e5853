#include "update/moxifile.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "image/infoblocks.h"

namespace {

constexpr const char* kExtension = ".hex";
// A line is read in pieces of at most this many characters; the rest of a
// longer line reads as a line of its own (and is refused, not being a record).
constexpr size_t kLineChars = 255;

// Record fields, counted in bytes after the ":".
constexpr size_t kRecordHeaderBytes = 4;                      // byte count, address (2), type
constexpr size_t kRecordFrameBytes = kRecordHeaderBytes + 1;  // and the checksum
constexpr uint8_t kTypeData = 0x00;
constexpr uint8_t kTypeEnd = 0x01;
constexpr uint8_t kTypeSegmentAddress = 0x02;
constexpr uint8_t kTypeLinearAddress = 0x04;
constexpr uint32_t kSegmentAddressShift = 4;
constexpr uint32_t kLinearAddressShift = 16;

// Only data below 64 KiB are kept (a 16-bit address plus up to 255 bytes), so
// the buffer never needs to be longer than this, whatever the file's size.
constexpr uint32_t kDataLimit = 0xFFFF + 0xFF + 1;

// The information record: found by its cookie, checked by the low byte of the
// word sum of its first 50 bytes.
constexpr char kCookie[] = "*MOXICodeInfo*";
constexpr uint32_t kCookieLength = sizeof kCookie - 1;
constexpr uint32_t kInfoLength = 51;
constexpr size_t kInfoSummedBytes = 50;
constexpr size_t kInfoRecordVersion = 16;
constexpr size_t kInfoIdByte = 17;
constexpr size_t kInfoIdWord = 19;
constexpr size_t kInfoFwVersion = 21;
constexpr size_t kInfoBootLoaderVersion = 22;
constexpr uint8_t kMinRecordVersion = 2;

bool HasHexExtension(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || name.size() - dot != std::strlen(kExtension)) return false;
  for (size_t i = 0; i < std::strlen(kExtension); ++i) {
    const char c = name[dot + i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kExtension[i]) return false;
  }
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads one line of at most kLineChars characters, its line feed included.
// Returns the number of characters read; 0 at the end of the file.
size_t ReadLine(FILE* file, char (&line)[kLineChars]) {
  size_t length = 0;
  while (length < kLineChars) {
    const int c = std::getc(file);
    if (c == EOF) break;
    line[length++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  return length;
}

// One record line decoded into its bytes: count, address (2), type, data,
// checksum and whatever pairs follow the checksum.
struct Record {
  uint8_t bytes[kLineChars / 2] = {};
  size_t byteCount = 0;

  uint8_t DataCount() const { return bytes[0]; }
  uint16_t Address() const { return static_cast<uint16_t>(bytes[1] << 8 | bytes[2]); }
  uint8_t Type() const { return bytes[3]; }
  const uint8_t* Data() const { return bytes + kRecordHeaderBytes; }
};

// A record is ":" followed by hexadecimal pairs only, long enough for its byte
// count, whose bytes add up to zero in their low 8 bits. One line end (LF, CR
// LF or CR) is not part of it.
bool DecodeRecord(const char* line, size_t length, Record& record) {
  if (length == 0 || line[0] != ':') return false;
  size_t end = length;
  if (end > 1 && line[end - 1] == '\n') --end;
  if (end > 1 && line[end - 1] == '\r') --end;
  const size_t digits = end - 1;
  if (digits % 2 != 0) return false;
  record.byteCount = digits / 2;
  uint8_t sum = 0;
  for (size_t i = 0; i < record.byteCount; ++i) {
    const int high = HexDigit(line[1 + 2 * i]);
    const int low = HexDigit(line[2 + 2 * i]);
    if (high < 0 || low < 0) return false;
    record.bytes[i] = static_cast<uint8_t>(high << 4 | low);
    sum = static_cast<uint8_t>(sum + record.bytes[i]);
  }
  return record.byteCount >= kRecordFrameBytes &&
         record.byteCount >= kRecordFrameBytes + record.DataCount() && sum == 0;
}

// Closes the file on every way out of the reader.
struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<FILE, FileCloser>;

}  // namespace

CMoxiFile::CMoxiFile(const std::string& name) : fileName_(name) {}

uint32_t CMoxiFile::Load() {
  {
    // Opened for writing as well, so a write-protected file is refused.
    FileHandle file(std::fopen(fileName_.c_str(), "rb+"));
    if (!file) return kMoxiOpenFailed;
    if (std::fseek(file.get(), 0, SEEK_END) != 0) return kMoxiNoFileStatus;
    const long fileSize = std::ftell(file.get());
    if (fileSize < 0) return kMoxiNoFileStatus;
    if (!HasHexExtension(fileName_)) return kMoxiInvalidFile;
    size_ = static_cast<uint32_t>(std::min<unsigned long>(static_cast<unsigned long>(fileSize), UINT32_MAX));
    capacity_ = std::min(size_, kDataLimit);
  }
  data_.reset(new (std::nothrow) uint8_t[capacity_]);
  if (!data_) return kMoxiOutOfMemory;
  // Bytes no record writes read as erased flash.
  std::fill_n(data_.get(), capacity_, 0xFF);

  const uint32_t result = ParseRecords();
  if (result != kMoxiOk) return result;
  const uint32_t found = FindInfoRecord();
  if (found == kMoxiOk) loaded_ = true;
  return found;
}

uint32_t CMoxiFile::ParseRecords() {
  FileHandle file(std::fopen(fileName_.c_str(), "rb"));
  if (!file) return kMoxiOpenFailed;
  // Which addresses a record has written: the update sends data[0 .. size - 1]
  // and checksums the same bytes, so a gap or a byte written twice would pass
  // a corrupted image to the poller.
  std::unique_ptr<bool[]> written(new (std::nothrow) bool[capacity_]());
  if (!written) return kMoxiOutOfMemory;

  uint32_t base = 0;
  uint32_t count = 0;
  uint32_t end = 0;
  char line[kLineChars];
  Record record;
  for (;;) {
    const size_t length = ReadLine(file.get(), line);
    if (std::ferror(file.get())) return kMoxiReadFailed;
    if (length == 0) break;
    if (!DecodeRecord(line, length, record)) return kMoxiInvalidFile;
    const uint8_t n = record.DataCount();
    const uint8_t type = record.Type();
    if (type == kTypeEnd) break;
    if (type == kTypeData && base == 0) {
      const uint32_t address = record.Address();
      if (address + n > capacity_) return kMoxiInvalidFile;
      for (uint32_t i = 0; i < n; ++i) {
        if (written[address + i]) return kMoxiInvalidFile;
        written[address + i] = true;
      }
      std::memcpy(data_.get() + address, record.Data(), n);
      count += n;
      // A record without bytes covers nothing, so its address does not count.
      if (n > 0) end = std::max(end, address + n);
    } else if (type == kTypeSegmentAddress || type == kTypeLinearAddress) {
      if (n < 2) return kMoxiInvalidFile;
      const uint32_t value = static_cast<uint32_t>(record.Data()[0]) << 8 | record.Data()[1];
      base = value << (type == kTypeSegmentAddress ? kSegmentAddressShift : kLinearAddressShift);
    }
  }
  // No byte was written twice, so the count reaches the highest address written
  // only when every address below it was written.
  if (end != count) return kMoxiInvalidFile;
  size_ = count;
  return kMoxiOk;
}

uint32_t CMoxiFile::FindInfoRecord() {
  for (uint32_t i = 0; !infoFound_ && size_ >= kInfoLength && i <= size_ - kInfoLength; ++i) {
    const uint8_t* record = data_.get() + i;
    if (std::memcmp(record, kCookie, kCookieLength) != 0) continue;
    if ((WordSum(record, kInfoSummedBytes) & 0xFF) != 0) continue;
    infoFound_ = true;
    if (record[kInfoRecordVersion] < kMinRecordVersion) return kMoxiInvalidFile;
    idByte_ = record[kInfoIdByte];
    idWord_ = GetLe16(record + kInfoIdWord);
    fwVersion_ = record[kInfoFwVersion];
    bootLoaderVersion_ = record[kInfoBootLoaderVersion];
  }
  return infoFound_ ? kMoxiOk : kMoxiInvalidFile;
}

uint32_t CMoxiFile::GetInfo(uint8_t& fwVersion, uint8_t& bootLoaderVersion, uint16_t& idWord, uint32_t& size,
                            uint8_t& idByte) const {
  if (!loaded_) return kMoxiFileNotLoaded;
  fwVersion = fwVersion_;
  bootLoaderVersion = bootLoaderVersion_;
  idWord = idWord_;
  size = size_;
  idByte = idByte_;
  return kMoxiOk;
}

void CMoxiFile::Seek(uint32_t index) { cursor_ = index; }

uint32_t CMoxiFile::Read(uint8_t* buffer, uint32_t& count) {
  // Before a successful Load size_ may still be the file's size, not a count of
  // bytes in the buffer.
  if (!loaded_ || cursor_ >= size_) return kMoxiReadPastEnd;
  const uint32_t n = std::min(count, size_ - cursor_);
  std::memcpy(buffer, data_.get() + cursor_, n);
  count = n;
  cursor_ += n;
  return kMoxiOk;
}
