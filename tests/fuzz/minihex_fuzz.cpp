// The mini image reader on any bytes.
#include "front/process_state.h"
#include "fuzz_file.h"
#include "image/hexfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ResetProcessState();
  CFuzzFile file(data, size);
  if (file.path().empty()) return 0;
  CMiniHexImage image(file.path().c_str());
  if (!image.Init()) return 0;
  image.Load();
  return 0;
}
