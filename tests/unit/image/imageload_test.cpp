// The shared image load records its failures under the module that asked
// for the image, the way the error log has always named them.
#include "image/imageload.h"

#include <gtest/gtest.h>

#include "core/errors.h"

namespace {

TEST(LoadOperationImage, FailuresCarryTheCallersModuleAndLine) {
  CErrorList::Instance().Clear();
  testing::internal::CaptureStderr();
  const int line = __LINE__ + 1;
  const std::unique_ptr<CHexImage> image = LoadOperationImage("no-such-image.hex");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Loading no-such-image.hex\n");
  ASSERT_NE(image, nullptr);

  CErrorEntry entry;
  ASSERT_EQ(CErrorList::Instance().GetNext(entry), kErrInvalidHexFile);
  EXPECT_EQ(entry.module, "imageload_test");
  EXPECT_EQ(entry.line, line);
  // The loader's own error stays under its own module.
  ASSERT_EQ(CErrorList::Instance().GetNext(entry), kErrHexFileNotFound);
  EXPECT_EQ(entry.module, "hexfile");
  EXPECT_EQ(CErrorList::Instance().GetNext(entry), 0);
}

}  // namespace
