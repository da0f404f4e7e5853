/*
 * Exercises the process-wide CErrorList and the message table. The list works as a stack of at
 * most 255 entries. HasError shows the newest code, and GetNext removes and returns the newest
 * entry. ErrorMessage maps a code to fixed text. No test clears the list first, because the test
 * entry point resets process state before every test.
 */
#include "core/errors.h"

#include <gtest/gtest.h>

#include <string>

// Adding code 0 stores nothing. HasError stays 0, and GetNext later yields only 3 and then 30.
TEST(ErrorList, MostRecentFirstAndConsumed) {
  CErrorList& list = CErrorList::Instance();
  list.Add(0, 1, "args");
  EXPECT_EQ(list.HasError(), 0);
  list.Add(30, 10, "hexfile");
  list.Add(3, 20, "tolvanex");
  EXPECT_EQ(list.HasError(), 3);

  CErrorEntry entry;
  EXPECT_EQ(list.GetNext(entry), 3);
  EXPECT_EQ(entry.line, 20);
  EXPECT_EQ(entry.module, "tolvanex");
  EXPECT_EQ(list.GetNext(entry), 30);
  EXPECT_EQ(entry.module, "hexfile");

  // On an empty list GetNext returns 0 and leaves the entry as it was, so a drain loop keeps the
  // last entry it read.
  CErrorEntry untouched{7, 8, "keep"};
  EXPECT_EQ(list.GetNext(untouched), 0);
  EXPECT_EQ(untouched.code, 7);
  EXPECT_EQ(untouched.module, "keep");
}

// With 255 entries held, the next Add is dropped instead of pushing out an older entry, so the top
// stays code 1. Once GetNext frees a slot, Add stores again.
TEST(ErrorList, HoldsAtMost255AndRecoversAfterRemoval) {
  CErrorList& list = CErrorList::Instance();
  for (int i = 0; i < 255; ++i) list.Add(1, i, "m");
  list.Add(2, 999, "dropped");
  EXPECT_EQ(list.HasError(), 1);
  CErrorEntry entry;
  list.GetNext(entry);
  list.Add(2, 1000, "taken");
  EXPECT_EQ(list.HasError(), 2);
  list.Clear();
  EXPECT_EQ(list.HasError(), 0);
  list.Add(5, 1, "m");
  EXPECT_EQ(list.HasError(), 5);
}

// The log lists every held entry: exactly 255, down to the first one recorded.
TEST(ErrorList, HoldsExactly255FromTheFirst) {
  CErrorList& list = CErrorList::Instance();
  for (int line = 1; line <= 256; ++line) list.Add(3, line, "m");
  CErrorEntry entry;
  int held = 0;
  while (list.GetNext(entry) != 0) ++held;
  EXPECT_EQ(held, 255);
  EXPECT_EQ(entry.line, 1);
}

// A flow that forgets only what it recorded itself: the earlier entries stay,
// in order, and truncating to a depth above the current one changes nothing.
TEST(ErrorList, TruncateToDepthKeepsEarlierEntries) {
  CErrorList& list = CErrorList::Instance();
  list.Add(5, 1, "update");
  // Depth counts the entries held. Saving it before a step lets TruncateTo later drop only what
  // that step added.
  const int depth = list.Depth();
  EXPECT_EQ(depth, 1);
  list.Add(9, 2, "fwxfer");
  list.Add(42, 3, "fwxfer");
  EXPECT_EQ(list.Depth(), 3);
  // A depth of 6 with 3 entries held removes nothing.
  list.TruncateTo(depth + 5);
  EXPECT_EQ(list.HasError(), 42);
  list.TruncateTo(depth);
  EXPECT_EQ(list.Depth(), 1);
  EXPECT_EQ(list.HasError(), 5);
  list.Add(8, 4, "fwxfer");
  CErrorEntry entry;
  EXPECT_EQ(list.GetNext(entry), 8);
  EXPECT_EQ(list.GetNext(entry), 5);
  EXPECT_EQ(entry.line, 1);
  EXPECT_EQ(list.GetNext(entry), 0);
  list.TruncateTo(0);
  EXPECT_EQ(list.Depth(), 0);
}

// Only the first 16 characters of a module name are kept.
TEST(ErrorList, ModuleNameCutTo16Characters) {
  CErrorList::Instance().Add(4, 1, "abcdefghijklmnopqrstuvwxyz");
  CErrorEntry entry;
  CErrorList::Instance().GetNext(entry);
  EXPECT_EQ(entry.module, "abcdefghijklmnop");
}

TEST(ErrorList, RecordMacroNamesTheSourceModule) {
  // The macro records the bare source file name, errors_test, and the line of the call.
  RECORD_ERROR(17);
  CErrorEntry entry;
  CErrorList::Instance().GetNext(entry);
  EXPECT_EQ(entry.code, 17);
  EXPECT_EQ(entry.module, "errors_test");
  EXPECT_GT(entry.line, 0);
}

TEST(ErrorTable, MessagesKeepTheirExactText) {
  const struct {
    int code;
    const char* text;
  } cases[] = {
      {0, "Successful termination."},
      {28, "Unsupported start linear address record"},
      {34, "Read error."},
      {35, "Read error."},
      {43, "Set segment error."},
      {66, "SMBUS Command or sequence mismatch in request and response."},
      {77, "Unable to lock or unlock the front panel."},
      {78, "Unknown error."},
      {81, "Unknown error."},
      {-1, "Unknown error."},
  };
  // Codes from 78 up and negative codes give the fallback text, while 34 and 35 share one message.
  for (const auto& c : cases) EXPECT_STREQ(ErrorMessage(c.code), c.text) << c.code;
  for (int code = 0; code < kErrorCount; ++code) EXPECT_NE(std::string(ErrorMessage(code)), "") << code;
}

TEST(ErrorTable, NamedCodesNameTheirMessages) {
  const struct {
    ErrorCode code;
    const char* text;
  } cases[] = {
      {kErrInvalidParameters, "Invalid Parameters."},
      {kErrInvalidArgument, "Invalid Argument."},
      {kErrDuplicateLinearRecord, "Multiple extended linear address records for the same address."},
      {kErrBufferGet, "Data buffer get failure."},
      {kErrBmcNotDetected, "Could not detect BMC."},
      {kErrSmbusDetection, "SMBus Interface detection failure."},
      {kErrUnknownEfsBlock, "Unknown EFS Device Info Block."},
      {kErrFrontPanelLock, "Unable to lock or unlock the front panel."},
  };
  for (const auto& c : cases) EXPECT_STREQ(ErrorMessage(c.code), c.text) << c.code;
  // The last named code sits just below kErrorCount. A named code added after it fails this check
  // unless kErrorCount moves too.
  EXPECT_EQ(kErrFrontPanelLock + 1, kErrorCount);
}
