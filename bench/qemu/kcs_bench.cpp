// Get Device ID round trips per second through the program's own IPMI layer,
// on the Linux hardware platform: one process, one loop, the same exchange
// that detection makes at start-up, to the controller detection found (the BMC,
// else the mini BMC) over the transport it chose: the raw KCS driver or the raw
// SMBus controller when they are free, the kernel's IPMI or SMBus device when a
// kernel driver owns them.
//
// usage: kcs_bench [SECONDS]   (default 5)
#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "platform/linux/linux_platform.h"
#include "transport/i2cdev.h"
#include "transport/ipmi.h"
#include "transport/shared_state.h"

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
  const BmcDetection detected = CIpmi::Instance().DetectBmc(false);
  if (detected.result != 0) {
    std::fprintf(stderr, "kcs_bench: no controller answers Get Device ID\n");
    return 1;
  }
  const bool kernel = CIpmi::Instance().Transport() == IpmiTransport::kKernelDevice || SmbusDeviceActive();
  const char* transport = activeInterface == InterfaceKcs ? (kernel ? "kernel IPMI device" : "raw KCS")
                                                          : (kernel ? "kernel SMBus device" : "raw SMBus");
  long roundTrips = 0;
  long failures = 0;
  const double start = Now();
  double elapsed = 0;
  // The platform takes Ctrl+C as a request to stop: the loop ends at it.
  while (elapsed < seconds && !platform.StopRequested()) {
    if (CIpmi::Instance().GetDeviceId(detected.address) != 0) ++failures;
    ++roundTrips;
    elapsed = Now() - start;
  }
  std::printf("%s to %02X: %ld Get Device ID round trips in %.2f s: %.0f per second, %ld failed\n", transport,
              static_cast<unsigned>(detected.address), roundTrips, elapsed,
              static_cast<double>(roundTrips) / elapsed, failures);
  return failures == 0 ? 0 : 1;
}
