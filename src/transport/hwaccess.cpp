#include "transport/hwaccess.h"

#include "platform/platform.h"

uint32_t smbusBasePort = 0;

namespace {

// The host configuration found before EnableSmbusHost changed it.
bool hostConfigSaved = false;
uint8_t savedHostConfig = 0;

}  // namespace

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
  // Only the first change of the run is noted: a second one would take the
  // I2C mode for the setting to restore.
  uint16_t word = 0;
  const bool found = !hostConfigSaved && CurrentPlatform().PciReadWord(kPciRegHostConfig, word);
  if (!SmbusClassCode() || !CurrentPlatform().PciWriteByte(kPciRegHostConfig, kHostConfigEnableI2c)) {
    return kPciUnavailable;
  }
  // A write that failed changed nothing, so there is nothing to put back.
  if (found) {
    savedHostConfig = static_cast<uint8_t>(word);
    hostConfigSaved = true;
  }
  return 0;
}

int RestoreSmbusHost() {
  if (!hostConfigSaved) return 0;
  if (!CurrentPlatform().PciWriteByte(kPciRegHostConfig, savedHostConfig)) return kPciUnavailable;
  hostConfigSaved = false;
  return 0;
}

void ResetHostConfigState() {
  hostConfigSaved = false;
  savedHostConfig = 0;
}
