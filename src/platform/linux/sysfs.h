// Small text attributes the kernel publishes under /sys.
#pragma once

#include <string>

// The attribute's text without its line feed (or trailing NULs), "" when the
// file cannot be read.
std::string ReadAttribute(const std::string& path);
