/*
 * Keeps a flash image sparsely, in 65536-byte segments that are created erased on their first
 * write; a missing segment reads as kErased. The image loads from and saves to Intel HEX text,
 * with an optional comment line that keeps the controller's mode. AttachFile takes a lock beside
 * the file. When another run holds that lock, the file is not read and Save refuses to write it.
 * The destructor saves a dirty store to its file and reports any failure on stderr. Place sets
 * bytes silently, while Write also marks the store written and tells the board's power.
 */
#include "flash.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>

#include "board_power.h"
#include "durable_file.h"

namespace sim {

namespace {

// Intel HEX record types; LoadHexText accepts start-address records and ignores them.
constexpr uint8_t kRecordData = 0x00;
constexpr uint8_t kRecordEnd = 0x01;
constexpr uint8_t kRecordExtendedSegment = 0x02;
constexpr uint8_t kRecordStartSegment = 0x03;
constexpr uint8_t kRecordExtendedLinear = 0x04;
constexpr uint8_t kRecordStartLinear = 0x05;
// ToHex takes whole 32-byte lines from each segment.
constexpr size_t kBytesPerLine = 32;
constexpr const char* kLockSuffix = ".lock";
// The comment line that keeps the controller's mode; the HEX readers skip it.
constexpr std::string_view kModeLine = "# mode: ";

// Reads the whole file; false only when it cannot be opened.
bool ReadFileText(const std::string& path, std::string& text) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  std::ostringstream content;
  content << file.rdbuf();
  text = content.str();
  return true;
}

// The mode a flash file keeps, if it keeps one.
std::optional<std::string> KeptMode(const std::string& text) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // The first matching line wins, with trailing carriage returns and spaces stripped.
    if (!line.starts_with(kModeLine)) continue;
    std::string mode = line.substr(kModeLine.size());
    while (!mode.empty() && (mode.back() == '\r' || mode.back() == ' ')) mode.pop_back();
    return mode;
  }
  return std::nullopt;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes of one ":" record line, checksum included; false when the line
// is not a well-formed record.
bool RecordBytes(std::string_view line, std::vector<uint8_t>& bytes) {
  bytes.clear();
  // The line still has its leading ':', so the hex digits after it must come in pairs.
  if ((line.size() - 1) % 2 != 0) return false;
  for (size_t i = 1; i + 1 < line.size(); i += 2) {
    const int high = HexDigit(line[i]);
    const int low = HexDigit(line[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes.push_back(static_cast<uint8_t>(high << 4 | low));
  }
  uint8_t sum = 0;
  for (uint8_t b : bytes) sum = static_cast<uint8_t>(sum + b);
  // The length byte must match the record's size, data plus five bytes of count, address, type and
  // checksum. For ":00000001FF", five bytes sum to 0x100, which is zero in 8 bits.
  return bytes.size() >= 5 && bytes.size() == size_t{bytes[0]} + 5 && sum == 0;
}

std::string Record(uint8_t type, uint16_t address, std::span<const uint8_t> data) {
  std::vector<uint8_t> bytes{static_cast<uint8_t>(data.size()), static_cast<uint8_t>(address >> 8),
                             static_cast<uint8_t>(address), type};
  bytes.insert(bytes.end(), data.begin(), data.end());
  uint8_t sum = 0;
  for (uint8_t b : bytes) sum = static_cast<uint8_t>(sum + b);
  // The two's complement makes the record's bytes sum to zero.
  bytes.push_back(static_cast<uint8_t>(-sum));
  std::string line = ":";
  char digits[3];
  for (uint8_t b : bytes) {
    std::snprintf(digits, sizeof digits, "%02X", b);
    line += digits;
  }
  return line + "\n";
}

}  // namespace

FlashStore::FlashStore(uint16_t lastSegment) { SetLastSegment(lastSegment); }

// Registers with the power model, which the destructor undoes.
FlashStore::FlashStore(BoardPower& power, uint16_t lastSegment) : power_(&power) {
  SetLastSegment(lastSegment);
  power.Connect(*this);
}

FlashStore::~FlashStore() {
  if (power_ != nullptr) power_->Disconnect(*this);
  // Nobody is left to hand the failure to: say it, or the run's writes are
  // silently gone from the next run.
  std::string error;
  if (!filePath_.empty() && Dirty() && !Save(error))
    std::fprintf(stderr, "tolvanex-sim: %s\n", error.c_str());
}

void FlashStore::SetLastSegment(uint16_t segment) {
  // Clamps to the largest segment number and drops every segment above it; a last segment of 3
  // keeps segments 0 through 3.
  lastSegment_ = std::min<uint16_t>(segment, kMaxSegments - 1);
  segments_.erase(segments_.upper_bound(lastSegment_), segments_.end());
}

bool FlashStore::Contains(uint32_t address, uint32_t count) const {
  // Compares the count with the room left instead of adding it to the address, so the sum cannot
  // wrap in 32 bits.
  return address < EndAddress() && count <= EndAddress() - address;
}

FlashStore::Segment& FlashStore::SegmentFor(uint16_t segment) {
  // operator[] creates an empty slot for a new segment, which then starts fully erased.
  std::unique_ptr<Segment>& slot = segments_[segment];
  if (slot == nullptr) {
    slot = std::make_unique<Segment>();
    slot->fill(kErased);
  }
  return *slot;
}

uint8_t FlashStore::At(uint32_t address) const {
  const auto it = segments_.find(static_cast<uint16_t>(address >> 16));
  return it == segments_.end() ? kErased : (*it->second)[address & 0xFFFF];
}

bool FlashStore::Read(uint32_t address, std::span<uint8_t> out) const {
  if (!Contains(address, static_cast<uint32_t>(out.size()))) return false;
  // Segment by segment: a whole segment read is one lookup, not one a byte.
  for (size_t done = 0; done < out.size();) {
    const uint32_t at = address + static_cast<uint32_t>(done);
    const uint32_t offset = at & (kSegmentSize - 1);
    // A read of 0x20 bytes at 0x1FFF0 takes 0x10 bytes from segment 1, then 0x10 from segment 2.
    const size_t count = std::min<size_t>(out.size() - done, kSegmentSize - offset);
    const auto it = segments_.find(static_cast<uint16_t>(at >> 16));
    if (it == segments_.end()) {
      std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(done), count, kErased);
    } else {
      std::copy_n(it->second->begin() + offset, count, out.begin() + static_cast<std::ptrdiff_t>(done));
    }
    done += count;
  }
  return true;
}

std::vector<uint8_t> FlashStore::Read(uint32_t address, uint32_t count) const {
  // An out-of-range read gives an empty vector.
  std::vector<uint8_t> bytes(count, kErased);
  if (!Read(address, bytes)) bytes.clear();
  return bytes;
}

bool FlashStore::Place(uint32_t address, std::span<const uint8_t> bytes) {
  if (!Contains(address, static_cast<uint32_t>(bytes.size()))) return false;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const uint32_t at = address + static_cast<uint32_t>(i);
    SegmentFor(static_cast<uint16_t>(at >> 16))[at & 0xFFFF] = bytes[i];
  }
  return true;
}

bool FlashStore::Write(uint32_t address, std::span<const uint8_t> bytes) {
  if (!Place(address, bytes)) return false;
  // An empty write in range does not mark the store written.
  if (bytes.empty()) return true;
  written_ = true;
  if (power_ != nullptr) power_->FlashWritten();
  return true;
}

std::vector<uint16_t> FlashStore::UsedSegments() const {
  std::vector<uint16_t> used;
  for (const auto& [segment, bytes] : segments_) used.push_back(segment);
  return used;
}

void FlashStore::Erase() {
  // Erasing a store that is already empty does not mark it written.
  written_ = written_ || !segments_.empty();
  segments_.clear();
}

bool FlashStore::LoadHex(const std::string& path, std::string& error) {
  std::string text;
  if (!ReadFileText(path, text)) {
    error = "cannot read \"" + path + "\"";
    return false;
  }
  return LoadFileText(path, text, error);
}

bool FlashStore::LoadFileText(const std::string& path, const std::string& text, std::string& error) {
  if (LoadHexText(text, error)) return true;
  error = "\"" + path + "\": " + error;
  return false;
}

bool FlashStore::LoadHexText(const std::string& text, std::string& error) {
  std::istringstream lines(text);
  std::string line;
  uint32_t base = 0;
  std::vector<uint8_t> record;
  // Lines are numbered from 1 for error messages; lines that do not start with ':', the mode line
  // among them, are skipped.
  for (size_t number = 1; std::getline(lines, line); ++number) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.pop_back();
    if (line.empty() || line[0] != ':') continue;
    const std::string where = "line " + std::to_string(number);
    if (!RecordBytes(line, record)) {
      error = where + ": not a valid HEX record";
      return false;
    }
    const uint16_t offset = static_cast<uint16_t>(record[1] << 8 | record[2]);
    const uint8_t type = record[3];
    const std::span<const uint8_t> data(record.data() + 4, record[0]);
    switch (type) {
      case kRecordData:
        for (size_t i = 0; i < data.size(); ++i) {
          // The offset wraps at 16 bits under the base, as HEX addressing does: offset 0xFFFF plus
          // 1 lands at base + 0.
          const uint32_t address = base + static_cast<uint16_t>(offset + i);
          if (!Place(address, data.subspan(i, 1))) {
            error = where + ": data past the end of the flash";
            return false;
          }
        }
        break;
      case kRecordEnd:
        // Lines after the end record are not read.
        return true;
      case kRecordExtendedSegment:
      case kRecordExtendedLinear:
        if (data.size() != 2) {
          error = where + ": an address record needs two bytes";
          return false;
        }
        // A linear record shifts its value by 16 and a segment record by 4; a linear value of
        // 0x0001 and a segment value of 0x1000 both give base 0x10000.
        base = static_cast<uint32_t>(data[0] << 8 | data[1]) << (type == kRecordExtendedLinear ? 16 : 4);
        break;
      case kRecordStartSegment:
      case kRecordStartLinear:
        break;
      default:
        error = where + ": unknown record type";
        return false;
    }
  }
  return true;
}

std::string FlashStore::ToHex() const {
  std::string text;
  for (const auto& [segment, bytes] : segments_) {
    const uint8_t upper[2] = {static_cast<uint8_t>(segment >> 8), static_cast<uint8_t>(segment)};
    // Each segment opens with an extended linear record of its own number, so the data offsets
    // that follow are within the segment; the map yields segments in ascending order.
    text += Record(kRecordExtendedLinear, 0, upper);
    // Erased stretches are left out: they read 0xFF when loaded again.
    for (uint32_t offset = 0; offset < kSegmentSize; offset += kBytesPerLine) {
      const std::span<const uint8_t> line(bytes->data() + offset, kBytesPerLine);
      if (std::all_of(line.begin(), line.end(), [](uint8_t b) { return b == kErased; })) continue;
      text += Record(kRecordData, static_cast<uint16_t>(offset), line);
    }
  }
  return text + Record(kRecordEnd, 0, {});
}

std::string FlashStore::FileText() const {
  // The mode line goes first, ahead of the HEX records.
  const std::string mode = mode_.empty() ? "" : std::string(kModeLine) + mode_ + "\n";
  return mode + ToHex();
}

bool FlashStore::AttachFile(const std::string& path, std::string& error) {
  filePath_ = path;
  fileLock_ = lock_.Take(path + kLockSuffix);
  // Another run holds the lock, so the file's contents are not loaded and the store keeps what it
  // has.
  if (fileLock_.result == RunLockResult::kHeld) return true;
  std::string text;
  // A file that cannot be read is not an error; the store keeps its contents, and Save creates the
  // file.
  if (!ReadFileText(path, text)) return true;
  // Cleared first, so the file's image replaces the current one instead of being laid over it.
  segments_.clear();
  if (!LoadFileText(path, text, error)) return false;
  if (const std::optional<std::string> mode = KeptMode(text)) SetPowerOnMode(*mode);
  return true;
}

bool FlashStore::Save(std::string& error) {
  if (filePath_.empty()) return true;
  if (fileLock_.result == RunLockResult::kHeld) {
    error = "\"" + filePath_ + "\" is in use by another run";
    return false;
  }
  // Whole on disk or not at all: a run that dies half-way, or a machine that
  // loses power, leaves the previous contents.
  if (!ReplaceFileDurably(filePath_, FileText(), error)) return false;
  // Only after the durable replace succeeded is the store treated as matching its file.
  written_ = false;
  savedMode_ = mode_;
  return true;
}

}  // namespace sim
