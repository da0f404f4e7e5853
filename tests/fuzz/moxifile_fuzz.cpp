// Fuzz target: the thermal poller's firmware file reader on any bytes, then
// every read the update would make of a file that loaded.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "update/moxifile.h"

namespace {

// One scratch file per fuzzing process (the reader takes a name ending in
// ".hex", not bytes), removed when the process ends.
class CScratchFile {
 public:
  CScratchFile() : name_("/tmp/tvx_moxifile_fuzz_" + std::to_string(getpid()) + ".hex") {}
  ~CScratchFile() { std::remove(name_.c_str()); }
  CScratchFile(const CScratchFile&) = delete;
  CScratchFile& operator=(const CScratchFile&) = delete;

  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

const std::string& ScratchName() {
  static const CScratchFile file;
  return file.name();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* file = std::fopen(ScratchName().c_str(), "wb");
  if (!file) return 0;
  const bool written = std::fwrite(data, 1, size, file) == size;
  if (std::fclose(file) != 0 || !written) return 0;

  CMoxiFile moxi(ScratchName());
  if (moxi.Load() != kMoxiOk) return 0;
  uint8_t fwVersion = 0;
  uint8_t bootLoaderVersion = 0;
  uint16_t idWord = 0;
  uint32_t count = 0;
  uint8_t idByte = 0;
  if (moxi.GetInfo(fwVersion, bootLoaderVersion, idWord, count, idByte) != kMoxiOk) __builtin_trap();
  uint8_t block[32];
  uint32_t taken = 0;
  for (;;) {
    uint32_t n = sizeof block;
    if (moxi.Read(block, n) != kMoxiOk) break;
    if (n == 0 || n > sizeof block) __builtin_trap();
    taken += n;
  }
  // Every data byte is handed out exactly once.
  if (taken != count) __builtin_trap();
  return 0;
}
