/*
 * Reads one small sysfs attribute with a single read into a fixed buffer, repeating only a read a
 * signal interrupted, and strips trailing line feeds and NULs; a failed open or read, or an empty
 * file, gives "".
 */
#include "platform/linux/sysfs.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>

namespace {

// Longer than any attribute read here (an adapter's name, an interface's parameters).
constexpr size_t kMaxAttributeBytes = 256;

}  // namespace

std::string ReadAttribute(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::array<char, kMaxAttributeBytes> text{};
  ssize_t got = 0;
  do {
    got = read(fd, text.data(), text.size());
  } while (got < 0 && errno == EINTR);
  close(fd);
  if (got <= 0) return "";
  std::string value(text.data(), static_cast<size_t>(got));
  while (!value.empty() && (value.back() == '\n' || value.back() == '\0')) value.pop_back();
  return value;
}
