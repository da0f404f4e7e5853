// tolvanex-sim on a pseudo-terminal, as a person runs it: the usage screen
// pauses, and the key typed at the terminal decides whether the examples follow.
#include <gtest/gtest.h>

#include <string>

#include "terminal_run.h"

namespace {

constexpr const char* kPause = "Press any key for examples, [ESC] to quit";

TEST(TerminalE2e, UsagePausesAndAnyKeyShowsTheExamples) {
  TerminalRun run({"--", "-help"});
  ASSERT_TRUE(run.Started());
  ASSERT_NE(run.ReadUntil(kPause).find(kPause), std::string::npos);
  EXPECT_EQ(run.ReadUntil(kPause).find("Example file inventory command"), std::string::npos);
  run.Type("x");
  EXPECT_NE(run.ReadUntil("[-errlog=file] [hexfile]").find("Example file inventory command"),
            std::string::npos);
  EXPECT_NE(run.ReadUntil("[clear screen]").find("[clear screen]"), std::string::npos);
  EXPECT_EQ(run.Wait(), 0);
}

TEST(TerminalE2e, EscapeAtThePauseEndsTheScreen) {
  TerminalRun run({"--", "-help"});
  ASSERT_TRUE(run.Started());
  ASSERT_NE(run.ReadUntil(kPause).find(kPause), std::string::npos);
  run.Type("\x1b");
  EXPECT_EQ(run.Wait(), 0);
  EXPECT_EQ(run.ReadUntil("Example").find("Example"), std::string::npos);
}

}  // namespace
