/*
 * Keeps the installed Platform for CurrentPlatform, which aborts when none was installed, and maps
 * key-press bytes to codes; several bytes count as a sequence only when the first is ESC.
 */
#include "platform/platform.h"

#include <cstdio>
#include <cstdlib>

namespace {
Platform* installed = nullptr;
}

Platform& CurrentPlatform() {
  if (installed == nullptr) {
    std::fputs("tolvanex: no platform installed\n", stderr);
    std::abort();
  }
  return *installed;
}

void InstallPlatform(Platform* platform) { installed = platform; }

int DecodeKeyBytes(const uint8_t* bytes, size_t count) {
  if (count == 0) return kKeyEndOfInput;
  if (count > 1) return bytes[0] == 0x1B ? kKeySequence : bytes[0];
  switch (bytes[0]) {
    case 127:
    case 8:
      return kKeyBackspace;
    case '\n':
    case '\r':
      return kKeyEnter;
    default:
      return bytes[0];
  }
}
