// A device model behind the board's I/O ports.
#pragma once

#include <cstdint>

#include "sim_trace.h"

namespace sim {

class PortDevice {
 public:
  virtual ~PortDevice() = default;
  virtual bool Claims(uint16_t port) const = 0;
  virtual uint8_t In(uint16_t port) = 0;
  virtual void Out(uint16_t port, uint8_t value) = 0;
  // The earliest board time at which a read of `port` could give something
  // other than the read just made, as long as the host writes nothing:
  // QuietPolls::kNever when only the host changes it. A device that does not
  // know says 0 (any time), and waits on it run their full course.
  virtual uint64_t QuietUntilUs(uint16_t port) const {
    (void)port;
    return 0;
  }
  // How the port trace may show `value` about to be written to `port`.
  virtual TraceView ViewOfWrite(uint16_t port, uint8_t value) const {
    (void)port;
    (void)value;
    return TraceView::Show;
  }
};

}  // namespace sim
