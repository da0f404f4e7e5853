/*
 * Resolves a device's flash file path against the board's folder and copies a flash image between
 * that file and a byte vector as raw bytes, starting at offset zero.
 */
#include "flash_file.h"

#include <filesystem>
#include <fstream>

namespace sim {

// An empty name yields "" so callers can test for no file; a relative name such as "a.bin" in
// directory "boards" gives "boards/a.bin".
std::string FlashPath(const std::string& directory, const std::string& name) {
  if (name.empty()) return "";
  const std::filesystem::path path(name);
  if (path.is_absolute() || directory.empty()) return path.string();
  return (std::filesystem::path(directory) / path).string();
}

bool ReadFlashFile(const std::string& path, std::vector<uint8_t>& flash) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  file.read(reinterpret_cast<char*>(flash.data()), static_cast<std::streamsize>(flash.size()));
  return true;
}

bool WriteFlashFile(const std::string& path, const std::vector<uint8_t>& flash) {
  // Truncating drops any longer image the file held before; the stream's state after the write is
  // the result.
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(flash.data()), static_cast<std::streamsize>(flash.size()));
  return static_cast<bool>(file);
}

}  // namespace sim
