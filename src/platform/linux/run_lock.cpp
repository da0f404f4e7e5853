#include "platform/linux/run_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr mode_t kLockFileMode = 0644;
constexpr size_t kIdTextMax = 24;
// The holder writes its id just after it took the lock; a run turned away in
// that moment looks again for up to this long.
constexpr int kHolderLooks = 20;
constexpr long kHolderLookPauseNs = 5'000'000;

// The process id the file names, or 0 when it names none that is alive (a
// run that died leaves its id behind).
long NamedProcess(int fd) {
  char text[kIdTextMax] = {};
  ssize_t got = 0;
  do {
    got = pread(fd, text, sizeof text - 1, 0);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return 0;
  char* end = nullptr;
  errno = 0;
  const long pid = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || pid <= 0 || (*end != '\n' && *end != '\0')) return 0;
  const bool alive = kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
  return alive ? pid : 0;
}

long Holder(int fd) {
  for (int look = 1;; ++look) {
    const long pid = NamedProcess(fd);
    if (pid != 0 || look == kHolderLooks) return pid;
    const timespec pause{0, kHolderLookPauseNs};
    nanosleep(&pause, nullptr);
  }
}

// The id only names the holder to others; the lock holds without it, so a
// file that does not take it changes nothing.
void WriteOwnId(int fd) {
  char text[kIdTextMax];
  const int length = std::snprintf(text, sizeof text, "%ld\n", static_cast<long>(getpid()));
  if (ftruncate(fd, 0) == 0) static_cast<void>(pwrite(fd, text, static_cast<size_t>(length), 0) == length);
}

}  // namespace

CRunLock::~CRunLock() {
  if (fd_ < 0) return;
  if (writable_) static_cast<void>(ftruncate(fd_, 0) == 0);
  close(fd_);
}

RunLockState CRunLock::Take(const std::string& path) {
  RunLockState state;
  state.path = path;
  if (fd_ >= 0) return state;
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kLockFileMode);
  const bool writable = fd >= 0;
  // A lock file another user made may not open for writing; flock does not need it to.
  if (fd < 0 && errno == EACCES) fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    state.result = RunLockResult::kFailed;
    state.reason = std::strerror(errno);
    return state;
  }
  int rc = 0;
  do {
    rc = flock(fd, LOCK_EX | LOCK_NB);
  } while (rc < 0 && errno == EINTR);
  if (rc != 0) {
    const int why = errno;
    if (why == EWOULDBLOCK) {
      state.result = RunLockResult::kHeld;
      state.holder = Holder(fd);
    } else {
      state.result = RunLockResult::kFailed;
      state.reason = std::strerror(why);
    }
    close(fd);
    return state;
  }
  fd_ = fd;
  writable_ = writable;
  if (writable_) WriteOwnId(fd_);
  return state;
}
