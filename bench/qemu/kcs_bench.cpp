// Get Device ID round trips per second through the program's own IPMI layer,
// on the Linux hardware platform: one process, one loop, the same exchange
// that detection makes at start-up, over the transport detection chose: the
// raw KCS driver when the interface is free, the kernel's IPMI device when a
// kernel driver owns it.
//
// usage: kcs_bench [SECONDS]   (default 5)
#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "platform/linux/linux_platform.h"
#include "transport/ipmi.h"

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
  const BmcDetection detected = CIpmi::Instance().DetectBmc(true);
  if (detected.result != 0 || detected.address != kBmcAddress) {
    std::fprintf(stderr,
                 "kcs_bench: no BMC answers Get Device ID on the KCS interface or the kernel's device\n");
    return 1;
  }
  const char* transport =
      CIpmi::Instance().Transport() == IpmiTransport::kKernelDevice ? "kernel IPMI device" : "raw KCS";
  long roundTrips = 0;
  long failures = 0;
  const double start = Now();
  double elapsed = 0;
  while (elapsed < seconds) {
    if (CIpmi::Instance().GetDeviceId(kBmcAddress) != 0) ++failures;
    ++roundTrips;
    elapsed = Now() - start;
  }
  std::printf("%s: %ld Get Device ID round trips in %.2f s: %.0f per second, %ld failed\n", transport,
              roundTrips, elapsed, static_cast<double>(roundTrips) / elapsed, failures);
  return failures == 0 ? 0 : 1;
}
