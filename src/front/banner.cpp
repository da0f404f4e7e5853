#include "front/banner.h"

#include "transport/shared_state.h"

namespace {
// Our own notice; the line is padded to a fixed width like the other two.
constexpr const char* kNotice = "Management controller firmware update utility";
constexpr int kNoticeWidth = 72;
}  // namespace

void PrintBanner(FILE* stream) {
  std::fputs("Tolvanex Utility\n", stream);
  if (activeInterface == InterfaceKcs) {
    std::fprintf(stream, "Version %i.%i.%i\t\n", 3, 0, 6);
  } else {
    std::fprintf(stream, "Version %i.%i.%i\n", 3, 0, 1);
  }
  std::fprintf(stream, "%-*s\n", kNoticeWidth, kNotice);
}
