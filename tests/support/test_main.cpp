// Test entry point: every test starts from fresh process-wide state.
#include <gtest/gtest.h>

#include "front/process_state.h"

namespace {

class FreshState : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo&) override { ResetProcessState(); }
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::TestEventListeners& listeners = testing::UnitTest::GetInstance()->listeners();
  listeners.Append(new FreshState);
  return RUN_ALL_TESTS();
}
