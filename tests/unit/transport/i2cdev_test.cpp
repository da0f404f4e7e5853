// The mini BMC over both ways onto the SMBus: the raw host controller, and the
// kernel's SMBus device when a kernel driver owns the controller. Callers get
// the same answers; what only the kernel device does (addresses another
// driver holds, the 32-byte block limit) is tested below the shared cases.
#include "transport/i2cdev.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "board_file.h"
#include "captured_run.h"
#include "smbus_devices.h"
#include "transport/hwaccess.h"
#include "transport/ipmi.h"
#include "transport/shared_state.h"
#include "virtual_board.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Expected stderr on the kernel-device route: the host controller's I/O ports are held by a kernel
// driver, so that interface is treated as absent, and the SMBus devices are then reached through
// the kernel's SMBus device. The raw route expects empty stderr instead.
const std::string kOwnedNotice =
    "tolvanex: I/O ports 0400-041F are in use by the kernel driver i801_smbus; treating that interface as "
    "absent "
    "(release it with \"rmmod i2c_i801\")\n"
    "tolvanex: reaching the SMBus devices through the kernel's SMBus device /dev/i2c-0\n";

// One way onto the SMBus. It is the parameter of MiniBmcRoutes, and its name becomes the suffix of
// each generated test name.
struct Route {
  const char* name;
  const char* smbus;  // keys added to the board's "smbus" section
  // Exact stderr that detection must print on this route; nullptr selects kOwnedNotice through
  // Notice().
  const char* notice;
};

// The raw route adds no keys and expects nothing on stderr. The kernel route sets kernelDriver so
// the board presents the controller as driver-owned. Its key text ends in a comma and space so
// that it can sit directly before the extra keys and "devices" in the JSON that NewBoard
// assembles.
const Route kRoutes[] = {
    {"RawController", "", ""},
    {"KernelDevice", R"("kernelDriver": true, )", nullptr},
};

class MiniBmcRoutes : public testing::TestWithParam<Route> {
 protected:
  // The board installation is dropped first, then the CIpmi singleton is released, so the
  // transport chosen during detection does not carry into the next test.
  void TearDown() override {
    installed.reset();
    CIpmi::Release();
  }

  // Builds {"smbus": {<route keys><extra>"devices": [<device>]}}. For example, KernelDevice with
  // the default device gives {"smbus": {"kernelDriver": true, "devices": [{"type": "miniBmc"}]}}.
  // The old installation and CIpmi are released first, so each loop case detects from scratch. A
  // non-empty extra must end in ", ".
  void NewBoard(const std::string& extra = "", const std::string& device = "{\"type\": \"miniBmc\"}") {
    installed.reset();
    CIpmi::Release();
    std::string error;
    board = sim::MakeBoard(
        std::string(R"({"smbus": {)") + GetParam().smbus + extra + R"("devices": [)" + device + "]}}", error);
    ASSERT_NE(board, nullptr) << error;
    installed = std::make_unique<sim::BoardInstallation>(*board);
  }

  // Resolves the nullptr in Route::notice to kOwnedNotice. The raw route's empty string is
  // returned as it is.
  std::string Notice() const { return GetParam().notice == nullptr ? kOwnedNotice : GetParam().notice; }

  std::unique_ptr<sim::VirtualBoard> board;
  std::unique_ptr<sim::BoardInstallation> installed;
};

// Every case, including the failing ones, must still report kMiniBmcAddress, the SMBus interface
// and the kSmbus transport. Only the result code tells a found mini BMC apart from no device at
// that address or an answer cut to 3 bytes. The stderr must match the route in all three cases.
TEST_P(MiniBmcRoutes, DetectionFindsTheMiniBmc) {
  struct Case {
    const char* name;
    std::string device;
    int expected;
  };
  const Case cases[] = {
      {"mini BMC", R"({"type": "miniBmc"})", 0},
      {"nothing at 0x84", R"({"type": "miniBmc", "address": "0x86"})", kIpmiGetVersionError},
      {"answer without data", R"({"type": "miniBmc", "faults": {"answerLength": 3}})", kIpmiGetVersionError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewBoard("", c.device);
    BmcDetection detected;
    // RunCaptured collects what detection prints, so that run.err can be compared with the route's
    // notice as a whole string.
    const CapturedRun run = RunCaptured([&] { detected = CIpmi::Instance().DetectBmc(false); });
    EXPECT_EQ(detected.result, c.expected);
    EXPECT_EQ(detected.address, kMiniBmcAddress);
    EXPECT_EQ(activeInterface, InterfaceSmbus);
    EXPECT_EQ(CIpmi::Instance().Transport(), IpmiTransport::kSmbus);
    EXPECT_EQ(run.err, Notice());
  }
}

// After detection has chosen the SMBus route, one Get Device ID carrying one data byte goes out
// through the slave's request command and is read back through its answer command. The answer's
// data must equal the simulated controller's encoded identity byte for byte, and the request's
// data must arrive unchanged.
TEST_P(MiniBmcRoutes, AnswersComeBackWhole) {
  NewBoard();
  // Detection runs only to select the route and transport; its result and stderr are not checked
  // here.
  RunCaptured([] { CIpmi::Instance().DetectBmc(false); });
  auto& mini = *board->SmbusDeviceAs<sim::SmbusIpmiSlave>(kMiniBmcAddress);
  IpmiRequest request{};
  request.writeCommand = sim::SmbusIpmiSlave::kRequestCommand;
  request.slaveAddress = kMiniBmcAddress;
  request.netFn = kNetFnApp;
  request.command = kCmdGetDeviceId;
  request.data[0] = 0x11;
  request.dataLength = 1;
  IpmiResponse response{};
  response.readCommand = sim::SmbusIpmiSlave::kAnswerCommand;
  response.slaveAddress = kMiniBmcAddress;
  // ASSERT rather than EXPECT, because the checks below read response fields that are only
  // meaningful after a successful exchange.
  ASSERT_EQ(CIpmi::Instance().SendMessage(request, response, kIpmiRetries), 0);
  EXPECT_EQ(response.command, kCmdGetDeviceId);
  EXPECT_EQ(response.completionCode, 0);
  EXPECT_EQ(Bytes(response.data.begin(), response.data.begin() + response.dataLength),
            mini.Controller().Identity().Encode());
  EXPECT_EQ(mini.Controller().RecentRequests().back().data, Bytes{0x11});
}

// Runs every TEST_P of MiniBmcRoutes once per entry of kRoutes, named by Route::name.
INSTANTIATE_TEST_SUITE_P(Both, MiniBmcRoutes, testing::ValuesIn(kRoutes),
                         [](const testing::TestParamInfo<Route>& info) { return info.param.name; });

// The kernel driver owns the controller, and driverAddresses puts the mini BMC's address 0x84
// under another driver. A full BMC at 0x20 shares the bus, and "bmc": {} gives it a controller to
// answer with.
class KernelSmbus : public testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    board = sim::MakeBoard(
        R"({"smbus": {"kernelDriver": true, "driverAddresses": ["0x84"],
                      "devices": [{"type": "miniBmc"}, {"type": "bmc", "address": "0x20"}]},
            "bmc": {}})",
        error);
    ASSERT_NE(board, nullptr) << error;
    installed = std::make_unique<sim::BoardInstallation>(*board);
  }
  void TearDown() override {
    installed.reset();
    CIpmi::Release();
  }

  std::unique_ptr<sim::VirtualBoard> board;
  std::unique_ptr<sim::BoardInstallation> installed;
};

// Detection fails with kIpmiGetVersionError. The held address is reported exactly once, after the
// route notice, and the mini BMC receives no request at all.
TEST_F(KernelSmbus, AnAddressAnotherDriverHoldsIsAbsentAndSaidOnce) {
  BmcDetection detected;
  const CapturedRun run = RunCaptured([&] { detected = CIpmi::Instance().DetectBmc(false); });
  EXPECT_EQ(detected.result, kIpmiGetVersionError);
  EXPECT_EQ(run.err,
            kOwnedNotice +
                "tolvanex: SMBus address 84 is in use by a kernel driver on /dev/i2c-0; treating that "
                "device as absent\n");
  EXPECT_EQ(board->SmbusDeviceAs<sim::SmbusIpmiSlave>(kMiniBmcAddress)->Controller().RequestCount(), 0u);
  // Another device on the same bus is still reached, and the held one stays
  // absent without another line.
  std::vector<uint8_t> frame{0x02, kBmcAddress, 0x18, 0x01};
  // Room for the two leading bytes that are preset below, plus the largest block the read can
  // return.
  std::vector<uint8_t> answer(2 + kSmbusMaxReadBlock);
  size_t count = 0;
  const CapturedRun later = RunCaptured([&] {
    // The frame is the 0x02 command and the target address, followed by the two payload bytes, so
    // the block count is 2.
    EXPECT_EQ(SmbusBlockWrite(frame, 2), SmbusResult::kOk);
    answer[0] = 0x03;
    answer[1] = kBmcAddress;
    // count receives the number of bytes the read returned. It is checked after the captured run:
    // three bytes beyond the BMC's encoded identity.
    SmbusBlockRead(answer, count);
    // The same frame is retargeted to the held address. The write fails, and later.err stays
    // empty, which shows the notice is not repeated.
    frame[1] = kMiniBmcAddress;
    EXPECT_EQ(SmbusBlockWrite(frame, 2), SmbusResult::kFailed);
  });
  EXPECT_EQ(count, 3u + board->Bmc()->Identity().Encode().size());
  EXPECT_EQ(later.err, "");
}

// The kernel device carries blocks of at most 32 bytes. A 32-byte write succeeds, and a 33-byte
// one is refused with kFailed.
TEST_F(KernelSmbus, BlocksLongerThanTheKernelCarriesAreRefused) {
  RunCaptured([] { CIpmi::Instance().DetectBmc(false); });
  // Detection must have switched to the kernel device; otherwise the 32-byte limit would not apply
  // to these writes.
  ASSERT_TRUE(SmbusDeviceActive());
  for (const size_t n : {size_t{32}, size_t{33}}) {
    SCOPED_TRACE(n);
    // n payload bytes of 0x01 follow kSmbusFrameHeader header bytes. Only the first two header
    // bytes are then set, to the command and the BMC's address.
    std::vector<uint8_t> frame(n + kSmbusFrameHeader, 0x01);
    frame[0] = 0x02;
    frame[1] = kBmcAddress;
    EXPECT_EQ(SmbusBlockWrite(frame, n), n <= 32 ? SmbusResult::kOk : SmbusResult::kFailed);
  }
}

}  // namespace
