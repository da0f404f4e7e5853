// The lock that keeps two runs off the same controllers, on a folder of the
// test's own: who holds it is the kernel's word, the id in the file only names
// a holder that is alive.
#include "platform/linux/run_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

class RunLockTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tvx_run_lock_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    path = (dir / "tolvanex.lock").string();
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string Contents() const {
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
  }

  // A process that holds the lock the way `take` takes it and then waits,
  // until it is killed; its id once it holds the lock.
  template <typename Take>
  pid_t Holder(Take take) {
    int ready[2];
    EXPECT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      close(ready[0]);
      take();
      if (write(ready[1], "x", 1) != 1) _exit(1);
      pause();
      _exit(0);
    }
    close(ready[1]);
    char byte = 0;
    EXPECT_EQ(read(ready[0], &byte, 1), 1) << "the holder did not take the lock";
    close(ready[0]);
    return pid;
  }

  static void Kill(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }

  fs::path dir;
  std::string path;
};

TEST_F(RunLockTest, TheHolderIsNamedAndTheLockIsFreeOnceItEnds) {
  RunLockState taken;
  {
    CRunLock first;
    taken = first.Take(path);
    EXPECT_EQ(taken.result, RunLockResult::kTaken);
    EXPECT_EQ(taken.path, path);
    EXPECT_TRUE(first.Held());
    EXPECT_EQ(Contents(), std::to_string(getpid()) + "\n");
    EXPECT_EQ(first.Take(path).result, RunLockResult::kTaken) << "taking it again keeps it";

    // Another taker (another open file, as another run has) is turned away,
    // with the holder's id.
    CRunLock second;
    const RunLockState refused = second.Take(path);
    EXPECT_EQ(refused.result, RunLockResult::kHeld);
    EXPECT_EQ(refused.holder, getpid());
    EXPECT_EQ(refused.path, path);
    EXPECT_FALSE(second.Held());
  }
  EXPECT_EQ(Contents(), "") << "a finished run is no longer named";
  CRunLock after;
  EXPECT_EQ(after.Take(path).result, RunLockResult::kTaken);
}

TEST_F(RunLockTest, AnotherProcessHoldsItUntilItDies) {
  const pid_t holder = Holder([&] {
    static CRunLock lock;  // kept until the process is killed
    if (lock.Take(path).result != RunLockResult::kTaken) _exit(1);
  });
  CRunLock waiting;
  const RunLockState refused = waiting.Take(path);
  EXPECT_EQ(refused.result, RunLockResult::kHeld);
  EXPECT_EQ(refused.holder, holder);

  // Killed with the lock held: the kernel drops it, and the id it left in
  // the file holds nothing back.
  Kill(holder);
  EXPECT_EQ(Contents(), std::to_string(holder) + "\n");
  EXPECT_EQ(waiting.Take(path).result, RunLockResult::kTaken);
  EXPECT_EQ(Contents(), std::to_string(getpid()) + "\n");
}

TEST_F(RunLockTest, AnIdLeftByADeadRunNeverNamesTheHolder) {
  // A run that died left its id; the lock is now held by one that wrote none.
  const pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  std::ofstream(path) << dead << "\n";
  const pid_t holder = Holder([&] {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) _exit(1);
  });
  CRunLock waiting;
  const auto started = std::chrono::steady_clock::now();
  const RunLockState refused = waiting.Take(path);
  EXPECT_EQ(refused.result, RunLockResult::kHeld);
  EXPECT_EQ(refused.holder, 0) << "held, by a process the file does not name";
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  Kill(holder);
}

TEST_F(RunLockTest, ALockFileThatCannotBeMadeIsAFailureWithItsReason) {
  CRunLock lock;
  const std::string missing = (dir / "no-such-folder" / "tolvanex.lock").string();
  const RunLockState failed = lock.Take(missing);
  EXPECT_EQ(failed.result, RunLockResult::kFailed);
  EXPECT_EQ(failed.path, missing);
  EXPECT_EQ(failed.reason, "No such file or directory");
  EXPECT_FALSE(lock.Held());
}

}  // namespace
