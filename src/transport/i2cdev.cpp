/*
 * Forwards the frames of the polled block transfers to the platform's kernel SMBus device, taking
 * each frame apart into its command byte, slave address and block, and maps the platform's results
 * onto SmbusResult. The open flag, the device name and the set of held addresses already reported
 * are shared by every call.
 */
#include "transport/i2cdev.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace {

bool active = false;
std::string deviceName;
std::set<uint8_t> heldReported;

// True (after saying so once per address) when a kernel driver holds the address.
bool Held(SmbusDeviceResult result, uint8_t address) {
  if (result != SmbusDeviceResult::kHeld) return false;
  // insert tells whether the address is new, so each held address prints its line once until
  // SmbusDeviceOpen clears the set.
  if (heldReported.insert(address).second) {
    std::fprintf(
        stderr,
        "tolvanex: SMBus address %02X is in use by a kernel driver on %s; treating that device as absent\n",
        address, deviceName.c_str());
  }
  return true;
}

}  // namespace

bool SmbusDeviceOpen() {
  std::string name;
  if (!CurrentPlatform().OpenSmbusDevice(name)) return false;
  active = true;
  deviceName = name;
  heldReported.clear();
  std::fprintf(stderr, "tolvanex: reaching the SMBus devices through the kernel's SMBus device %s\n",
               name.c_str());
  return true;
}

void SmbusDeviceRelease() { active = false; }

bool SmbusDeviceActive() { return active; }

SmbusResult SmbusDeviceWrite(std::span<const uint8_t> frame, size_t n) {
  // A zero-length block, one beyond the device's limit, or a frame shorter than its header plus n
  // is refused without a transfer.
  if (n == 0 || n > kSmbusDeviceBlockMax || frame.size() < n + kSmbusFrameHeader) return SmbusResult::kFailed;
  const std::vector<uint8_t> block(frame.begin() + kSmbusFrameHeader, frame.begin() + kSmbusFrameHeader + n);
  const SmbusDeviceResult rc = CurrentPlatform().SmbusDeviceBlockWrite(frame[1], frame[0], block);
  Held(rc, frame[1]);
  return rc == SmbusDeviceResult::kOk ? SmbusResult::kOk : SmbusResult::kFailed;
}

SmbusResult SmbusDeviceRead(std::span<uint8_t> frame, size_t& count) {
  count = 0;
  if (frame.size() <= kSmbusFrameHeader) return SmbusResult::kFailed;
  std::vector<uint8_t> block;
  const SmbusDeviceResult rc = CurrentPlatform().SmbusDeviceBlockRead(frame[1], frame[0], block);
  // A held address or a failed transfer still returns kOk, but with count 0, which the callers'
  // length checks treat as no answer.
  if (Held(rc, frame[1]) || rc != SmbusDeviceResult::kOk) return SmbusResult::kOk;
  // Clipped to the largest SMBus read block and to the room behind the frame's header.
  count = std::min({block.size(), kSmbusMaxReadBlock, frame.size() - kSmbusFrameHeader});
  std::copy_n(block.begin(), count, frame.begin() + kSmbusFrameHeader);
  return SmbusResult::kOk;
}
