#include "core/stop.h"

#include <gtest/gtest.h>

#include <vector>

#include "idle_platform.h"

namespace {

// Installed as the platform for the length of a test.
class StoppablePlatform : public IdlePlatform {
 public:
  StoppablePlatform() { InstallPlatform(this); }
  ~StoppablePlatform() override { InstallPlatform(nullptr); }
  bool stop = false;
  bool StopRequested() override { return stop; }
};

std::vector<CErrorEntry> TakeErrors() {
  std::vector<CErrorEntry> entries;
  CErrorEntry entry;
  while (CErrorList::Instance().GetNext(entry) != 0) entries.push_back(entry);
  return entries;
}

TEST(StopPoint, WithoutARequestNothingHappens) {
  StoppablePlatform platform;
  EXPECT_FALSE(StopPoint());
  EXPECT_EQ(CErrorList::Instance().HasError(), 0);
}

TEST(StopPoint, ARequestRecordsOneUserAbortForTheCallerUntilAnotherErrorCovers) {
  StoppablePlatform platform;
  platform.stop = true;
  const int line = __LINE__ + 1;
  EXPECT_TRUE(StopPoint());
  EXPECT_TRUE(StopPoint());  // already the pending error: not recorded twice
  CErrorList::Instance().Add(kErrUpdateFailure, 1, "caller");
  EXPECT_TRUE(StopPoint());  // on top again, so that the run reports why it ended
  const std::vector<CErrorEntry> errors = TakeErrors();
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0].code, kErrUserAborted);
  EXPECT_EQ(errors[1].code, kErrUpdateFailure);
  EXPECT_EQ(errors[2].code, kErrUserAborted);
  EXPECT_EQ(errors[2].module, "stop_test");
  EXPECT_EQ(errors[2].line, line);
}

}  // namespace
