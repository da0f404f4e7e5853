// The BMC's flows over both of its transports: the raw KCS interface and the
// kernel's IPMI device (a kernel driver owning the interface). What the caller
// gets must not depend on which one carried it; what only the kernel device
// does (message ids, answers it gives up on) is tested below the shared cases.
#include "transport/ipmidev.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "board_file.h"
#include "captured_run.h"
#include "idle_platform.h"
#include "kernel_ipmi_device.h"
#include "mini_bmc.h"
#include "transport/ipmi.h"
#include "transport/shared_state.h"
#include "virtual_board.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Address of the single IPMB controller that NewBoard's default BMC lists, matching the "0x22" in
// its board JSON.
constexpr uint8_t kLcp = 0x22;
// An address that no board in this file lists, so nothing on IPMB holds it.
constexpr uint8_t kAbsent = 0x2C;

// One transport under test: its name becomes the test-name suffix, kcs is spliced into the board
// JSON as the "kcs" section, and transport is selected on CIpmi before the board is built.
struct Transport {
  const char* name;
  const char* kcs;  // the board's "kcs" section
  IpmiTransport transport;
};

// The two boards differ only in "kernelDriver": true, so every shared case runs once per
// transport.
const Transport kTransports[] = {
    {"RawKcs", "{}", IpmiTransport::kKcs},
    {"KernelDevice", R"({"kernelDriver": true})", IpmiTransport::kKernelDevice},
};

// Copies data into the fixed request.data array and records its size in dataLength. The caller
// must keep data within that array's size, since std::copy does no bounds check.
IpmiRequest Request(uint8_t address, uint8_t netFn, uint8_t command, const Bytes& data = {}) {
  IpmiRequest request{};
  request.slaveAddress = address;
  request.netFn = netFn;
  request.command = command;
  std::copy(data.begin(), data.end(), request.data.begin());
  request.dataLength = static_cast<uint16_t>(data.size());
  return request;
}

// Only the first dataLength bytes count as the answer; whatever lies past them in the fixed array
// is ignored.
Bytes DataOf(const IpmiResponse& response) {
  return Bytes(response.data.begin(), response.data.begin() + response.dataLength);
}

class BmcTransports : public testing::TestWithParam<Transport> {
 protected:
  void SetUp() override { NewBoard(); }
  // Drops the board installation before releasing the CIpmi singleton, the same order NewBoard
  // uses, so no test leaves either behind for the next.
  void TearDown() override {
    installed.reset();
    CIpmi::Release();
  }

  // Rebuilds everything per call: the singleton is released and activeInterface reset before the
  // transport is selected, so nothing from an earlier board carries over. A bmc other than "{}" is
  // used exactly as given, which means that board has no controller at kLcp unless the string adds
  // one.
  void NewBoard(const std::string& bmc = "{}") {
    installed.reset();
    CIpmi::Release();
    activeInterface = InterfaceKcs;
    CIpmi::Instance().SelectTransport(GetParam().transport);
    std::string json = std::string(R"({"kcs": )") + GetParam().kcs + R"(, "bmc": )" + bmc + "}";
    // For the default "{}", the BMC gets one IPMB controller at 0x22. For RawKcs this yields
    // {"kcs": {}, "bmc": {"ipmb": [...]}}.
    if (bmc == "{}") {
      json = std::string(R"({"kcs": )") + GetParam().kcs +
             R"(, "bmc": {"ipmb": [{"type": "controller", "address": "0x22"}]}})";
    }
    std::string error;
    board = sim::MakeBoard(json, error);
    ASSERT_NE(board, nullptr) << error;
    installed = std::make_unique<sim::BoardInstallation>(*board);
    // As detection leaves it: the kernel's device open.
    if (GetParam().transport == IpmiTransport::kKernelDevice) {
      // Only the kernel-device board has /dev/ipmi0 opened here, standing in for the state
      // detection would leave.
      ASSERT_TRUE(board->OpenIpmiDevice("/dev/ipmi0"));
    }
  }

  // Every send in the shared tests uses the same retry count as production callers.
  int Send(IpmiRequest request, IpmiResponse& response) {
    return CIpmi::Instance().SendMessage(request, response, kIpmiRetries);
  }

  sim::BmcController& Bmc() { return *board->Bmc(); }
  sim::IpmiController& Lcp() { return *board->IpmbController(kLcp); }
  // NowUs is virtual time in microseconds; dividing by 1000 gives milliseconds, so 2'500'000 us
  // reads as 2500 ms.
  uint64_t ElapsedMs() const { return board->NowUs() / 1000; }

  std::unique_ptr<sim::VirtualBoard> board;
  std::unique_ptr<sim::BoardInstallation> installed;
};

// Each case checks that the command is echoed, the completion code, the identity payload on
// success, and that the target received exactly the case's data, even when it answers with an
// error.
TEST_P(BmcTransports, AnswersOfTheBmcAndOfControllersBehindIt) {
  struct Case {
    uint8_t address;
    uint8_t netFn;
    uint8_t command;
    Bytes data;
    uint8_t completionCode;
  };
  const Case cases[] = {
      {kBmcAddress, kNetFnApp, kCmdGetDeviceId, {}, 0x00},
      {kLcp, kNetFnApp, kCmdGetDeviceId, {}, 0x00},
      {kLcp, 0x08, 0x02, {0x10, 0x20, 0x30}, 0xC1},  // the target's own code comes back
      {kBmcAddress, 0x2E, 0x7F, {0x01}, 0xC1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << int{c.address} << " " << int{c.netFn} << "/"
                                    << int{c.command});
    // The static_cast gives the conditional operator one common reference type, since Bmc() and
    // Lcp() return different types.
    sim::IpmiController& target = c.address == kBmcAddress ? static_cast<sim::IpmiController&>(Bmc()) : Lcp();
    IpmiResponse response{};
    ASSERT_EQ(Send(Request(c.address, c.netFn, c.command, c.data), response), 0);
    EXPECT_EQ(response.command, c.command);
    EXPECT_EQ(response.completionCode, c.completionCode);
    if (c.completionCode == 0) {
      EXPECT_EQ(DataOf(response), target.Identity().Encode());
    }
    // back() is the newest request the target saw, so its data must equal what this case sent.
    EXPECT_EQ(target.RecentRequests().back().data, c.data);
  }
}

TEST_P(BmcTransports, AnswersNotForTheRequestAreNeverTaken) {
  // Ahead of the target's answer waits one from another responder, or the
  // target's answer to an earlier request that was sent without reading it.
  for (const bool earlierExchange : {false, true}) {
    SCOPED_TRACE(earlierExchange ? "earlier exchange" : "another responder");
    NewBoard();
    IpmiResponse response{};
    if (earlierExchange) {
      // With no-response set to 1, the send leaves its answer unread, so answers from both the
      // controller at kLcp and the BMC wait ahead of the real exchanges.
      CIpmi::Instance().SetNoResponse(1);
      ASSERT_EQ(Send(Request(kLcp, 0x08, kCmdGetDeviceId), response), 0);
      ASSERT_EQ(Send(Request(kBmcAddress, 0x08, kCmdGetDeviceId), response), 0);
      CIpmi::Instance().SetNoResponse(0);
    } else {
      // The BMC's bridge queues one answer nobody asked for ahead of the target's own.
      Bmc().Bridge().strayAnswers = 1;
    }
    for (const uint8_t address : {kLcp, kBmcAddress}) {
      response = {};
      ASSERT_EQ(Send(Request(address, kNetFnApp, kCmdGetDeviceId), response), 0);
      EXPECT_EQ(response.completionCode, 0);
      sim::IpmiController& target = address == kBmcAddress ? static_cast<sim::IpmiController&>(Bmc()) : Lcp();
      EXPECT_EQ(DataOf(response), target.Identity().Encode());
    }
    // After both exchanges, nothing may stay queued at the BMC or waiting in the kernel device. A
    // stray answer has to be consumed and dropped, not left behind for a later request.
    EXPECT_EQ(Bmc().QueuedMessages(), 0u);
    // Only the kernel-device board has a device to inspect; the raw KCS board's pointer is null.
    if (board->IpmiDevice() != nullptr) {
      EXPECT_EQ(board->IpmiDevice()->WaitingAnswers(), 0u);
    }
  }
}

TEST_P(BmcTransports, ATargetThatNeverAnswersIsNoMessageInBoundedTime) {
  for (const uint8_t address : {kLcp, kAbsent}) {
    SCOPED_TRACE(int{address});
    NewBoard();
    // The controller at kLcp stays silent for every request; kAbsent has no controller at all.
    Lcp().Faults().silentRequests = -1;
    IpmiResponse response{};
    const int rc = Send(Request(address, kNetFnApp, kCmdGetDeviceId), response);
    // Raw KCS: Send Message to an address nobody holds is NAKed, the poll for
    // an answer then times out; the kernel answers it with the NAK code.
    if (address == kAbsent && GetParam().transport == IpmiTransport::kKernelDevice) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(response.completionCode, sim::kCcNakOnWrite);
    } else {
      EXPECT_EQ(rc, kIpmiNoMessage);
      EXPECT_EQ(response.dataLength, 0);
    }
    // Each iteration builds a fresh board, so the elapsed time counts from zero and bounds this
    // single send on either transport.
    EXPECT_LE(ElapsedMs(), kKernelAnswerTimeoutMs);
  }
}

// With 6 busy answers the seventh request succeeds (6 + 1 = 7 requests). With 7, every pass is
// busy and the result is a completion error. Either way exactly 7 requests reach the controller.
TEST_P(BmcTransports, BusyAnswersAreRetriedForSevenPasses) {
  for (const int busy : {6, 7}) {
    SCOPED_TRACE(busy);
    NewBoard();
    Lcp().Faults().busyAnswers = busy;
    IpmiResponse response{};
    EXPECT_EQ(Send(Request(kLcp, kNetFnApp, kCmdGetDeviceId), response), busy < 7 ? 0 : kIpmiCompletionError);
    EXPECT_EQ(Lcp().RequestCount(), 7u);
  }
}

TEST_P(BmcTransports, DetectionFindsTheBmcAndSaysHowItIsReached) {
  for (const bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "silent BMC" : "BMC");
    // The silent variant still reports kBmcAddress and keeps the selected transport; only the
    // result changes.
    NewBoard(silent ? R"({"faults": {"silentRequests": -1}})" : "{}");
    BmcDetection detected;
    // RunCaptured collects stderr into run.err, so the notices detection prints can be compared
    // exactly.
    const CapturedRun run = RunCaptured([&] { detected = CIpmi::Instance().DetectBmc(false); });
    EXPECT_EQ(detected.result, silent ? kIpmiGetVersionError : 0);
    EXPECT_EQ(detected.address, kBmcAddress);
    EXPECT_EQ(activeInterface, InterfaceKcs);
    EXPECT_EQ(CIpmi::Instance().Transport(), GetParam().transport);
    // Raw KCS prints nothing. The kernel device prints two notices: the ports are held by ipmi_si,
    // and the BMC is reached through /dev/ipmi0.
    const std::string expected =
        GetParam().transport == IpmiTransport::kKcs
            ? ""
            : "tolvanex: I/O ports 0CA2-0CA3 are in use by the kernel driver ipmi_si; treating that "
              "interface "
              "as absent (release it with \"rmmod ipmi_si\")\n"
              "tolvanex: reaching the BMC through the kernel's IPMI device /dev/ipmi0\n";
    EXPECT_EQ(run.err, expected);
  }
}

// The generator returns the param name, so each shared test appears once as .../RawKcs and once as
// .../KernelDevice.
INSTANTIATE_TEST_SUITE_P(Both, BmcTransports, testing::ValuesIn(kTransports),
                         [](const testing::TestParamInfo<Transport>& info) { return info.param.name; });

// Accepted descriptions have type "kcs", a "kcs,i/o," prefix, and an address with a 0x prefix
// equal to 0xCA2 in either letter case, followed by either nothing or rsp=1. An empty description,
// a mismatched type, a mem interface, another address, a trailing character, or rsp other than 1
// is refused.
TEST(KernelIpmiDevices, OnlyTheKcsInterfaceAtTheProbedPortsIsTaken) {
  struct Case {
    const char* type;
    const char* params;
    bool taken;
  };
  const Case cases[] = {
      {"kcs", "kcs,i/o,0xca2,rsp=1,rsi=1,rsh=0,irq=0,ipmb=32", true},  // ipmi_si's description
      {"kcs", "kcs,i/o,0xCA2,rsp=1", true},
      {"kcs", "kcs,i/o,0xca2", true},
      {"ssif", "", false},
      {"kcs", "", false},  // where the interface is cannot be told
      {"kcs", "kcs,i/o,0xca8,rsp=1,rsi=1,rsh=0,irq=0,ipmb=32", false},
      {"kcs", "kcs,mem,0xca2,rsp=1", false},
      {"kcs", "kcs,i/o,0xca2,rsp=4,rsi=1", false},  // its status register is not at 0xCA3
      {"bt", "bt,i/o,0xca2,rsp=1", false},
      {"smic", "kcs,i/o,0xca2,rsp=1", false},
      {"kcs", "kcs,i/o,ca2,rsp=1", false},
      {"kcs", "kcs,i/o,0xca2x,rsp=1", false},
      {"kcs", "kcs,i/o,0x,rsp=1", false},
      {"kcs", "kcs,i/o", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsKcsDeviceAt({"/dev/ipmi0", c.type, c.params}, 0x0CA2), c.taken) << c.type << " " << c.params;
  }
}

// The kernel's devices as a platform lists them, none of which opens.
class ListedDevices : public IdlePlatform {
 public:
  // Returns the listed devices as given and records every name it is asked to open. Every open
  // fails, so a test sees which device was tried.
  explicit ListedDevices(std::vector<IpmiDeviceInfo> devices) : devices_(std::move(devices)) {}
  std::vector<IpmiDeviceInfo> IpmiDevices() override { return devices_; }
  bool OpenIpmiDevice(const std::string& name) override {
    opened.push_back(name);
    return false;
  }
  std::vector<std::string> opened;

 private:
  std::vector<IpmiDeviceInfo> devices_;
};

// Cases cover no devices (no notice, nothing tried), no matching device (one notice listing each
// device, nothing tried), and a matching device that fails to open (only that device tried).
TEST(KernelIpmiDevices, WithoutTheKcsInterfacesDeviceTheBmcIsAbsent) {
  struct Case {
    const char* name;
    std::vector<IpmiDeviceInfo> devices;
    std::vector<std::string> opened;
    const char* notice;
  };
  const Case cases[] = {
      {"no devices", {}, {}, ""},
      {"other interfaces only",
       {{"/dev/ipmi0", "ssif", ""}, {"/dev/ipmi2", "kcs", "kcs,i/o,0xca8,rsp=1"}, {"/dev/ipmi3", "", ""}},
       {},
       "tolvanex: none of the kernel's IPMI devices is the KCS interface at I/O ports 0CA2-0CA3 "
       "(/dev/ipmi0: ssif; /dev/ipmi2: kcs,i/o,0xca8,rsp=1; /dev/ipmi3: type unknown); treating the BMC as "
       "absent\n"},
      {"its device does not open",
       {{"/dev/ipmi0", "ssif", ""}, {"/dev/ipmi1", "kcs", "kcs,i/o,0xca2,rsp=1"}},
       {"/dev/ipmi1"},
       "tolvanex: the kernel's IPMI device /dev/ipmi1 of the KCS interface at I/O ports 0CA2-0CA3 does not "
       "open; treating the BMC as absent\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ListedDevices platform(c.devices);
    InstallPlatform(&platform);
    // Starts true, so EXPECT_FALSE proves KernelIpmiOpen actually returned false.
    bool opened = true;
    const CapturedRun run = RunCaptured([&] { opened = KernelIpmiOpen(); });
    // The platform lives on the stack, so it is uninstalled before it goes out of scope.
    InstallPlatform(nullptr);
    EXPECT_FALSE(opened);
    EXPECT_EQ(platform.opened, c.opened);
    EXPECT_EQ(run.err, c.notice);
  }
}

// ipmi_ssif loaded before or after ipmi_si: whichever number the KCS
// interface's device has, detection reaches the BMC behind the KCS ports and
// never the SSIF BMC.
TEST(KernelIpmiDevices, DetectionTakesTheKcsInterfacesDeviceInEitherOrder) {
  for (const int kcsNumber : {0, 1}) {
    SCOPED_TRACE(kcsNumber);
    // The two device numbers swap between iterations: KCS gets 0 and SSIF 1, then the reverse.
    const int ssifNumber = 1 - kcsNumber;
    std::string error;
    auto board = sim::MakeBoard(
        R"({"kcs": {"kernelDriver": true, "ipmiDevice": )" + std::to_string(kcsNumber) +
            R"(}, "bmc": {"deviceId": {"firmwareMajor": 3, "firmwareMinor": "0x21"}},
            "smbus": {"kernelDriver": true, "ssif": {"ipmiDevice": )" +
            std::to_string(ssifNumber) +
            R"(}, "devices": [{"type": "miniBmc", "deviceId": {"firmwareMajor": 1, "firmwareMinor": "0x07"}}]}})",
        error);
    ASSERT_NE(board, nullptr) << error;
    sim::BoardInstallation installed(*board);
    // Detection starts from a released singleton; the release at the end of the loop clears it
    // again before the installation is destroyed.
    CIpmi::Release();
    BmcDetection detected;
    const CapturedRun run = RunCaptured([&] { detected = CIpmi::Instance().DetectBmc(false); });
    EXPECT_EQ(detected.result, 0);
    EXPECT_EQ(detected.address, kBmcAddress);
    EXPECT_EQ(CIpmi::Instance().Transport(), IpmiTransport::kKernelDevice);
    EXPECT_NE(run.err.find("tolvanex: reaching the BMC through the kernel's IPMI device /dev/ipmi" +
                           std::to_string(kcsNumber) + "\n"),
              std::string::npos)
        << run.err;
    // One request to the KCS BMC and none to the mini BMC show that detection asked only the
    // device behind the KCS ports.
    EXPECT_EQ(board->Bmc()->RequestCount(), 1u);
    EXPECT_EQ(board->SmbusDeviceAs<sim::MiniBmc>(sim::MiniBmc::kAddress)->Controller().RequestCount(), 0u);
    CIpmi::Release();
  }
}

class KernelDevice : public testing::Test {
 protected:
  void SetUp() override {
    CIpmi::Release();
    CIpmi::Instance().SelectTransport(IpmiTransport::kKernelDevice);
    std::string error;
    board = sim::MakeBoard(
        R"({"kcs": {"kernelDriver": true}, "bmc": {"ipmb": [{"type": "controller", "address": "0x22"}]}})",
        error);
    ASSERT_NE(board, nullptr) << error;
    // The device is opened before the board is installed, with the kernel-device transport already
    // selected.
    ASSERT_TRUE(board->OpenIpmiDevice("/dev/ipmi0"));
    installed = std::make_unique<sim::BoardInstallation>(*board);
  }
  void TearDown() override {
    installed.reset();
    CIpmi::Release();
  }

  std::unique_ptr<sim::VirtualBoard> board;
  std::unique_ptr<sim::BoardInstallation> installed;
};

TEST_F(KernelDevice, AnAnswerThatArrivesLateIsNotTakenForTheNextRequest) {
  // A request sent without reading its answer, whose answer (an error code)
  // comes over IPMB only after the next request has gone out and just ahead
  // of that one's own.
  constexpr uint64_t kDelayUs = 2'500'000;
  // The first request's answer is held back 2.5 s of virtual time, long enough to arrive only
  // during the next exchange.
  board->Bmc()->Bridge().answerDelayUs = kDelayUs;
  CIpmi::Instance().SetNoResponse(1);
  IpmiRequest request = Request(kLcp, 0x08, 0x01);
  IpmiResponse response{};
  ASSERT_EQ(CIpmi::Instance().SendMessage(request, response, kIpmiRetries), 0);
  CIpmi::Instance().SetNoResponse(0);

  request = Request(kLcp, kNetFnApp, kCmdGetDeviceId);
  response = {};
  ASSERT_EQ(CIpmi::Instance().SendMessage(request, response, kIpmiRetries), 0);
  EXPECT_EQ(response.command, kCmdGetDeviceId);
  EXPECT_EQ(response.completionCode, 0);
  EXPECT_EQ(DataOf(response), board->IpmbController(kLcp)->Identity().Encode());
  // Reaching the delay shows the late answer did arrive while the second request was waiting.
  EXPECT_GE(board->NowUs(), kDelayUs);
  // front() is the oldest request the controller saw: the unread NetFn 0x08 one, which went out
  // first.
  EXPECT_EQ(board->IpmbController(kLcp)->RecentRequests().front().netFn, 0x08);
}

// The BMC is silent on every request.
TEST_F(KernelDevice, TheBmcsOwnInterfaceGivingUpIsItsCompletionCode) {
  board->Bmc()->Faults().silentRequests = -1;
  IpmiRequest request = Request(kBmcAddress, kNetFnApp, kCmdGetDeviceId);
  IpmiResponse response{};
  ASSERT_EQ(CIpmi::Instance().SendMessage(request, response, kIpmiRetries), 0);
  // The send itself still returns 0; the give-up appears only as this completion code, with no
  // data.
  EXPECT_EQ(response.completionCode, sim::kCcUnspecified);
  EXPECT_EQ(response.dataLength, 0);
}

}  // namespace
