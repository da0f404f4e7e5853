/*
 * Models the kernel SMBus device doing block writes and reads to slaves on the host's bus,
 * charging simulated bus time per byte at the host's byte time. An address in held_ returns kHeld
 * before any bus time is spent. A slave that does not acknowledge the address or command makes the
 * call fail after two byte times.
 */
#include "kernel_smbus_device.h"

namespace sim {

namespace {

// Address, command and count in front of every block.
constexpr size_t kHeaderBytes = 3;
constexpr uint8_t kFloatingByte = 0xFF;  // the bus floats high where a device sends nothing

}  // namespace

KernelSmbusDevice::KernelSmbusDevice(BoardContext& context, SmbusHost& host)
    : context_(context), host_(host) {}

// For example, with 100 us per byte, a 3-byte header plus 4 data bytes advances the clock 700 us.
void KernelSmbusDevice::BusTime(size_t bytes) { context_.clock.Advance(bytes * host_.ByteTimeUs()); }

SmbusSlave* KernelSmbusDevice::Acknowledging(uint8_t address, uint8_t command, bool read) {
  SmbusSlave* slave = host_.Slave(address);
  // The noAck count is used up only when a slave exists and answers at this address and direction.
  if (slave == nullptr || !slave->AnswersAt(address, read) || TakeFault(slave->BusFaults().noAck) ||
      !slave->AcceptsCommand(command, read)) {
    BusTime(kHeaderBytes - 1);
    return nullptr;
  }
  return slave;
}

SmbusDeviceResult KernelSmbusDevice::BlockWrite(uint8_t address, uint8_t command,
                                                const std::vector<uint8_t>& block) {
  if (held_.count(address) != 0) return SmbusDeviceResult::kHeld;
  // Accepted blocks run from 1 to kSmbusDeviceBlockMax bytes.
  if (block.empty() || block.size() > kSmbusDeviceBlockMax) return SmbusDeviceResult::kFailed;
  SmbusSlave* slave = Acknowledging(address, command, false);
  if (slave == nullptr) return SmbusDeviceResult::kFailed;
  BusTime(kHeaderBytes + block.size());
  slave->BlockWrite(address, command, block);
  return SmbusDeviceResult::kOk;
}

SmbusDeviceResult KernelSmbusDevice::BlockRead(uint8_t address, uint8_t command,
                                               std::vector<uint8_t>& block) {
  block.clear();
  if (held_.count(address) != 0) return SmbusDeviceResult::kHeld;
  SmbusSlave* slave = Acknowledging(address, command, true);
  if (slave == nullptr) return SmbusDeviceResult::kFailed;
  std::vector<uint8_t> answer = slave->BlockRead(command);
  const int reported = slave->BusFaults().readCount;
  // A readCount fault of 0 or more replaces the count the slave would send; -1 uses the answer's
  // real length.
  const size_t count = reported >= 0 ? static_cast<size_t>(reported) : answer.size();
  // The header and count byte are charged before the count is checked, so a bad count still costs
  // them.
  BusTime(kHeaderBytes + 1);
  if (count == 0 || count > kSmbusDeviceBlockMax) return SmbusDeviceResult::kFailed;
  // Cuts the answer to count, or pads it with 0xFF; a 3-byte answer reported as 5 gets two 0xFF
  // bytes.
  answer.resize(count, kFloatingByte);
  BusTime(count);
  block = std::move(answer);
  return SmbusDeviceResult::kOk;
}

}  // namespace sim
