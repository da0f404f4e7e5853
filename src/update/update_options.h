// The options the area and segment updates act on, taken from the command line
// by the front end (the update layer does not see the options record itself).
#pragma once

#include <cstdint>

struct UpdateOptions {
  uint8_t address = 0;  // the controller the run names (-address=), 0 when none
  bool upload = false;
  bool verify = false;
  bool boot = false;
  bool op = false;
  bool pia = false;
  bool efs = false;
  bool primary = false;
  bool dirHsc = false;
  bool noDegrade = false;
  bool noDownRev = false;
  bool noExit = false;
  bool noPc = false;
  bool noVerify = false;
  bool nonInteractive = false;
  bool postVerify = false;
  bool restartBoot = false;
  bool setDef = false;
};
