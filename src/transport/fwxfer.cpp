#include "transport/fwxfer.h"

#include <memory>

namespace {
std::unique_ptr<CFwXfer>& Holder() {
  static std::unique_ptr<CFwXfer> object;
  return object;
}
}  // namespace

CFwXfer& CFwXfer::Instance() {
  auto& object = Holder();
  if (!object) object = std::make_unique<CFwXfer>();
  return *object;
}

void CFwXfer::Release() { Holder().reset(); }
