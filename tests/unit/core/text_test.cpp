/*
 * Checks the case-insensitive compares: only ASCII letters fold. So '[' and '{', and the bytes
 * 0xC4 and 0xE4, stay unequal, though each pair differs only in bit 0x20.
 */
#include "core/text.h"

#include <gtest/gtest.h>

namespace {

TEST(EqualsIgnoringCase, OnlyAsciiLettersFold) {
  EXPECT_TRUE(EqualsIgnoringCase("-DirHSC", "-dirhsc"));
  EXPECT_FALSE(EqualsIgnoringCase("-dirhsc", "-dirhs"));
  EXPECT_FALSE(EqualsIgnoringCase("[", "{"));
  EXPECT_FALSE(EqualsIgnoringCase("\xC4", "\xE4"));
}

TEST(StartsWithIgnoringCase, PrefixOnly) {
  EXPECT_TRUE(StartsWithIgnoringCase("RegionMapBegin here", "regionmapbegin"));
  EXPECT_FALSE(StartsWithIgnoringCase("Region", "regionmap"));
}

}  // namespace
