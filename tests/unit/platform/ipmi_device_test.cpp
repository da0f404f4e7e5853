// The kernel's IPMI devices as the platform lists them, from a device folder
// and a class folder of the test's own.
#include "platform/linux/ipmi_device.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

TEST(IpmiDeviceList, EveryDeviceWithWhatTheKernelSaysOfItsInterface) {
  std::string pattern = (fs::temp_directory_path() / "tvx_ipmi_devices_XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path root = pattern;
  const fs::path dev = root / "dev";
  const fs::path sysClass = root / "class";
  struct Node {
    int number;
    const char* type;    // nullptr: no attribute
    const char* params;  // nullptr: no attribute
  };
  // ipmi_ssif came first, then ipmi_si; ipmi2 has gone; ipmi3's attributes cannot be read.
  const Node nodes[] = {
      {0, "ssif\n", nullptr},
      {1, "kcs\n", "kcs,i/o,0xca2,rsp=1,rsi=1,rsh=0,irq=0,ipmb=32\n"},
      {3, nullptr, nullptr},
  };
  fs::create_directories(dev);
  for (const Node& node : nodes) {
    const std::string name = "ipmi" + std::to_string(node.number);
    std::ofstream(dev / name).put('\0');
    const fs::path attributes = sysClass / name / "device";
    fs::create_directories(attributes);
    if (node.type != nullptr) std::ofstream(attributes / "type") << node.type;
    if (node.params != nullptr) std::ofstream(attributes / "params") << node.params;
  }
  fs::create_directories(sysClass / "ipmi2" / "device");  // a class entry without its device node

  const std::vector<IpmiDeviceInfo> devices = ListIpmiDevices(dev.string(), sysClass.string());
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0].name, (dev / "ipmi0").string());
  EXPECT_EQ(devices[0].type, "ssif");
  EXPECT_EQ(devices[0].params, "");
  EXPECT_EQ(devices[1].name, (dev / "ipmi1").string());
  EXPECT_EQ(devices[1].type, "kcs");
  EXPECT_EQ(devices[1].params, "kcs,i/o,0xca2,rsp=1,rsi=1,rsh=0,irq=0,ipmb=32");
  EXPECT_EQ(devices[2].name, (dev / "ipmi3").string());
  EXPECT_EQ(devices[2].type, "");
  EXPECT_EQ(devices[2].params, "");

  EXPECT_TRUE(ListIpmiDevices((root / "none").string(), sysClass.string()).empty());
  fs::remove_all(root);
}

}  // namespace
