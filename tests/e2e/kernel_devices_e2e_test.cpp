// Whole runs on a board whose kernel offers two IPMI devices: ipmi_si's for
// the KCS interface and ipmi_ssif's for a second BMC on the SMBus, numbered in
// the order the drivers came. Whichever order that was, the run reaches the
// BMC behind the KCS ports; an update through the other device would go to
// another controller.
#include <gtest/gtest.h>

#include <string>

#include "sim_run.h"

namespace {

std::string Board(int kcsNumber, int ssifNumber) {
  return R"({"kcs": {"kernelDriver": true, "ipmiDevice": )" + std::to_string(kcsNumber) + R"(},
    "bmc": {"deviceId": {"firmwareMajor": 3, "firmwareMinor": "0x21"}},
    "smbus": {"kernelDriver": true, "ssif": {"address": "0x84", "ipmiDevice": )" +
         std::to_string(ssifNumber) + R"(},
      "devices": [{"type": "miniBmc", "deviceId": {"firmwareMajor": 1, "firmwareMinor": "0x07"}}]}})";
}

TEST(KernelDevicesE2e, TheBmcInventoryIsTheKcsBmcsInEitherOrder) {
  const std::string frame = std::string(79, '*') + "\n";
  for (const int kcsNumber : {0, 1}) {
    SCOPED_TRACE(kcsNumber == 0 ? "ipmi_si first" : "ipmi_ssif first");
    SimWorkspace workspace;
    SimRun run;
    run.board = Board(kcsNumber, 1 - kcsNumber);
    run.arguments = {"-ni", "-i", "-address=20"};
    const SimResult result = workspace.Run(run);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out,
              frame + "Inventory on address 0x20\nBoot Block 1.05\nOp Code    3.21\nPIA        1.02\n" +
                  frame + "Successful termination.\n");
    EXPECT_EQ(
        result.err.substr(0, result.err.find("Tolvanex Utility")),
        "tolvanex: I/O ports 0CA2-0CA3 are in use by the kernel driver ipmi_si; treating that interface as "
        "absent (release it with \"rmmod ipmi_si\")\n"
        "tolvanex: reaching the BMC through the kernel's IPMI device /dev/ipmi" +
            std::to_string(kcsNumber) + "\n");
  }
}

}  // namespace
