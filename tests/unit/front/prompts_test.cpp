/*
 * Drives the front end's prompts with keys scripted into the installed KeyPlatform, then checks
 * what they print, what they set in CArgs and which codes they leave in the shared error list.
 * Questions and the echoed answer go to standard error, while the characters of a typed file name
 * echo on standard output. The error list is a single instance, so each case clears or drains it
 * before checking. The last cases cover file names that must exist, a named pipe entered in a
 * child process under a time limit, and the exact set of refused file name characters.
 */
#include "front/prompts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "bounded_child.h"
#include "core/errors.h"
#include "key_platform.h"

namespace {

struct Console {
  std::string out;
  std::string err;
};

class PromptsTest : public KeyPlatformTest {
 protected:
  // Captures both streams around one prompt call; stdout is flushed first so buffered echo reaches
  // the capture before it ends.
  Console Run(const std::function<void()>& prompt) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    prompt();
    std::fflush(stdout);
    Console console;
    console.err = testing::internal::GetCapturedStderr();
    console.out = testing::internal::GetCapturedStdout();
    return console;
  }
  // Pushes raw key codes, so special keys such as kKeyEnter can be scripted, where Type only takes
  // characters.
  void Keys(const std::vector<int>& keys) {
    for (int key : keys) platform_.Press(key);
  }
};

TEST_F(PromptsTest, ChoiceIgnoresOtherKeysAndEchoesTheAnswer) {
  // 'q', Enter, the sequence key, byte 0xD9 and 'Z' are not in "YN" and are skipped. 'y' matches
  // and comes back as 'Y' but echoes as typed, and a keysRead of 6 shows no key is read past the
  // answer.
  Keys({'q', kKeyEnter, kKeySequence, 0xD9, 'Z', 'y'});
  int answer = 0;
  const Console console = Run([&] { answer = AskChoice("Go? [Y,N,ESC]", "YN"); });
  EXPECT_EQ(answer, 'Y');
  EXPECT_EQ(console.err, "Go? [Y,N,ESC] y\n");
  EXPECT_EQ(console.out, "");
  EXPECT_EQ(platform_.keysRead, 6);
}

TEST_F(PromptsTest, EscapeEndsAChoiceWithoutEcho) {
  platform_.Press(kKeyEscape);
  int answer = 0;
  const Console console = Run([&] { answer = AskChoice("Go? [Y,N,ESC]", "YN"); });
  EXPECT_EQ(answer, kKeyEscape);
  EXPECT_EQ(console.err, "Go? [Y,N,ESC]\n");
}

TEST_F(PromptsTest, AskAction) {
  struct Case {
    bool moxi;
    std::string keys;  // empty: the input runs out, which reads as ESC
    bool upload;
    bool verify;
    int error;
    std::string err;
  };
  const std::string actionQuestion = "Do you want to upload or verify? [U,V,ESC]";
  const std::string moxiQuestion = "Do you want to upload? [Y,N,ESC]";
  // In the first case 'y' is no answer to the upload-or-verify question and is skipped before 'U'.
  const Case cases[] = {
      {false, "yU", true, false, 0, actionQuestion + " U\n"},
      {false, "nv", false, true, 0, actionQuestion + " v\n"},
      {false, "", false, false, 18, actionQuestion + "\n"},
      {true, "uy", true, false, 0, moxiQuestion + " y\n"},
      {true, "N", false, false, 18, moxiQuestion + " N\n"},
      {true, "", true, false, 18, moxiQuestion + "\n"},
  };
  // HasError is compared with the expected code, 0 when none. Code 18 comes from ESC and from a
  // "no" to the upload question, and a moxi ESC leaves upload as it started.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    CErrorList::Instance().Clear();
    CArgs args;
    args.moxiMode = c.moxi;
    args.upload = c.moxi;  // a "no" to the poller question takes the upload back
    platform_.Type(c.keys);
    const Console console = Run([&] { AskAction(args); });
    EXPECT_EQ(console.err, c.err);
    EXPECT_EQ(args.upload, c.upload);
    EXPECT_EQ(args.verify, c.verify);
    EXPECT_EQ(CErrorList::Instance().HasError(), c.error);
  }
}

TEST_F(PromptsTest, AskTarget) {
  struct Case {
    bool upload;
    std::string keys;
    bool primary;
    bool secondary;
    int error;
    std::string err;
  };
  // The question says upload or verify after args.upload, and 'x' is skipped; running out of input
  // reads as ESC, choosing neither controller and recording 18.
  const Case cases[] = {
      {true, "xp", true, false, 0,
       "Do you want to upload the primary or secondary controller? [P,S,ESC] p\n"},
      {false, "S", false, true, 0,
       "Do you want to verify the primary or secondary controller? [P,S,ESC] S\n"},
      {false, "", false, false, 18, "Do you want to verify the primary or secondary controller? [P,S,ESC]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    CErrorList::Instance().Clear();
    CArgs args;
    args.upload = c.upload;
    args.verify = !c.upload;
    platform_.Type(c.keys);
    const Console console = Run([&] { AskTarget(args); });
    EXPECT_EQ(console.err, c.err);
    EXPECT_EQ(args.primary, c.primary);
    EXPECT_EQ(args.secondary, c.secondary);
    EXPECT_EQ(CErrorList::Instance().HasError(), c.error);
  }
}

TEST_F(PromptsTest, AskAreas) {
  struct Asked {
    const char* area;
    char key;  // 0: ESC
  };
  struct Case {
    const char* name;
    std::string present;  // letters B, O, P, E of the blocks in the image
    bool upload;
    bool dirHsc;
    bool lcpTarget;
    bool hscBootLocked;
    std::vector<Asked> asked;  // questions in order, with the answers given
    std::string selected;      // letters of the areas selected afterwards
    int error;
  };
  // Together the cases show: yes to the Boot Block takes Op Code and PIA too, and yes to Op Code
  // takes the PIA. An EFS in the image is asked last and its answer overrides the rest. The Boot
  // Block question is skipped for a direct HSC upload, a control panel target or a locked HSC boot
  // block, and ESC clears everything with code 19.
  const Case cases[] = {
      {"yes to the Boot Block takes all three",
       "BOP",
       true,
       false,
       false,
       false,
       {{"Boot Block", 'y'}},
       "BOP",
       0},
      {"no, no, yes",
       "BOP",
       true,
       false,
       false,
       false,
       {{"Boot Block", 'n'}, {"Op Code", 'N'}, {"PIA", 'Y'}},
       "P",
       0},
      {"yes to the Op Code takes the PIA",
       "BOP",
       false,
       false,
       false,
       false,
       {{"Boot Block", 'n'}, {"Op Code", 'y'}},
       "OP",
       0},
      {"EFS yes leaves the EFS alone",
       "BOPE",
       true,
       false,
       false,
       false,
       {{"Boot Block", 'y'}, {"EFS", 'y'}},
       "E",
       0},
      {"EFS no clears everything",
       "BOPE",
       true,
       false,
       false,
       false,
       {{"Boot Block", 'y'}, {"EFS", 'n'}},
       "",
       0},
      {"direct HSC upload skips the Boot Block",
       "BOP",
       true,
       true,
       false,
       false,
       {{"Op Code", 'y'}},
       "OP",
       0},
      {"direct HSC verify asks for it", "BOP", false, true, false, false, {{"Boot Block", 'y'}}, "BOP", 0},
      {"control panel", "BO", true, false, true, false, {{"Op Code", 'y'}}, "OP", 0},
      {"locked HSC boot block", "BO", false, false, false, true, {{"Op Code", 'n'}}, "", 0},
      {"ESC ends at once", "BOP", true, false, false, false, {{"Boot Block", 'n'}, {"Op Code", 0}}, "", 19},
      {"nothing to ask", "", true, false, false, false, {}, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CErrorList::Instance().Clear();
    CArgs args;
    args.upload = c.upload;
    args.verify = !c.upload;
    args.dirHsc = c.dirHsc;
    std::string expectedErr;
    // Builds the expected standard error from the questions in order and presses the matching
    // answers, so a question asked out of order or not at all shows as a mismatch.
    for (const Asked& asked : c.asked) {
      expectedErr += std::string("Do you want to ") + (c.upload ? "upload" : "verify") + " the " +
                     asked.area + "? [Y,N,ESC]";
      if (asked.key != 0) expectedErr += std::string(" ") + asked.key;
      expectedErr += "\n";
      platform_.Press(asked.key != 0 ? asked.key : kKeyEscape);
    }
    const auto has = [&c](char block) { return c.present.find(block) != std::string::npos; };
    const Console console =
        Run([&] { AskAreas(args, has('B'), has('O'), has('P'), has('E'), c.lcpTarget, c.hscBootLocked); });
    EXPECT_EQ(console.err, expectedErr);
    std::string selected;
    if (args.boot) selected += 'B';
    if (args.op) selected += 'O';
    if (args.pia) selected += 'P';
    if (args.efs) selected += 'E';
    EXPECT_EQ(selected, c.selected);
    EXPECT_EQ(CErrorList::Instance().HasError(), c.error);
    // Every scripted key was used, so no expected question was skipped; an extra one would have
    // met the end of input, which reads as ESC.
    EXPECT_TRUE(platform_.keys.empty());
  }
}

TEST_F(PromptsTest, FileNameEditing) {
  struct Case {
    const char* name;
    std::vector<int> keys;
    std::string slot;
    std::string echo;
  };
  // Entry starts from an empty name, replacing "earlier". Backspace on nothing echoes nothing,
  // otherwise "\b \b". A refused key echoes the bell and is dropped, and control and high bytes
  // such as 0x01 and 0xE9 are kept. With the name not required to exist, ESC keeps the typed text.
  const Case cases[] = {
      {"ESC keeps what was typed", {'a', 'b', 'c', kKeyEscape}, "abc", "abc"},
      {"backspace", {kKeyBackspace, 'a', 'b', kKeyBackspace, 'c', kKeyEnter}, "ac", "ab\b \bc"},
      {"refused characters ring the bell",
       {'a', ' ', 'b', '?', kKeySequence, 'c', kKeyEnter},
       "abc",
       "a\ab\a\ac"},
      {"paths and odd characters",
       {'/', 't', '\\', ':', '.', '+', '<', 0xE9, 1, kKeyEnter},
       "/t\\:.+<\xE9\x01",
       "/t\\:.+<\xE9\x01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CErrorList::Instance().Clear();
    Keys(c.keys);
    std::string slot = "earlier";
    const Console console = Run([&] { EnterFileName(slot, false, "Enter a filename to use: "); });
    EXPECT_EQ(slot, c.slot);
    EXPECT_EQ(console.out, c.echo);
    // The prompt goes to stderr and gets its newline once entry ends, while the echo stays on
    // stdout.
    EXPECT_EQ(console.err, "Enter a filename to use: \n");
    EXPECT_EQ(CErrorList::Instance().HasError(), 0);
  }
}

TEST_F(PromptsTest, EmptyOrCutOffFileNameIsAnAbort) {
  // The last two end with the input: what was typed is no finished name.
  for (const std::vector<int>& keys :
       {std::vector<int>{kKeyEnter}, std::vector<int>{'a', kKeyBackspace}, std::vector<int>{kKeyEscape},
        std::vector<int>{}, std::vector<int>{'x', 'y'}}) {
    // With the name required to exist, each of these clears the slot and leaves only code 20.
    SCOPED_TRACE(testing::PrintToString(keys));
    CErrorList::Instance().Clear();
    Keys(keys);
    std::string slot = "earlier";
    Run([&] { EnterFileName(slot, true, "Enter boot block hex file name: "); });
    EXPECT_EQ(slot, "");
    EXPECT_EQ(DrainErrors(), (std::vector<int>{20}));
  }
}

TEST_F(PromptsTest, FileNameStopsAt256Characters) {
  // Of 300 typed keys only 256 are read, and the other 44 stay queued.
  platform_.Type(std::string(300, 'a'));
  std::string slot;
  const Console console = Run([&] { EnterFileName(slot, false, "> "); });
  EXPECT_EQ(slot, std::string(256, 'a'));
  EXPECT_EQ(console.out, std::string(256, 'a'));
  EXPECT_EQ(platform_.keysRead, 256);
}

TEST_F(PromptsTest, FileThatMustExist) {
  char path[] = "/tmp/tvx_prompt_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);

  platform_.Type(std::string(path) + "\r");
  std::string slot;
  Run([&] { EnterFileName(slot, true, "> "); });
  EXPECT_EQ(slot, path);
  EXPECT_EQ(CErrorList::Instance().HasError(), 0);

  unlink(path);
  platform_.Type(std::string(path) + "\r");
  Run([&] { EnterFileName(slot, true, "> "); });
  EXPECT_EQ(slot, "");
  // Once the file is unlinked, a name that must exist is refused with code 2 and the slot is
  // cleared.
  EXPECT_EQ(DrainErrors(), (std::vector<int>{2}));

  // The error log's name need not exist yet.
  platform_.Type(std::string(path) + "\r");
  Run([&] { EnterFileName(slot, false, "> "); });
  EXPECT_EQ(slot, path);
  EXPECT_EQ(CErrorList::Instance().HasError(), 0);
}

TEST_F(PromptsTest, TypedPipeIsRefusedWithoutWaiting) {
  char dir[] = "/tmp/tvx_prompt_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string pipe = std::string(dir) + "/pipe";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  // The child's status is the recorded code when the slot ends empty and 100 when the pipe is
  // taken as a name, so 2 means it was refused with the same code as a missing file.
  platform_.Type(pipe + "\r");
  // In a child: an entry that waits on the pipe is killed and fails the test.
  const int status = ExitStatusWithin(
      [&] {
        std::string slot;
        Run([&] { EnterFileName(slot, true, "> "); });
        return slot.empty() ? CErrorList::Instance().HasError() : 100;
      },
      std::chrono::seconds(10));
  EXPECT_EQ(status, 2);
  unlink(pipe.c_str());
  rmdir(dir);
}

TEST(IsFileNameChar, RefusesExactlyTheReservedCharacters) {
  // Ten characters, space included, are refused, and every other byte from 0 to 255 is accepted;
  // kKeySequence and -1 are refused too.
  const std::string refused = " \"*,;=?[]|";
  for (int key = 0; key <= 255; ++key) {
    SCOPED_TRACE(key);
    EXPECT_EQ(IsFileNameChar(key), refused.find(static_cast<char>(key)) == std::string::npos);
  }
  EXPECT_FALSE(IsFileNameChar(kKeySequence));
  EXPECT_FALSE(IsFileNameChar(-1));
}

}  // namespace
