/*
 * Finds the chipset's SMBus adapter among /dev/i2c-N by its sysfs name and runs SMBus block
 * transfers on it. Open does the search once and keeps the descriptor. Each BlockWrite and
 * BlockRead first goes through Select, which issues I2C_SLAVE only when the target address
 * changes, and then through Transfer's I2C_SMBUS ioctl.
 */
#include "platform/linux/i2c_device.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

#include "platform/linux/sysfs.h"

namespace {

constexpr int kMaxAdapters = 64;
constexpr std::string_view kChipsetAdapter = "SMBus I801 adapter";

// The adapter's name from sysfs, or "" when there is none.
std::string AdapterName(int n) {
  // The two sysfs folders are tried in order, and the first non-empty name wins.
  for (const char* folder : {"/sys/class/i2c-dev/i2c-", "/sys/bus/i2c/devices/i2c-"}) {
    std::string name = ReadAttribute(folder + std::to_string(n) + "/name");
    if (!name.empty()) return name;
  }
  return "";
}

bool Transfer(int fd, uint8_t direction, uint8_t command, i2c_smbus_data& data) {
  i2c_smbus_ioctl_data args{};
  args.read_write = direction;
  args.command = command;
  args.size = I2C_SMBUS_BLOCK_DATA;
  args.data = &data;
  int rc = 0;
  do {
    // The ioctl is retried when a signal interrupts it, so only a real transfer failure returns
    // false.
    rc = ioctl(fd, I2C_SMBUS, &args);
  } while (rc < 0 && errno == EINTR);
  return rc == 0;
}

}  // namespace

bool IsChipsetSmbusAdapter(std::string_view name) {
  // substr clips to the name's length, so a shorter name compares unequal rather than throwing.
  return name.substr(0, kChipsetAdapter.size()) == kChipsetAdapter;
}

CI2cDevice::~CI2cDevice() {
  if (fd_ >= 0) close(fd_);
}

bool CI2cDevice::Open(std::string& name) {
  if (!tried_) {
    tried_ = true;
    // The search stops at the first adapter that opens; a matching adapter that fails to open does
    // not end it.
    for (int n = 0; n < kMaxAdapters && fd_ < 0; ++n) {
      if (!IsChipsetSmbusAdapter(AdapterName(n))) continue;
      const std::string path = "/dev/i2c-" + std::to_string(n);
      fd_ = open(path.c_str(), O_RDWR | O_CLOEXEC);
      if (fd_ >= 0) name_ = path;
    }
  }
  name = name_;
  return fd_ >= 0;
}

SmbusDeviceResult CI2cDevice::Select(uint8_t address) {
  // Turns the 8-bit address into the 7-bit one I2C_SLAVE takes: 0x20 becomes 0x10.
  const int target = address >> 1;
  if (fd_ < 0) return SmbusDeviceResult::kFailed;
  // A failed I2C_SLAVE leaves selected_ as it was, so the next call issues it again.
  if (selected_ == target) return SmbusDeviceResult::kOk;
  if (ioctl(fd_, I2C_SLAVE, static_cast<unsigned long>(target)) != 0) {
    return errno == EBUSY ? SmbusDeviceResult::kHeld : SmbusDeviceResult::kFailed;
  }
  selected_ = target;
  return SmbusDeviceResult::kOk;
}

SmbusDeviceResult CI2cDevice::BlockWrite(uint8_t address, uint8_t command,
                                         const std::vector<uint8_t>& block) {
  // The length is rejected before Select, so the bus is not touched; I2C_SMBUS_BLOCK_MAX is the
  // SMBus block limit of 32 bytes.
  if (block.empty() || block.size() > I2C_SMBUS_BLOCK_MAX) return SmbusDeviceResult::kFailed;
  const SmbusDeviceResult selected = Select(address);
  if (selected != SmbusDeviceResult::kOk) return selected;
  i2c_smbus_data data{};
  // The first byte of an SMBus block carries its count, and the data follows it.
  data.block[0] = static_cast<uint8_t>(block.size());
  std::copy(block.begin(), block.end(), data.block + 1);
  return Transfer(fd_, I2C_SMBUS_WRITE, command, data) ? SmbusDeviceResult::kOk : SmbusDeviceResult::kFailed;
}

SmbusDeviceResult CI2cDevice::BlockRead(uint8_t address, uint8_t command, std::vector<uint8_t>& block) {
  // The block is cleared first, so any failure returns it empty.
  block.clear();
  const SmbusDeviceResult selected = Select(address);
  if (selected != SmbusDeviceResult::kOk) return selected;
  i2c_smbus_data data{};
  if (!Transfer(fd_, I2C_SMBUS_READ, command, data)) return SmbusDeviceResult::kFailed;
  // The count byte comes from the device; clamping it keeps the copy inside data.block.
  const size_t count = std::min<size_t>(data.block[0], I2C_SMBUS_BLOCK_MAX);
  block.assign(data.block + 1, data.block + 1 + count);
  return SmbusDeviceResult::kOk;
}
