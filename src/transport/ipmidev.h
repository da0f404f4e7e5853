// The BMC through the kernel's IPMI device, for machines where a kernel driver
// owns the KCS interface: the same requests and answers as on raw KCS, but the
// kernel carries them, and bridges those for controllers behind the BMC over
// IPMB channel 0 itself. Every request gets a message id of its own and only
// the answer that carries it is taken, so an answer that comes late, or one
// nobody read (requests sent in no-response mode), is never taken for another's.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "transport/ipmi.h"

// Longer than the kernel takes to give up on a request itself (its IPMB
// retries, the system interface's own timeout), so that its answer, an error
// one included, always arrives inside the wait.
inline constexpr uint32_t kKernelAnswerTimeoutMs = 12000;

// The completion code the kernel answers with when a bridged request's target
// never answered.
inline constexpr uint8_t kKernelTimeoutCompletion = 0xC3;

// True when the device is the KCS interface at I/O ports basePort (data) and
// basePort + 1 (status and command), as the kernel's system interface driver
// describes it: type "kcs", parameters "kcs,i/o,0x<base>,rsp=1,...".
bool IsKcsDeviceAt(const IpmiDeviceInfo& device, uint16_t basePort);

// True when the platform offers the kernel's IPMI device of the KCS interface
// the program probes, in place of that interface; says on stderr that the BMC
// is reached through it. The other devices may be other controllers' (an
// SSIF BMC's): when none is the KCS interface's, it says so and the BMC is
// treated as absent.
bool KernelIpmiOpen();

// Sends one request with a fresh message id after dropping the answers that
// are already waiting (those of requests whose answer was never read).
// kSendFailed when the kernel refuses it.
IpmiResult KernelIpmiSend(const IpmiRequest& request);

// Waits for the answer to the request sent last (to `address`) and fills the response as a
// KCS answer would; answers with other ids are dropped. kNoMessage when none
// comes in time, or when the kernel reports that the bridged target never
// answered (as the Get Message deadline does on raw KCS).
IpmiResult KernelIpmiReceive(uint8_t address, IpmiResponse& response, const IpmiRequest& request);
