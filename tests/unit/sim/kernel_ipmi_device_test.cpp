// The kernel's IPMI device in front of the board's BMC, driven the way a
// program on Linux drives /dev/ipmi0: requests with message ids, answers read
// back with a timeout.
#include "kernel_ipmi_device.h"

#include <gtest/gtest.h>

#include "captured_run.h"
#include "mini_bmc.h"
#include "sim_test_support.h"

namespace {

using simtest::Bytes;

// The IPMB address of the controller behind the BMC in kBoard.
constexpr uint8_t kLcp = 0x22;
// The kernel driver holds the KCS ports, and the BMC bridges to one IPMB controller at 0x22.
constexpr const char* kBoard =
    R"({"kcs": {"kernelDriver": true}, "bmc": {"ipmb": [{"type": "controller", "address": "0x22"}]}})";

// The msgid is what the test uses to match answers to requests. The address picks either the BMC
// itself or a bridged target.
IpmiDeviceMessage GetDeviceId(long msgid, uint8_t address) {
  IpmiDeviceMessage request;
  request.msgid = msgid;
  request.address = address;
  request.netFn = sim::kNetFnApp;
  request.command = sim::kCmdGetDeviceId;
  return request;
}

// Built from the controller's own encoded identity, so the checks do not depend on its values.
Bytes Answered(sim::IpmiController& controller) {
  Bytes data{sim::kCcOk};
  const Bytes identity = controller.Identity().Encode();
  data.insert(data.end(), identity.begin(), identity.end());
  return data;
}

// The board with the kernel's device /dev/ipmi0 open, as a program holds it.
std::unique_ptr<sim::VirtualBoard> Opened(const char* json = kBoard) {
  auto board = simtest::Board(json);
  // EXPECT rather than ASSERT, since gtest's ASSERT macros only work in functions returning void.
  EXPECT_TRUE(board->OpenIpmiDevice("/dev/ipmi0"));
  return board;
}

TEST(KernelIpmiDevice, TheKcsPortsAreTheDriversAndTheDeviceIsOffered) {
  auto board = simtest::Board(kBoard);
  const std::vector<IpmiDeviceInfo> devices = board->IpmiDevices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].name, "/dev/ipmi0");
  EXPECT_EQ(devices[0].type, "kcs");
  EXPECT_EQ(devices[0].params, "kcs,i/o,0xca2,rsp=1,rsi=1,rsh=0,irq=0,ipmb=32");
  // Sending fails until the device is open.
  EXPECT_FALSE(board->SendIpmiDevice(GetDeviceId(1, sim::BmcController::kAddress))) << "not open yet";
  EXPECT_FALSE(board->OpenIpmiDevice("/dev/ipmi1"));
  ASSERT_TRUE(board->OpenIpmiDevice("/dev/ipmi0"));
  // While the kernel driver holds the ports, status and data reads return 0xFF as if no interface
  // were there. The write is dropped, and a notice goes to stderr.
  const CapturedRun run = RunCaptured([&] {
    EXPECT_EQ(board->InPort(sim::KcsInterface::kStatusPort), 0xFF);
    board->OutPort(sim::KcsInterface::kStatusPort, sim::kKcsWriteStart);
    EXPECT_EQ(board->InPort(sim::KcsInterface::kDataPort), 0xFF);
  });
  EXPECT_EQ(
      run.err,
      "tolvanex: I/O ports 0CA2-0CA3 are in use by the kernel driver ipmi_si; treating that interface as "
      "absent (release it with \"rmmod ipmi_si\")\n");
  // None of that port traffic reached the BMC.
  EXPECT_EQ(board->Bmc()->RequestCount(), 0u);

  // Without kernelDriver, no device is offered and none can be opened.
  auto plain = simtest::Board(R"({"kcs": {}})");
  EXPECT_TRUE(plain->IpmiDevices().empty());
  EXPECT_FALSE(plain->OpenIpmiDevice("/dev/ipmi0"));
}

// ipmi_si on the KCS interface and ipmi_ssif on the SMBus BMC, the devices
// numbered in the order the drivers came: each device is its own BMC's.
TEST(KernelIpmiDevice, AKcsAndAnSsifDeviceInEitherOrder) {
  struct Case {
    const char* name;
    int kcsNumber;
    int ssifNumber;
  };
  const Case cases[] = {{"KCS first", 0, 1}, {"SSIF first", 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The two BMCs get different product ids, so their identities, and so the expected answers,
    // differ.
    const std::string json = R"({"kcs": {"kernelDriver": true, "ipmiDevice": )" +
                             std::to_string(c.kcsNumber) +
                             R"(}, "bmc": {"deviceId": {"productId": "0x4b43"}},
        "smbus": {"kernelDriver": true, "ssif": {"address": "0x84", "ipmiDevice": )" +
                             std::to_string(c.ssifNumber) + R"(},
                  "devices": [{"type": "miniBmc", "deviceId": {"productId": "0x5353"}}]}})";
    const std::string kcsName = "/dev/ipmi" + std::to_string(c.kcsNumber);
    const std::string ssifName = "/dev/ipmi" + std::to_string(c.ssifNumber);
    auto board = simtest::Board(json);
    const std::vector<IpmiDeviceInfo> devices = board->IpmiDevices();
    ASSERT_EQ(devices.size(), 2u);
    const IpmiDeviceInfo& first = devices[0];
    const IpmiDeviceInfo& second = devices[1];
    // The devices are listed by name whichever driver owns them, so kcs and ssif are chosen by
    // number.
    EXPECT_EQ(first.name, "/dev/ipmi0");
    EXPECT_EQ(second.name, "/dev/ipmi1");
    const IpmiDeviceInfo& kcs = c.kcsNumber == 0 ? first : second;
    const IpmiDeviceInfo& ssif = c.kcsNumber == 0 ? second : first;
    EXPECT_EQ(kcs.type, "kcs");
    EXPECT_EQ(kcs.params, "kcs,i/o,0xca2,rsp=1,rsi=1,rsh=0,irq=0,ipmb=32");
    EXPECT_EQ(ssif.type, "ssif");
    EXPECT_EQ(ssif.params, "");
    // The SSIF driver holds the controller's address on the bus.
    EXPECT_EQ(board->SmbusDeviceBlockWrite(sim::MiniBmc::kAddress, 0x02, {0x18, 0x01}),
              SmbusDeviceResult::kHeld);

    for (const std::string& name : {kcsName, ssifName}) {
      SCOPED_TRACE(name);
      // Each device is tried on a fresh board, since a run can open only one.
      auto fresh = simtest::Board(json);
      ASSERT_TRUE(fresh->OpenIpmiDevice(name));
      EXPECT_FALSE(fresh->OpenIpmiDevice(name == kcsName ? ssifName : kcsName)) << "one device per run";
      // Both devices get the BMC address; on the SSIF device the request is answered by the mini
      // BMC.
      ASSERT_TRUE(fresh->SendIpmiDevice(GetDeviceId(3, sim::BmcController::kAddress)));
      IpmiDeviceMessage answer;
      ASSERT_EQ(fresh->ReceiveIpmiDevice(answer, 100), IpmiDeviceWait::kMessage);
      // The cast gives both arms of the conditional the same type.
      sim::IpmiController& owner =
          name == kcsName ? static_cast<sim::IpmiController&>(*fresh->Bmc())
                          : fresh->SmbusDeviceAs<sim::MiniBmc>(sim::MiniBmc::kAddress)->Controller();
      EXPECT_EQ(answer.data, Answered(owner));
      // Exactly one request reached the device's own controller.
      EXPECT_EQ(owner.RequestCount(), 1u);
    }
  }
}

TEST(KernelIpmiDevice, AnswersComeBackUnderTheirMessageIds) {
  auto board = Opened();
  // Each bridged answer is held back 20'000 µs.
  board->Bmc()->Bridge().answerDelayUs = 20'000;
  ASSERT_TRUE(board->SendIpmiDevice(GetDeviceId(7, kLcp)));
  ASSERT_TRUE(board->SendIpmiDevice(GetDeviceId(8, sim::BmcController::kAddress)));
  IpmiDeviceMessage answer;
  // The BMC's own answer is there at once; the bridged one after the IPMB delay.
  ASSERT_EQ(board->ReceiveIpmiDevice(answer, 0), IpmiDeviceWait::kMessage);
  EXPECT_EQ(answer.msgid, 8);
  EXPECT_EQ(answer.data, Answered(*board->Bmc()));
  // The receive timeouts count milliseconds, so a wait of 10 ends before the 20 ms bridge delay.
  EXPECT_EQ(board->ReceiveIpmiDevice(answer, 10), IpmiDeviceWait::kTimeout);
  ASSERT_EQ(board->ReceiveIpmiDevice(answer, 100), IpmiDeviceWait::kMessage);
  EXPECT_EQ(answer.msgid, 7);
  // This netFn is unshifted, so the answer's is the request's plus one.
  EXPECT_EQ(answer.netFn, sim::kNetFnApp + 1);
  EXPECT_EQ(answer.address, kLcp);
  EXPECT_EQ(answer.data, Answered(*board->IpmbController(kLcp)));
  // The Send Message the kernel made: channel 0, from the BMC's LUN 2.
  const sim::IpmiCall& sent = board->Bmc()->RecentRequests().front();
  EXPECT_EQ(sent.command, sim::kCmdSendMessage);
  // Channel 0, target 0x22, NetFn/LUN 0x18, then the header checksum: 0x22 + 0x18 = 0x3A, and
  // 0x100 - 0x3A = 0xC6. After it comes 0x20, the BMC as requester.
  EXPECT_EQ(Bytes(sent.data.begin(), sent.data.begin() + 6), (Bytes{0x00, kLcp, 0x18, 0xC6, 0x20, 0x02}));
}

TEST(KernelIpmiDevice, BridgedRequestsAreRetriedThenAnsweredWithTheTimeoutCode) {
  struct Case {
    const char* name;
    int silentRequests;
    uint8_t address;
    uint8_t code;
    uint64_t atUs;
    size_t targetRequests;
  };
  // Copies go out one second apart. A target that never answers sees 5 copies and gets the timeout
  // code at 5 s; one that ignores 2 answers the third copy at 2 s. An empty address is refused at
  // once with a NAK.
  const Case cases[] = {
      {"silent target", -1, kLcp, sim::kCcTimeout, 5'000'000, 5},
      {"answers the third copy", 2, kLcp, sim::kCcOk, 2'000'000, 3},
      {"nobody at the address", 0, 0x2C, sim::kCcNakOnWrite, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto board = Opened();
    // Taken even when the request goes to 0x2C, so its count confirms nothing reached it.
    sim::IpmiController& lcp = *board->IpmbController(kLcp);
    lcp.Faults().silentRequests = c.silentRequests;
    ASSERT_TRUE(board->SendIpmiDevice(GetDeviceId(1, c.address)));
    IpmiDeviceMessage answer;
    ASSERT_EQ(board->ReceiveIpmiDevice(answer, 10'000), IpmiDeviceWait::kMessage);
    EXPECT_EQ(answer.msgid, 1);
    EXPECT_EQ(answer.data.front(), c.code);
    EXPECT_GE(board->NowUs(), c.atUs);
    // The answer arrives within two of the device's polling intervals after the expected time.
    EXPECT_LT(board->NowUs(), c.atUs + sim::KernelIpmiDevice::kPollUs * 2);
    EXPECT_EQ(lcp.RequestCount(), c.targetRequests);
    // A later wait finds nothing: each request gets one answer, even after retries.
    EXPECT_EQ(board->ReceiveIpmiDevice(answer, 3000), IpmiDeviceWait::kTimeout) << "one answer per request";
  }
}

}  // namespace
