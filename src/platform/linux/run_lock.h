// One run at a time: an exclusive flock(2) on a lock file, held until the
// object goes away. The kernel drops the lock when its process ends, however
// it ends, so a run that was killed never blocks the next one; whether the
// lock is held is only ever asked of the kernel. The holder writes its process
// id into the file, so that a run it turns away can name it.
#pragma once

#include <string>

#include "platform/platform.h"

class CRunLock {
 public:
  CRunLock() = default;
  // Empties the file (a finished run is no longer named) and releases the lock.
  ~CRunLock();
  CRunLock(const CRunLock&) = delete;
  CRunLock& operator=(const CRunLock&) = delete;

  // Takes the lock on the file at `path`, creating the file when it is
  // missing, without waiting: a lock another holds is kHeld at once, with the
  // holder's process id when the file names a process that is alive. Once
  // taken, later calls report it taken.
  RunLockState Take(const std::string& path);
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  bool writable_ = false;
};
