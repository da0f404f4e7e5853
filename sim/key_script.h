// The console keys of a scripted run, written as text: every character is one
// key, with the escapes \e (ESC), \r, \n, \b, \\, \{ and the named multi-byte
// sequences {up}, {down}, {right}, {left}.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sim {

// Each entry of `keys` is the bytes of one key press. False with a message in
// `error` for an unknown escape or name.
bool ParseKeyText(std::string_view text, std::vector<std::string>& keys, std::string& error);

}  // namespace sim
