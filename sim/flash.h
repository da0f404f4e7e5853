// A controller's flash as the board keeps it: up to 1,024 segments of 64 KiB,
// allocated only when written, erased bytes reading 0xFF. Contents come from
// HEX images (the factory programming) or from the controller's flash file,
// which is written back before the program reports and when the board goes
// away, so that what one run writes the next one reads. The file also keeps
// the controller's mode, as the controller itself keeps it across a loss of
// power. Any controller model can own one (the BMC, bridged and direct
// hot-swap controllers, the mini BMC, the thermal poller).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/linux/run_lock.h"

namespace sim {

class BoardPower;

class FlashStore {
 public:
  static constexpr uint32_t kSegmentSize = 0x10000;
  static constexpr uint16_t kMaxSegments = 1024;
  static constexpr uint8_t kErased = 0xFF;

  explicit FlashStore(uint16_t lastSegment = kMaxSegments - 1);
  // A flash on a board: the board's power counts its writes and saves it.
  FlashStore(BoardPower& power, uint16_t lastSegment);
  // Writes the flash file back when one is attached and the flash changed.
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

  // Attaches the flash file: its contents (and the mode it keeps) replace the
  // flash when it exists (a missing file leaves the flash as it is), and the
  // flash is written back to it by Save and by the destructor.
  bool AttachFile(const std::string& path, std::string& error);
  const std::string& FilePath() const { return filePath_; }
  // Replaces the file with the flash as it is now, whole or not at all.
  bool Save(std::string& error);
  // Whether the file is behind: the contents or the mode changed since it was
  // read or last saved.
  bool Dirty() const { return written_ || mode_ != savedMode_; }

  // The mode of the controller that owns the flash ("" for none): the one it
  // powers on in (replaced by the one a flash file keeps), and each change.
  void SetPowerOnMode(const std::string& mode) { mode_ = savedMode_ = mode; }
  void SetMode(const std::string& mode) { mode_ = mode; }
  const std::string& Mode() const { return mode_; }
  // Brings the owner's state that the file keeps (its mode) up to date, for
  // an owner that changes it only when asked; the board runs it before saving.
  void SetOwnerSettle(std::function<void()> settle) { settleOwner_ = std::move(settle); }
  void SettleOwner() {
    if (settleOwner_) settleOwner_();
  }
  // The flash file's text: the mode line, then the used segments as Intel HEX.
  std::string FileText() const;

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
  // LoadHexText, with the file's name in the message.
  bool LoadFileText(const std::string& path, const std::string& text, std::string& error);
  // Stores bytes without counting them as a change.
  bool Place(uint32_t address, std::span<const uint8_t> bytes);

  uint16_t lastSegment_;
  std::map<uint16_t, std::unique_ptr<Segment>> segments_;
  BoardPower* power_ = nullptr;
  std::string filePath_;
  CRunLock lock_;
  RunLockState fileLock_;
  bool written_ = false;  // the contents changed since the file was read or saved
  std::string mode_;
  std::string savedMode_;  // as the file has it, or as the run started
  std::function<void()> settleOwner_;
};

}  // namespace sim
