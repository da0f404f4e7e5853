/*
 * Wraps each mini BMC update command in an IpmiRequest carrying an SMBus command and slave
 * address, and sends it through the CIpmi instance with kIpmiRetries. Entering update mode sends
 * the update-mode code from Settings() and then waits kMiniEnterSettleMs. The data of a block goes
 * out through MiniWrite. MiniCrcCheck then sends only the CRC-8 of that block and reads the
 * verdict back with a separate read command. Every failure is recorded with RECORD_ERROR before
 * its code is returned.
 */
#include "transport/minibmc.h"

#include <algorithm>
#include <array>

#include "transport/hwaccess.h"
#include "transport/ipmi.h"
#include "transport/settings.h"

namespace {

// The enter and exit commands carry an IPMI-like header of their own.
constexpr uint8_t kEnterNetFn = 0x24;
constexpr uint8_t kEnterLun = 3;
constexpr uint8_t kEnterCommand = 0x06;
constexpr uint8_t kExitNetFn = 0x0C;
constexpr uint8_t kExitLun = 1;
constexpr uint8_t kExitCommand = 0x07;
constexpr uint8_t kExitData = 0x00;

// The table of the CRC for every byte value, built once at compile time.
constexpr std::array<uint8_t, 256> MakeCrc8Table() {
  constexpr uint8_t kPolynomial = 0x07;
  std::array<uint8_t, 256> table{};
  for (size_t value = 0; value < table.size(); ++value) {
    uint8_t crc = static_cast<uint8_t>(value);
    for (int bit = 0; bit < 8; ++bit) {
      // Shifts left and XORs the polynomial whenever the top bit was set; for value 1 the bit
      // climbs to 0x80 in seven shifts and the eighth gives 0x07, so table[1] is 0x07.
      crc = static_cast<uint8_t>((crc & 0x80) != 0 ? (crc << 1) ^ kPolynomial : crc << 1);
    }
    table[value] = crc;
  }
  return table;
}

constexpr std::array<uint8_t, 256> kCrc8Table = MakeCrc8Table();

IpmiRequest MiniRequest(uint8_t address, uint8_t smbusCommand) {
  IpmiRequest request{};
  request.writeCommand = smbusCommand;
  request.slaveAddress = address;
  return request;
}

int Send(IpmiRequest& request) {
  IpmiResponse response{};
  return CIpmi::Instance().SendMessage(request, response, kIpmiRetries);
}

}  // namespace

uint8_t Crc8(std::span<const uint8_t> bytes) {
  uint8_t crc = 0;
  // Each byte indexes the table with crc ^ byte; for the single byte 0x01 this gives table[1], so
  // the result is 0x07.
  for (const uint8_t byte : bytes) crc = kCrc8Table[crc ^ byte];
  return crc;
}

int MiniEnterUpdate(uint8_t address) {
  IpmiRequest request = MiniRequest(address, kMiniEnterUpdateCommand);
  request.netFn = kEnterNetFn;
  request.lun = kEnterLun;
  request.command = kEnterCommand;
  // The code is read at send time, so LoadProtocolSettings must run first for an environment
  // override to take effect.
  const auto& code = Settings().updateModeCode;
  std::copy(code.begin(), code.end(), request.data.begin());
  request.dataLength = static_cast<uint16_t>(code.size());
  // The response is thrown away: any nonzero result from SendMessage counts as failure.
  if (Send(request) != 0) {
    RECORD_ERROR(kErrEnterTransferMode);
    return kErrEnterTransferMode;
  }
  // The settle delay is spent only after a successful send.
  DelayMs(kMiniEnterSettleMs);
  return 0;
}

int MiniExitUpdate(uint8_t address) {
  IpmiRequest request = MiniRequest(address, kMiniExitUpdateCommand);
  request.netFn = kExitNetFn;
  request.lun = kExitLun;
  request.command = kExitCommand;
  request.data[0] = kExitData;
  request.dataLength = 1;
  if (Send(request) != 0) {
    RECORD_ERROR(kErrExitTransferMode);
    return kErrExitTransferMode;
  }
  return 0;
}

int MiniWrite(uint8_t address, std::span<const uint8_t> bytes) {
  IpmiRequest request = MiniRequest(address, kMiniWriteCommand);
  const size_t count = std::min(bytes.size(), request.data.size());
  std::copy_n(bytes.begin(), count, request.data.begin());
  request.dataLength = static_cast<uint16_t>(count);
  // A span longer than request.data is refused whole. The || short-circuits, so nothing is sent
  // rather than a truncated piece.
  if (count != bytes.size() || Send(request) != 0) {
    RECORD_ERROR(kErrMiniBmcWrite);
    return kErrMiniBmcWrite;
  }
  return 0;
}

int MiniCrcCheck(uint8_t address, std::span<const uint8_t> bytes) {
  IpmiRequest request = MiniRequest(address, kMiniCrcCheckCommand);
  // Only the CRC travels, so `bytes` must be exactly what the MiniWrite calls delivered for this
  // block.
  request.data[0] = Crc8(bytes);
  request.dataLength = 1;
  IpmiResponse response{};
  // These two fields tell the transport which read command and slave to fetch the status byte
  // from.
  response.readCommand = kMiniCrcStatusCommand;
  response.slaveAddress = address;
  if (CIpmi::Instance().SendMessage(request, response, kIpmiRetries) == 0) {
    // The SMBus transport leaves the mini BMC's status byte in netFn.
    if (response.netFn == kMiniCrcStatusMatch) return kMiniCrcAccepted;
    if (response.netFn == kMiniCrcStatusMismatch) return kMiniCrcMismatch;
  }
  // Reached both when the send fails and when the status is neither verdict.
  RECORD_ERROR(kErrGetMode);
  return kMiniCrcNoAnswer;
}
