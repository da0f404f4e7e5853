// The firmware-transfer command set: the process-wide object that carries the
// transfer mode flags every transfer operation consults.
#pragma once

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

 private:
  bool postVerify = false;
  bool hscMode = false;
};
