/*
 * Checks the usage screens against the usage_text strings. Show runs a screen on a temporary file
 * with stderr captured, so each check sees both outputs, and Banner gets the expected banner the
 * same way. With output redirected, a screen runs straight through with the banner in its stream.
 * On a terminal it pauses after the options, takes a key queued on platform_, clears and shows the
 * examples. The fixture's key and clear counters add up over a whole test, so the loops check
 * their totals after the loop ends.
 */
#include "front/usage.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "front/banner.h"
#include "key_platform.h"
#include "usage_texts.h"

namespace {

using namespace usage_text;

// Built from PrintBanner itself, so every expectation follows whatever banner it prints.
std::string Banner() {
  FILE* stream = std::tmpfile();
  PrintBanner(stream);
  std::string text = ReadBack(stream);
  std::fclose(stream);
  return text;
}

struct Shown {
  std::string stream;
  std::string error;
};

class UsageTest : public KeyPlatformTest {
 protected:
  Shown Show(const std::function<void(FILE*)>& screen) {
    FILE* stream = std::tmpfile();
    testing::internal::CaptureStderr();
    screen(stream);
    Shown shown{ReadBack(stream), testing::internal::GetCapturedStderr()};
    std::fclose(stream);
    return shown;
  }
};

// The normal and the direct HSC screens behave alike; only their texts differ.
struct PausingScreen {
  const char* name;
  void (*show)(bool outputRedirected, FILE* stream);
  const std::string& options;
  const std::string& examples;
};

const PausingScreen kPausingScreens[] = {
    {"normal", ShowUsage, kUsageOptions, kUsageExamples},
    {"direct HSC", ShowHscUsage, kHscOptions, kHscExamples},
};

TEST_F(UsageTest, RedirectedScreensRunThroughWithTheBannerInTheFile) {
  for (const PausingScreen& screen : kPausingScreens) {
    SCOPED_TRACE(screen.name);
    // Redirected means no pause, so no key is read and nothing is cleared, as the counters after
    // the loop confirm.
    const Shown shown = Show([&](FILE* stream) { screen.show(true, stream); });
    EXPECT_EQ(shown.stream, kStar + Banner() + screen.options + screen.examples + kStar);
    EXPECT_EQ(shown.error, Banner());
  }
  EXPECT_EQ(platform_.keysRead, 0);
  EXPECT_EQ(platform_.clears, 0);
}

TEST_F(UsageTest, TerminalScreensPauseThenClearForTheExamples) {
  for (const PausingScreen& screen : kPausingScreens) {
    SCOPED_TRACE(screen.name);
    // One ordinary key per screen lets the pause go on, so two screens end with two keys read and
    // two clears.
    platform_.Type("x");
    const Shown shown = Show([&](FILE* stream) { screen.show(false, stream); });
    EXPECT_EQ(shown.stream, kStar + screen.options + kPause + kStar + screen.examples + kStar);
    // The second banner copy appears only past the pause; an Escape there leaves a single copy.
    EXPECT_EQ(shown.error, Banner() + Banner());
  }
  EXPECT_EQ(platform_.keysRead, 2);
  EXPECT_EQ(platform_.clears, 2);
}

TEST_F(UsageTest, EscapeAtThePauseEndsTheScreen) {
  for (const PausingScreen& screen : kPausingScreens) {
    SCOPED_TRACE(screen.name);
    platform_.Press(kKeyEscape);
    const Shown shown = Show([&](FILE* stream) { screen.show(false, stream); });
    EXPECT_EQ(shown.stream, kStar + screen.options + kPause);
    EXPECT_EQ(shown.error, Banner());
  }
  EXPECT_EQ(platform_.clears, 0);
}

TEST_F(UsageTest, MiniScreenAlwaysPauses) {
  platform_.Press(kKeyEnter);
  // ShowMiniUsage takes no redirection flag, pauses every time and starts with a blank line.
  Shown shown = Show(ShowMiniUsage);
  EXPECT_EQ(shown.stream, "\n" + kStar + kMiniOptions + kPause + kStar + kMiniExamples + kStar);
  EXPECT_EQ(shown.error, Banner() + Banner());
  EXPECT_EQ(platform_.clears, 1);

  platform_.Press(kKeyEscape);
  shown = Show(ShowMiniUsage);
  EXPECT_EQ(shown.stream, "\n" + kStar + kMiniOptions + kPause);
  EXPECT_EQ(shown.error, Banner());
  // Still 1, because the counter carries over from the first run and Escape adds no clear.
  EXPECT_EQ(platform_.clears, 1);
}

}  // namespace
