#include "transport/fwxfer.h"

#include <memory>

#include "core/errors.h"
#include "transport/ipmi.h"
#include "transport/shared_state.h"

namespace {

// Get Device ID as the SMBus transport carries it: the request and answer
// commands of the block write and read.
constexpr uint8_t kSmbusDeviceIdWrite = 0x02;
constexpr uint8_t kSmbusDeviceIdRead = 0x03;
constexpr uint16_t kVersionAnswerMinimum = 4;  // the firmware revision is in bytes 2 and 3
constexpr uint8_t kMajorVersionMask = 0x7F;    // bit 7 marks a device in update mode

std::unique_ptr<CFwXfer>& Holder() {
  static std::unique_ptr<CFwXfer> object;
  return object;
}
}  // namespace

CFwXfer& CFwXfer::Instance() {
  auto& object = Holder();
  if (!object) object = std::make_unique<CFwXfer>();
  return *object;
}

void CFwXfer::Release() { Holder().reset(); }

void CFwXfer::GetVersion(uint8_t address, uint8_t& major, uint8_t& minor) {
  IpmiRequest request{};
  IpmiResponse response{};
  request.slaveAddress = address;
  request.netFn = kNetFnApp;
  request.command = kCmdGetDeviceId;
  if (activeInterface == InterfaceSmbus) {
    request.writeCommand = kSmbusDeviceIdWrite;
    request.readCommand = kSmbusDeviceIdRead;
    response.readCommand = kSmbusDeviceIdRead;
    response.slaveAddress = address;
  }
  if (CIpmi::Instance().SendMessage(request, response, kIpmiRetries) != 0) {
    RECORD_ERROR(kErrGetVersion);
    major = 0;
    minor = 0;
    return;
  }
  if (response.completionCode != 0 || response.dataLength < kVersionAnswerMinimum) {
    RECORD_ERROR(kErrGetVersion);
    return;
  }
  major = response.data[2] & kMajorVersionMask;
  minor = response.data[3];
}
