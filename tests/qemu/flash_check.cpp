// Compares a controller's flash file, as a board left it, with a firmware
// image: every segment the image holds data in must be in the flash byte for
// byte, the bytes the image leaves out reading erased (0xFF) as the update
// writes them from its window.
//
// usage: flash_check FLASH_FILE IMAGE
// Prints one line and exits 0 when they agree, 1 when they differ, 2 when a
// file cannot be read.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "flash.h"

namespace {

std::string Name(const char* path) { return std::filesystem::path(path).filename().string(); }

std::string Address(uint32_t address) {
  char text[16];
  std::snprintf(text, sizeof text, "%04X:%04X", address >> 16, address & 0xFFFF);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: flash_check FLASH_FILE IMAGE\n");
    return 2;
  }
  const std::string flashName = Name(argv[1]);
  const std::string imageName = Name(argv[2]);
  if (!std::filesystem::exists(argv[1])) {
    std::printf("%s: no flash file: the board wrote nothing back\n", flashName.c_str());
    return 1;
  }
  sim::FlashStore flash;
  sim::FlashStore image;
  std::string error;
  if (!flash.LoadHex(argv[1], error) || !image.LoadHex(argv[2], error)) {
    std::fprintf(stderr, "flash_check: %s\n", error.c_str());
    return 2;
  }

  uint64_t compared = 0;
  uint64_t differing = 0;
  uint32_t firstDifference = 0;
  std::string segments;
  for (const uint16_t segment : image.UsedSegments()) {
    const uint32_t start = uint32_t{segment} * sim::FlashStore::kSegmentSize;
    const std::vector<uint8_t> expected = image.Read(start, sim::FlashStore::kSegmentSize);
    const std::vector<uint8_t> found = flash.Read(start, sim::FlashStore::kSegmentSize);
    for (uint32_t offset = 0; offset < sim::FlashStore::kSegmentSize; ++offset) {
      if (expected[offset] == found[offset]) continue;
      if (differing++ == 0) firstDifference = start + offset;
    }
    compared += sim::FlashStore::kSegmentSize;
    char number[8];
    std::snprintf(number, sizeof number, " %04X", segment);
    segments += number;
  }
  if (differing == 0) {
    std::printf("%s holds %s: segments%s, %llu bytes alike\n", flashName.c_str(), imageName.c_str(),
                segments.c_str(), static_cast<unsigned long long>(compared));
    return 0;
  }
  std::printf(
      "%s differs from %s in %llu of %llu bytes; the first at %s: %02X in the image, %02X in the flash\n",
      flashName.c_str(), imageName.c_str(), static_cast<unsigned long long>(differing),
      static_cast<unsigned long long>(compared), Address(firstDifference).c_str(), image.At(firstDifference),
      flash.At(firstDifference));
  return 1;
}
