// The thermal poller's firmware file: a HEX file of its own kind, read with a
// small reader that keeps the first 64 KiB of address space as one flat buffer,
// finds the file's information record and hands the bytes out in order.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

// Result codes of the poller's file (and of its update); 0 is success. They are
// never shown: callers test them for zero and record errors of their own.
inline constexpr uint32_t kMoxiOk = 0;
inline constexpr uint32_t kMoxiOutOfMemory = 0xC0130007;
inline constexpr uint32_t kMoxiInvalidFile = 0xC0130013;
inline constexpr uint32_t kMoxiOpenFailed = 0xC0130014;
inline constexpr uint32_t kMoxiReadFailed = 0xC0130015;
inline constexpr uint32_t kMoxiReadPastEnd = 0xC0130016;
inline constexpr uint32_t kMoxiNoFileStatus = 0xC0130017;
inline constexpr uint32_t kMoxiFileNotLoaded = 78;

class CMoxiFile {
 public:
  explicit CMoxiFile(const std::string& name);
  CMoxiFile(const CMoxiFile&) = delete;
  CMoxiFile& operator=(const CMoxiFile&) = delete;

  // Checks the name, reads every record and finds the information record.
  uint32_t Load();
  // The information record's values and the number of data bytes; 78 before a
  // successful Load.
  uint32_t GetInfo(uint8_t& fwVersion, uint8_t& bootLoaderVersion, uint16_t& idWord, uint32_t& size,
                   uint8_t& idByte) const;
  // Moves the cursor that Read takes from.
  void Seek(uint32_t index);
  // Copies up to `count` bytes from the cursor and lowers `count` to the number
  // copied; kMoxiReadPastEnd once the cursor has reached the end of the data
  // (or before a successful Load).
  uint32_t Read(uint8_t* buffer, uint32_t& count);

  const std::string& FileName() const { return fileName_; }

 private:
  uint32_t ParseRecords();
  uint32_t FindInfoRecord();

  std::string fileName_;
  uint32_t size_ = 0;  // the file's size until the records are read, then the number of data bytes
  bool infoFound_ = false;
  std::unique_ptr<uint8_t[]> data_;  // data byte at address a is at index a
  uint32_t capacity_ = 0;            // bytes in data_
  uint32_t cursor_ = 0;
  uint8_t fwVersion_ = 0;
  uint8_t bootLoaderVersion_ = 0;
  uint8_t idByte_ = 0;
  uint16_t idWord_ = 0;
  bool loaded_ = false;
};
