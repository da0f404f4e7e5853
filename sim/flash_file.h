// Flash contents kept in a file next to the board file, as raw bytes, so that
// what one run writes into a device is what the next run finds there.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// The path of a device's flash file: `name` in the board's folder `directory`
// (absolute names stay as they are); "" when the device has no file.
std::string FlashPath(const std::string& directory, const std::string& name);

// Fills `flash` from the start of the file; bytes the file does not hold stay
// as they are. False when there is no such file.
bool ReadFlashFile(const std::string& path, std::vector<uint8_t>& flash);

// Writes the whole flash; false when the file cannot be written.
bool WriteFlashFile(const std::string& path, const std::vector<uint8_t>& flash);

}  // namespace sim
