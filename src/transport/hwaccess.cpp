#include "transport/hwaccess.h"

#include "platform/platform.h"

uint32_t smbusBasePort = 0;

uint8_t InPort(uint16_t port) { return CurrentPlatform().InPort(port); }
void OutPort(uint16_t port, uint8_t value) { CurrentPlatform().OutPort(port, value); }
uint32_t TickMs() { return CurrentPlatform().TickMs(); }

void DelayMs(uint32_t ms) {
  if (ms != 0) CurrentPlatform().DelayMs(ms);
}

uint32_t DeadlineAfter(uint32_t ms) { return TickMs() + ms; }

bool DeadlinePassed(uint32_t deadline) {
  // Compared as a signed distance so that a deadline across the tick's wrap
  // still lies ahead.
  return static_cast<int32_t>(TickMs() - deadline) >= 0;
}

void RefreshDelayMs(uint16_t count) { DelayMs(count); }

void TimerDelayUs(int16_t us) {
  // The counted delay sees about 0.59659 timer changes per microsecond; keep
  // its arithmetic so that the values that count nothing still return at once.
  constexpr double kTimerChangesPerUs = 0.59659;
  const auto sum = static_cast<int16_t>(us + 1);
  const auto changes = static_cast<uint16_t>(static_cast<int32_t>(sum * kTimerChangesPerUs));
  if (changes == 0) return;
  CurrentPlatform().DelayUs(static_cast<uint32_t>(us < 0 ? 0 : us));
}

namespace {

bool SmbusClassCode() {
  uint16_t word = 0;
  return CurrentPlatform().PciReadWord(kPciRegClass, word) && word == kSmbusClass;
}

}  // namespace

int PciBiosPresent() { return CurrentPlatform().PciPresent() && SmbusClassCode() ? 0 : kPciUnavailable; }

int ReadSmbusBase() {
  uint16_t word = 0;
  if (!SmbusClassCode() || !CurrentPlatform().PciReadWord(kPciRegIoBase, word)) return kPciUnavailable;
  smbusBasePort = word & 0xFFE0u;
  return 0;
}

int EnableSmbusHost() {
  return SmbusClassCode() && CurrentPlatform().PciWriteByte(kPciRegHostConfig, kHostConfigEnableI2c)
             ? 0
             : kPciUnavailable;
}
