// A run that may not have the controllers ends before it touches any of them:
// no port, PCI function, memory or kernel device is reached, nothing is
// parsed or asked, and its status is neither success nor a numbered error.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "captured_run.h"
#include "front/tolvanex.h"
#include "idle_platform.h"

namespace {

// Counts every reach for the machine; the lock is what the test says.
class CountingPlatform : public IdlePlatform {
 public:
  explicit CountingPlatform(RunLockState lock) : lock_(std::move(lock)) {}

  int reaches = 0;
  int lockCalls = 0;
  int reachesBeforeLock = -1;

  RunLockState LockControllers() override {
    if (lockCalls++ == 0) reachesBeforeLock = reaches;
    return lock_;
  }
  uint8_t InPort(uint16_t) override { return Reach(0xFF); }
  void OutPort(uint16_t, uint8_t) override { Reach(0); }
  bool PciPresent() override { return Reach(false); }
  bool PciReadWord(uint8_t, uint16_t&) override { return Reach(false); }
  bool PciWriteByte(uint8_t, uint8_t) override { return Reach(false); }
  bool ReadPhysical(uint64_t, uint8_t*, size_t) override { return Reach(false); }
  int ReadKey() override { return Reach(kKeyEscape); }
  std::vector<IpmiDeviceInfo> IpmiDevices() override { return Reach(std::vector<IpmiDeviceInfo>{}); }
  bool OpenSmbusDevice(std::string&) override { return Reach(false); }

 private:
  template <typename T>
  T Reach(T value) {
    ++reaches;
    return value;
  }

  RunLockState lock_;
};

// The program's run on the platform, with its output captured.
int RunOn(CountingPlatform& platform, std::vector<std::string> words, CapturedRun& run) {
  InstallPlatform(&platform);
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  int status = -1;
  run = RunCaptured([&] { status = TolvanexMain(static_cast<int>(words.size()), argv.data()); });
  InstallPlatform(nullptr);
  return status;
}

TEST(RunRefusal, AnotherRunsHoldOrAMissingLockEndsTheRunUntouched) {
  struct Case {
    const char* name;
    RunLockState lock;
    const char* message;
  };
  const Case cases[] = {
      {"held",
       {RunLockResult::kHeld, "/run/lock/tolvanex.lock", 4242, ""},
       "tolvanex: another run of tolvanex (process 4242) is using the controllers (lock file "
       "/run/lock/tolvanex.lock); ending without touching them\n"},
      {"held by a run that cannot be told",
       {RunLockResult::kHeld, "/run/lock/tolvanex.lock", 0, ""},
       "tolvanex: another run of tolvanex (process id unknown) is using the controllers (lock file "
       "/run/lock/tolvanex.lock); ending without touching them\n"},
      {"no lock",
       {RunLockResult::kFailed, "/run/lock/tolvanex.lock", 0, "Read-only file system"},
       "tolvanex: cannot take the lock file /run/lock/tolvanex.lock (Read-only file system); ending without "
       "touching the controllers\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingPlatform platform(c.lock);
    CapturedRun run;
    // An update that would ask for nothing; -errlog= is not even read.
    const std::string log = testing::TempDir() + "tvx_refused_run.txt";
    std::filesystem::remove(log);
    const int status =
        RunOn(platform, {"tolvanex", "-ni", "-u", "-b", "-p", "fw.hex", "-errlog=" + log}, run);
    EXPECT_EQ(status, kRefusedStatus);
    EXPECT_EQ(run.err, c.message);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.errors.empty());
    EXPECT_FALSE(std::filesystem::exists(log));
    EXPECT_EQ(platform.lockCalls, 1);
    EXPECT_EQ(platform.reaches, 0);
  }
}

TEST(RunRefusal, TheLockComesBeforeEverythingElseOfARun) {
  CountingPlatform platform(RunLockState{});
  CapturedRun run;
  const int status = RunOn(platform, {"tolvanex", "-help"}, run);
  // Taken: the run goes on and probes the interfaces (and finds none here).
  EXPECT_EQ(status, 54) << run.err;
  EXPECT_EQ(platform.lockCalls, 1);
  EXPECT_EQ(platform.reachesBeforeLock, 0);
  EXPECT_GT(platform.reaches, 0);
}

}  // namespace
