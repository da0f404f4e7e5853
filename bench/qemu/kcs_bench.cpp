// Get Device ID round trips per second through the program's own IPMI layer
// and raw KCS driver, on the Linux hardware platform: one process, one loop,
// the same exchange that detection makes at start-up.
//
// usage: kcs_bench [SECONDS]   (default 5; the interface must be free)
#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "platform/linux/linux_platform.h"
#include "transport/ipmi.h"
#include "transport/kcs.h"

namespace {

constexpr double kDefaultSeconds = 5.0;
constexpr double kNsPerSecond = 1e9;

double Now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / kNsPerSecond;
}

}  // namespace

int main(int argc, char** argv) {
  char* end = nullptr;
  const double seconds = argc > 1 ? std::strtod(argv[1], &end) : kDefaultSeconds;
  if (argc > 2 || (argc > 1 && (*end != '\0' || !(seconds > 0)))) {
    std::fprintf(stderr, "usage: kcs_bench [SECONDS]\n");
    return 2;
  }
  LinuxPlatform platform;
  InstallPlatform(&platform);
  if (!KcsPresent() || CIpmi::Instance().GetDeviceId(kBmcAddress) != 0) {
    std::fprintf(stderr, "kcs_bench: no BMC answers Get Device ID on the KCS interface\n");
    return 1;
  }
  long roundTrips = 0;
  long failures = 0;
  const double start = Now();
  double elapsed = 0;
  while (elapsed < seconds) {
    if (CIpmi::Instance().GetDeviceId(kBmcAddress) != 0) ++failures;
    ++roundTrips;
    elapsed = Now() - start;
  }
  std::printf("raw KCS: %ld Get Device ID round trips in %.2f s: %.0f per second, %ld failed\n", roundTrips,
              elapsed, static_cast<double>(roundTrips) / elapsed, failures);
  return failures == 0 ? 0 : 1;
}
