/*
 * Drives CArgs::ParseOptions with built argument lists and checks the fields it sets, the code it
 * returns, and the files it creates or empties. The fixture works in a fresh temporary directory
 * so relative names such as a.hex resolve there. Parser state that outlives one CArgs is cleared
 * with ResetArgsState, and shared timing with ResetSharedTransportState, wherever one test parses
 * more than once. Codes seen: 17 for a malformed or unknown argument, 2 for a file that is
 * missing, cannot be created or is a pipe or socket, and 55 to 59 from CheckMiniFileNames.
 */
#include "front/args.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bounded_child.h"
#include "core/errors.h"
#include "key_platform.h"
#include "transport/shared_state.h"

namespace fs = std::filesystem;

namespace {

// Runs the parser in a scratch directory holding a.hex and b.hex.
class ArgsTest : public KeyPlatformTest {
 protected:
  void SetUp() override {
    KeyPlatformTest::SetUp();
    // mkdtemp replaces the X's in place, so the pattern must be a writable array.
    char pattern[] = "/tmp/tvx_args_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // The old directory is saved so TearDown can leave the scratch one before deleting it.
    home_ = fs::current_path();
    fs::current_path(dir_);
    Write("a.hex", "x");
    Write("b.hex", "y");
  }
  void TearDown() override {
    // The process leaves the directory before it is removed, so it never sits in a deleted working
    // directory.
    fs::current_path(home_);
    fs::remove_all(dir_);
    KeyPlatformTest::TearDown();
  }

  static void Write(const std::string& name, const std::string& text) { std::ofstream(name) << text; }
  static std::string Contents(const std::string& name) {
    std::ifstream in(name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  int Parse(const std::vector<std::string>& words) {
    // argv[0] is the program name, so the words start at index 1. The pointers stay valid because
    // `words` outlives the call.
    std::vector<const char*> argv = {"tolvanex"};
    for (const std::string& word : words) argv.push_back(word.c_str());
    return args_.ParseOptions(static_cast<int>(argv.size()), argv.data());
  }

  fs::path dir_;
  fs::path home_;
  CArgs args_;
};

TEST_F(ArgsTest, DefaultsLeaveEverythingOff) {
  const CArgs fresh;
  EXPECT_FALSE(fresh.help || fresh.upload || fresh.verify || fresh.boot || fresh.op || fresh.pia ||
               fresh.efs || fresh.primary || fresh.secondary || fresh.inventory || fresh.nonInteractive ||
               fresh.dirHsc || fresh.moxiMode || fresh.addressGiven || fresh.fileNamesValid);
  EXPECT_EQ(fresh.delay, 0);
  EXPECT_EQ(fresh.fileCount, 0);
  EXPECT_TRUE(fresh.hexFile.empty() && fresh.fwHexFile.empty() && fresh.errLogFile.empty() &&
              fresh.devInfoFile.empty());
  // An empty command line returns 0 and leaves the record equal to a fresh one.
  EXPECT_EQ(Parse({}), 0);
  EXPECT_EQ(args_, fresh);
}

TEST_F(ArgsTest, OutputRedirectedWhenStdoutIsNoTerminal) {
  // When stdout is no terminal, the record is marked redirected even with no arguments.
  platform_.stdoutIsTty = false;
  Parse({});
  EXPECT_TRUE(args_.outputRedirected);
}

// Every accepted form of every word option, and exactly the fields it sets.
TEST_F(ArgsTest, EachWordFormSetsItsFields) {
  struct Case {
    std::vector<std::string> forms;
    std::function<void(CArgs&)> expect;
  };
  // -boot also sets op and pia, and -op also sets pia. Forms ignore case and take '-' or '/',
  // except -moxi and -mo, which take only '-'.
  const std::vector<Case> cases = {
      {{"-help", "/help", "-h", "/h", "-?", "/?", "-HELP"}, [](CArgs& a) { a.help = true; }},
      {{"-inventory", "/inventory", "-i", "/i", "/Inventory"}, [](CArgs& a) { a.inventory = true; }},
      {{"-ni", "/ni"}, [](CArgs& a) { a.nonInteractive = true; }},
      {{"-upload", "/upload", "-u", "/u"}, [](CArgs& a) { a.upload = true; }},
      {{"-useKVH3", "/useKVH3", "-UseKvh3", "-usekvh3"}, [](CArgs& a) { a.useKvh3 = true; }},
      {{"-dirhsc", "/dirhsc"}, [](CArgs& a) { a.dirHsc = true; }},
      {{"-verify", "/verify", "-v", "/v"}, [](CArgs& a) { a.verify = true; }},
      {{"-boot", "/boot", "-b", "/b"}, [](CArgs& a) { a.boot = a.op = a.pia = true; }},
      {{"-op", "/op", "-o", "/o"}, [](CArgs& a) { a.op = a.pia = true; }},
      {{"-pia", "/pia"}, [](CArgs& a) { a.pia = true; }},
      {{"-efs", "/efs"}, [](CArgs& a) { a.efs = true; }},
      {{"-primary", "/primary", "-p", "/p"}, [](CArgs& a) { a.primary = true; }},
      {{"-secondary", "/secondary", "-s", "/s"}, [](CArgs& a) { a.secondary = true; }},
      {{"-nodownrev", "/nodownrev"}, [](CArgs& a) { a.noDownRev = true; }},
      {{"-postverify", "/postverify", "-pv", "/pv"}, [](CArgs& a) { a.postVerify = true; }},
      {{"-noverify", "/noverify"}, [](CArgs& a) { a.noVerify = true; }},
      {{"-nodegrade", "/nodegrade"}, [](CArgs& a) { a.noDegrade = true; }},
      {{"-write16", "/write16"}, [](CArgs& a) { a.write16 = true; }},
      {{"-noexit", "/noexit"}, [](CArgs& a) { a.noExit = true; }},
      {{"-nopc", "/nopc"}, [](CArgs& a) { a.noPc = true; }},
      {{"-bysegment", "/bysegment"}, [](CArgs& a) { a.bySegment = true; }},
      {{"-restartboot", "/restartboot"}, [](CArgs& a) { a.restartBoot = true; }},
      {{"-setdef", "/setdef"}, [](CArgs& a) { a.setDef = true; }},
      {{"-moxi", "-mo", "-MOXI"}, [](CArgs& a) { a.moxiMode = true; }},
  };
  for (const Case& c : cases) {
    for (const std::string& form : c.forms) {
      SCOPED_TRACE(form);
      // Earlier parses are forgotten before each form, so each form is compared alone against a
      // record with only its own fields set.
      ResetArgsState();
      args_ = CArgs{};
      CArgs expected;
      c.expect(expected);
      EXPECT_EQ(Parse({form}), 0);
      EXPECT_EQ(args_, expected);
    }
  }
}

TEST_F(ArgsTest, UnknownOptionWordsAreInvalid) {
  // Bare prefixes, a doubled dash, a longer word, -address without '=' and the slash forms of
  // -moxi each return 17.
  for (const char* word : {"/moxi", "/mo", "-bogus", "-", "/", "-helpme", "--help", "-address", "/bogus"}) {
    SCOPED_TRACE(word);
    CErrorList::Instance().Clear();
    EXPECT_EQ(Parse({word}), 17);
  }
}

TEST_F(ArgsTest, HelpDoesNotStopTheParser) {
  // Help is recorded and parsing goes on, so later options are still set.
  EXPECT_EQ(Parse({"-?", "-u", "-p"}), 0);
  EXPECT_TRUE(args_.help && args_.upload && args_.primary);
}

TEST_F(ArgsTest, AddressTakesExactlyTwoHexDigits) {
  struct Case {
    const char* arg;
    int error;
    uint8_t address;
  };
  // Only exactly two hex digits in either case are accepted, with no sign or space. A refused
  // value leaves the earlier 0x20 in place and addressGiven false.
  const Case cases[] = {
      {"-address=c2", 0, 0xC2},  {"/ADDRESS=0F", 0, 0x0F},   {"-address=00", 0, 0x00},
      {"-address=2", 17, 0x20},  {"-address=200", 17, 0x20}, {"-address=g0", 17, 0x20},
      {"-address=", 17, 0x20},   {"-address=-1", 17, 0x20},  {"-address=+1", 17, 0x20},
      {"-address= 1", 17, 0x20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    CErrorList::Instance().Clear();
    args_ = CArgs{};
    args_.address = 0x20;  // as detection left it
    EXPECT_EQ(Parse({c.arg}), c.error);
    EXPECT_EQ(args_.address, c.address);
    EXPECT_EQ(args_.addressGiven, c.error == 0);
  }
}

// At most four characters count, and a leading 0 reads the rest as octal.
TEST_F(ArgsTest, NumericOptionsFollowTheNumberRule) {
  struct Case {
    const char* arg;
    int error;
    int32_t delay;
    int16_t pollDelayUs;
    int16_t pollLimit;
  };
  // -delay=12345 reads 1234, 0100 reads octal 64, and 09 reads 0 with no error. -usdelay below
  // 1000 or -usretry below 5000 returns 17, yet the value is still stored: 999 stays 999, and
  // 01000 is cut to 0100, which is 64. 50000 is cut to 5000 and accepted.
  const Case cases[] = {
      {"-delay=7", 0, 7, 1000, 5000},       {"-delay=12345", 0, 1234, 1000, 5000},
      {"/DELAY=0100", 0, 64, 1000, 5000},   {"-delay=09", 0, 0, 1000, 5000},
      {"-delay=", 17, 0, 1000, 5000},       {"-delay=1a", 17, 0, 1000, 5000},
      {"-delay=-1", 17, 0, 1000, 5000},     {"-usdelay=1000", 0, 0, 1000, 5000},
      {"-usdelay=99999", 0, 0, 9999, 5000}, {"-usdelay=999", 17, 0, 999, 5000},
      {"-usdelay=01000", 17, 0, 64, 5000},  {"-usdelay=", 17, 0, 1000, 5000},
      {"/usretry=5000", 0, 0, 1000, 5000},  {"-usretry=50000", 0, 0, 1000, 5000},
      {"-usretry=9999", 0, 0, 1000, 9999},  {"-usretry=4999", 17, 0, 1000, 4999},
      {"-usretry=x", 17, 0, 1000, 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    // SmbusTiming is shared, so each case starts from its 1000 and 5000 defaults.
    ResetSharedTransportState();
    CErrorList::Instance().Clear();
    args_ = CArgs{};
    EXPECT_EQ(Parse({c.arg}), c.error);
    EXPECT_EQ(args_.delay, c.delay);
    EXPECT_EQ(SmbusTiming.pollDelayUs, c.pollDelayUs);
    EXPECT_EQ(SmbusTiming.pollLimit, c.pollLimit);
  }
}

TEST_F(ArgsTest, ErrLogIsCreatedOrEmptiedAtOnce) {
  Write("old.log", "previous run");
  // On the default interface, a file argument lets the parse empty the existing log itself.
  EXPECT_EQ(Parse({"-errlog=old.log", "a.hex"}), 0);
  EXPECT_EQ(args_.errLogFile, "old.log");
  EXPECT_EQ(Contents("old.log"), "");

  EXPECT_EQ(Parse({"/ERRLOG=new.log"}), 0);
  EXPECT_EQ(args_.errLogFile, "new.log");
  // A log name that does not exist yet is created.
  EXPECT_TRUE(fs::exists("new.log"));
}

// An image name typed at a question later may be the log's file: until then
// the log is not emptied, so that image is still there to be read.
TEST_F(ArgsTest, ErrLogIsKeptWhileAnImageNameMayStillBeTyped) {
  struct Case {
    std::vector<std::string> words;
    uint8_t interface;
    bool emptied;
  };
  // The log is emptied only once no image name can still be asked for. On KCS that needs a file or
  // -ni. On SMBus, where the mini BMC takes two files, it needs both files, or one file with
  // -useKVH3.
  const Case cases[] = {
      {{"-errlog=old.log"}, InterfaceKcs, false},
      {{"-ni", "-errlog=old.log"}, InterfaceKcs, true},
      {{"-errlog=old.log", "a.hex"}, InterfaceSmbus, false},  // the mini BMC firmware file
      {{"-errlog=old.log", "a.hex", "b.hex"}, InterfaceSmbus, true},
      {{"-useKVH3", "-errlog=old.log", "a.hex"}, InterfaceSmbus, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    args_ = CArgs{};
    ResetArgsState();
    activeInterface = c.interface;
    Write("old.log", "previous run");
    EXPECT_EQ(Parse(c.words), 0);
    EXPECT_EQ(args_.errLogFile, "old.log");
    EXPECT_EQ(Contents("old.log"), c.emptied ? "" : "previous run");
  }
  activeInterface = InterfaceKcs;
}

TEST_F(ArgsTest, ErrLogNamingAnImageFileIsRefusedAndTheImageKept) {
  // The clash is caught whichever comes first, and also when the image is the second file.
  // errLogFile stays empty and the image keeps its contents.
  for (const std::vector<std::string>& words :
       std::vector<std::vector<std::string>>{{"-errlog=image.hex", "image.hex"},
                                             {"image.hex", "-errlog=image.hex"},
                                             {"b.hex", "image.hex", "-errlog=image.hex"}}) {
    args_ = CArgs{};
    ResetArgsState();
    Write("image.hex", ":00000001FF\n");
    Write("b.hex", ":00000001FF\n");
    EXPECT_EQ(Parse(words), 17);
    EXPECT_EQ(args_.errLogFile, "");
    EXPECT_EQ(Contents("image.hex"), ":00000001FF\n");
    CErrorList::Instance().Clear();
  }
}

TEST_F(ArgsTest, DevInfoIsCreatedAndKeepsItsContents) {
  // -devinfo opens without truncating: an existing dump keeps its text, and a new name is created.
  Write("dump.txt", "kept");
  EXPECT_EQ(Parse({"-devinfo=dump.txt"}), 0);
  EXPECT_EQ(args_.devInfoFile, "dump.txt");
  EXPECT_EQ(Contents("dump.txt"), "kept");
  EXPECT_EQ(Parse({"/devinfo=fresh.txt"}), 0);
  EXPECT_EQ(args_.devInfoFile, "fresh.txt");
  EXPECT_TRUE(fs::exists("fresh.txt"));
}

// Opening a named pipe waits until its other end is opened too; a socket
// cannot be opened at all. Both are refused at once, as a missing file is.
TEST_F(ArgsTest, PipesAndSocketsAreRefusedWithoutWaiting) {
  // Both special files exist as paths, so only their type can make the parser refuse them.
  ASSERT_EQ(mkfifo("pipe", 0600), 0);
  const int server = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(server, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", "socket");
  ASSERT_EQ(bind(server, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  struct Case {
    std::vector<std::string> words;
    std::string CArgs::*field;
  };
  const Case cases[] = {
      {{"pipe"}, &CArgs::hexFile},
      {{"a.hex", "pipe"}, &CArgs::fwHexFile},
      {{"-errlog=pipe"}, &CArgs::errLogFile},
      {{"/devinfo=pipe"}, &CArgs::devInfoFile},
      {{"socket"}, &CArgs::hexFile},
      {{"-errlog=socket"}, &CArgs::errLogFile},
      {{"-devinfo=socket"}, &CArgs::devInfoFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    // The parse runs in a child: one that waits is killed and fails the case.
    const int status = ExitStatusWithin(
        [&] {
          const int error = Parse(c.words);
          // A kept name exits with 100 so it can never pass as the expected refusal.
          return (args_.*c.field).empty() ? error : 100;
        },
        std::chrono::seconds(10));
    // 2 is the same code a missing file gets. A parse that blocks is killed before it can exit
    // with it.
    EXPECT_EQ(status, 2);
  }
  close(server);
}

TEST_F(ArgsTest, UnusableOutputFileNamesAreRefused) {
  struct Case {
    const char* arg;
    int error;
    std::string CArgs::*field;
  };
  const Case cases[] = {
      {"-errlog=", 17, &CArgs::errLogFile},
      {"-errlog=no/such/dir/log.txt", 2, &CArgs::errLogFile},
      {"-devinfo=", 17, &CArgs::devInfoFile},
      {"-devinfo=no/such/dir/dump.txt", 2, &CArgs::devInfoFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    CErrorList::Instance().Clear();
    args_ = CArgs{};
    // The field is preset so each case shows that a refused name clears an earlier one.
    args_.*c.field = "earlier.txt";
    EXPECT_EQ(Parse({c.arg}), c.error);
    EXPECT_EQ(args_.*c.field, "");
  }
}

TEST_F(ArgsTest, FileArguments) {
  struct Case {
    std::vector<std::string> words;
    int error;
    std::string hexFile;
    std::string fwHexFile;
    int32_t fileCount;
  };
  // A second file must follow the first directly, so one after an option returns 17. A third file
  // returns 17 and keeps the first two. A missing file returns 2 and is counted without its name.
  // An empty word counts as a nameless file, with no error.
  const Case cases[] = {
      {{"a.hex"}, 0, "a.hex", "", 1},
      {{"-u", "a.hex", "b.hex", "-ni"}, 0, "a.hex", "b.hex", 2},
      {{"a.hex", "-u", "b.hex"}, 17, "a.hex", "", 1},
      {{"a.hex", "b.hex", "a.hex"}, 17, "a.hex", "b.hex", 2},
      {{"missing.hex"}, 2, "", "", 1},
      {{"a.hex", "missing.hex"}, 2, "a.hex", "", 2},
      {{"", "b.hex"}, 0, "", "b.hex", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    ResetArgsState();
    CErrorList::Instance().Clear();
    args_ = CArgs{};
    EXPECT_EQ(Parse(c.words), c.error);
    EXPECT_EQ(args_.hexFile, c.hexFile);
    EXPECT_EQ(args_.fwHexFile, c.fwHexFile);
    EXPECT_EQ(args_.fileCount, c.fileCount);
  }
}

// An absolute path looks like an option; it is a file argument when the file is there.
TEST_F(ArgsTest, AbsolutePathOfAnExistingFileIsAFileArgument) {
  const std::string path = (dir_ / "a.hex").string();
  // An absolute path starts with '/', like an option, so it is a file only when the file exists. A
  // missing one is an unknown option, returns 17 and is not counted.
  EXPECT_EQ(Parse({"-u", path}), 0);
  EXPECT_EQ(args_.hexFile, path);
  EXPECT_TRUE(args_.upload);

  ResetArgsState();
  args_ = CArgs{};
  EXPECT_EQ(Parse({(dir_ / "missing.hex").string()}), 17);
  EXPECT_EQ(args_.fileCount, 0);
}

TEST_F(ArgsTest, FirstFilePositionOutlivesTheRecordUntilReset) {
  EXPECT_EQ(Parse({"-u", "a.hex"}), 0);
  CArgs second;
  const char* argv[] = {"tolvanex", "b.hex"};
  // The first file's position is remembered outside the CArgs object. A new record with its file
  // at another position is refused until ResetArgsState.
  EXPECT_EQ(second.ParseOptions(2, argv), 17);

  CErrorList::Instance().Clear();
  ResetArgsState();
  CArgs third;
  EXPECT_EQ(third.ParseOptions(2, argv), 0);
  EXPECT_EQ(third.hexFile, "b.hex");
}

// After a faulty argument only -errlog= still acts, so the failure can be logged.
TEST_F(ArgsTest, SecondPassHonoursOnlyErrLog) {
  // After -bogus only -errlog= still acts: -u and b.hex are ignored, the later log replaces the
  // first and is created, and the single 17 is the only error.
  EXPECT_EQ(Parse({"-errlog=first.log", "-bogus", "-u", "b.hex", "/errlog=second.log"}), 17);
  EXPECT_EQ(args_.errLogFile, "second.log");
  EXPECT_TRUE(fs::exists("second.log"));
  EXPECT_FALSE(args_.upload);
  EXPECT_EQ(args_.fileCount, 0);
  EXPECT_EQ(DrainErrors(), (std::vector<int>{17}));
}

TEST_F(ArgsTest, SecondPassRecordsItsOwnErrors) {
  // The second pass still checks each -errlog= name and records each failure, while the return
  // stays the code of the first fault.
  EXPECT_EQ(Parse({"missing.hex", "-errlog=", "-errlog=no/dir/x.log"}), 2);
  EXPECT_EQ(args_.errLogFile, "");
  EXPECT_EQ(DrainErrors(), (std::vector<int>{2, 17, 2}));
}

TEST_F(ArgsTest, FaultyLastArgumentNeedsNoSecondPass) {
  // The -errlog= before the fault was already handled, so the log is named without any further
  // pass.
  EXPECT_EQ(Parse({"-errlog=run.log", "-address=1"}), 17);
  EXPECT_EQ(args_.errLogFile, "run.log");
}

TEST(CheckMiniFileNames, Table) {
  struct Case {
    const char* boot;
    const char* firmware;
    int error;  // 0: the names fit
  };
  // A fit returns true and records nothing. Otherwise one code is recorded: 55 for a malformed
  // boot name, 56 for a malformed firmware name, 57 for differing product letters, 58 for an
  // unknown product letter, and 59 when the four characters from '_' differ, as "_23." against
  // "_231". Mixed case inside a part fails (mFwu, .Hex), while all-capital names fit and Sfwu
  // matches s431.
  const Case cases[] = {
      {"mfwu_231.hex", "m431_231.hex", 0},
      {"MFWU_231.HEX", "M431_231.HEX", 0},
      {"Sfwu_100.hex", "s431_100.hex", 0},
      {"cfwu_231x.hex", "c431_231y.hex", 0},  // four characters from '_' on are compared
      {"", "m431_231.hex", 55},
      {"mFwu_231.hex", "m431_231.hex", 55},
      {"mboot_231.hex", "m431_231.hex", 55},
      {"mfwu_231.bin", "m431_231.hex", 55},
      {"mfwu231.hex", "m431_231.hex", 55},
      {"mfwu_231.hex", "", 56},
      {"mfwu_231.hex", "m430_231.hex", 56},
      {"mfwu_231.hex", "m431_231.Hex", 56},
      {"mfwu_231.hex", "m431231.hex", 56},
      {"mfwu_231.hex", "s431_231.hex", 57},
      {"xfwu_231.hex", "x431_231.hex", 58},
      {"mfwu_231.hex", "m431_230.hex", 59},
      {"mfwu_23.hex", "m431_231.hex", 59},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.boot) + " " + c.firmware);
    CErrorList::Instance().Clear();
    EXPECT_EQ(CheckMiniFileNames(c.boot, c.firmware), c.error == 0);
    EXPECT_EQ(CErrorList::Instance().HasError(), c.error);
  }
}

}  // namespace
