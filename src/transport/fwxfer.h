// The firmware-transfer command set: the process-wide object that carries the
// transfer mode flags every transfer operation consults.
#pragma once

#include <cstdint>

class CFwXfer {
 public:
  static CFwXfer& Instance();
  static void Release();

  // The operations skip their mode checks and segment selection, and enter
  // and exit do not wait for responses (post-verify uploads).
  void SetPostVerify(bool on) { postVerify = on; }
  // Every operation uses its direct hot-swap-controller form.
  void SetHscMode() { hscMode = true; }
  bool IsHscMode() const { return hscMode; }
  bool IsPostVerify() const { return postVerify; }

  // The major (7 bits) and minor version of the code the controller runs, from
  // its Get Device ID answer (the BMC form, over KCS or SMBus). A failed
  // exchange records 38 and sets both to 0; an unusable answer records 38 and
  // leaves them.
  void GetVersion(uint8_t address, uint8_t& major, uint8_t& minor);

 private:
  bool postVerify = false;
  bool hscMode = false;
};
