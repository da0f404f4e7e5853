// A controller's flash as the board keeps it: up to 1,024 segments of 64 KiB,
// allocated only when written, erased bytes reading 0xFF. Contents come from
// HEX images (the factory programming) or from the controller's flash file,
// which is written back when the board goes away, so that what one run writes
// the next one reads. Any controller model can own one (the BMC, bridged and
// direct hot-swap controllers, the mini BMC, the thermal poller).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/linux/run_lock.h"

namespace sim {

class FlashStore {
 public:
  static constexpr uint32_t kSegmentSize = 0x10000;
  static constexpr uint16_t kMaxSegments = 1024;
  static constexpr uint8_t kErased = 0xFF;

  explicit FlashStore(uint16_t lastSegment = kMaxSegments - 1);
  // Writes the flash file back when one is attached and the contents changed.
  ~FlashStore();
  FlashStore(const FlashStore&) = delete;
  FlashStore& operator=(const FlashStore&) = delete;

  // The highest segment the part has (0 to 1023).
  uint16_t LastSegment() const { return lastSegment_; }
  void SetLastSegment(uint16_t segment);
  // Flash addresses are segment << 16 | offset.
  uint32_t EndAddress() const { return (uint32_t{lastSegment_} + 1) * kSegmentSize; }
  // Whether `count` bytes from `address` lie inside the part.
  bool Contains(uint32_t address, uint32_t count) const;

  // Reads bytes; those of segments never written are erased (0xFF). False,
  // with nothing read, past the end of the part.
  bool Read(uint32_t address, std::span<uint8_t> out) const;
  std::vector<uint8_t> Read(uint32_t address, uint32_t count) const;
  bool Write(uint32_t address, std::span<const uint8_t> bytes);
  uint8_t At(uint32_t address) const;
  // The segments that hold data, in order.
  std::vector<uint16_t> UsedSegments() const;
  // Erases the whole part.
  void Erase();

  // Programs an Intel HEX image, as the factory does: the flash file only
  // records what changes afterwards (data, end of file, extended segment and
  // extended linear address records; other lines, such as comments, are
  // skipped). False with a message naming the line when a record is malformed
  // or lies past the part's end.
  bool LoadHex(const std::string& path, std::string& error);
  bool LoadHexText(const std::string& text, std::string& error);
  // The used segments as Intel HEX text.
  std::string ToHex() const;

  // Attaches the flash file: its contents replace the flash when it exists
  // (a missing file leaves the flash as it is), and the flash is written back
  // to it by Save and by the destructor.
  bool AttachFile(const std::string& path, std::string& error);
  const std::string& FilePath() const { return filePath_; }
  bool Save(std::string& error);
  bool Dirty() const { return dirty_; }

  // One run at a time on a flash file: AttachFile first takes an exclusive
  // lock on the file beside it (its name and ".lock"), held until the store
  // goes away. While another run holds it (kHeld, with that run's process id)
  // the flash file is neither read nor written. Where the lock file cannot be
  // made (a folder that cannot be written) the store goes unlocked: no run
  // can write the flash file back there either.
  const RunLockState& FileLock() const { return fileLock_; }

 private:
  using Segment = std::array<uint8_t, kSegmentSize>;

  Segment& SegmentFor(uint16_t segment);
  // Stores bytes without counting them as a change.
  bool Place(uint32_t address, std::span<const uint8_t> bytes);

  uint16_t lastSegment_;
  std::map<uint16_t, std::unique_ptr<Segment>> segments_;
  std::string filePath_;
  bool dirty_ = false;
  CRunLock lock_;
  RunLockState fileLock_;
};

}  // namespace sim
