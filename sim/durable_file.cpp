#include "durable_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace sim {

namespace {

// Writes all of `text`, resuming after a write that was cut short.
bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    text.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

bool Fail(const std::string& what, const std::string& path, std::string& error) {
  error = "cannot " + what + " \"" + path + "\": " + std::strerror(errno);
  return false;
}

}  // namespace

bool ReplaceFileDurably(const std::string& path, std::string_view text, std::string& error) {
  const std::string temporary = path + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail("write", temporary, error);
  const bool written = WriteAll(fd, text) && ::fsync(fd) == 0;
  const int writeErrno = errno;
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) {
    if (!written) errno = writeErrno;  // the reason, not what closing said after it
    Fail("write", temporary, error);
    std::remove(temporary.c_str());
    return false;
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    Fail("replace", path, error);
    std::remove(temporary.c_str());
    return false;
  }
  // The rename itself is only durable once the folder that holds the name is.
  std::string folder = std::filesystem::path(path).parent_path().string();
  if (folder.empty()) folder = ".";
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return Fail("sync the folder of", path, error);
  const bool synced = ::fsync(dir) == 0;
  ::close(dir);
  return synced || Fail("sync the folder of", path, error);
}

}  // namespace sim
