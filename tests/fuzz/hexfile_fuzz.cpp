// The image reader's first pass on any bytes, then a reload of every segment
// it noted and of the segments its blocks name (which may be out of range).
#include "core/errors.h"
#include "front/process_state.h"
#include "fuzz_file.h"
#include "image/hexfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ResetProcessState();
  CFuzzFile file(data, size);
  if (file.path().empty()) return 0;
  CHexImage image(file.path().c_str());
  if (!image.Init()) return 0;
  image.Load();
  // Reload even after a failed first pass: the reloads must stay safe on
  // whatever the first pass let through.
  CErrorList::Instance().Clear();
  for (uint32_t segment = 0; segment < CHexImage::kSegmentCount; ++segment) {
    if (image.segmentPos[segment] == CHexImage::kNoPosition) continue;
    image.LoadSegment(segment);
    CErrorList::Instance().Clear();
  }
  for (uint32_t address : {image.bootInfo.bootStart, image.opInfo.opStart, image.piaHeader.startAddress,
                           image.efsInfo.efsStart}) {
    image.LoadSegment(address >> 16);
    CErrorList::Instance().Clear();
  }
  return 0;
}
