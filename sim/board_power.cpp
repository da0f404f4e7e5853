#include "board_power.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "board_context.h"
#include "flash.h"

namespace sim {

void BoardPower::Connect(FlashStore& flash) { flashes_.push_back(&flash); }

void BoardPower::Disconnect(FlashStore& flash) { std::erase(flashes_, &flash); }

void BoardPower::FlashWritten() {
  if (++writes_ != cutAfter_) return;
  context_.Trace("power cut after flash write " + std::to_string(writes_));
  std::string error;
  if (!SaveAll(error)) {
    std::fprintf(stderr, "tolvanex-sim: %s\n", error.c_str());
    Halt(kSetupFailureStatus);
  }
  Halt(kPowerCutStatus);
}

bool BoardPower::SaveAll(std::string& error) {
  for (FlashStore* flash : flashes_) {
    flash->SettleOwner();
    if (flash->Dirty() && !flash->Save(error)) return false;
  }
  return true;
}

void BoardPower::Halt(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  context_.trace.Close();
  // A machine without power runs nothing on its way down: no destructor, no
  // handler registered to run at exit.
  std::_Exit(status);
}

}  // namespace sim
