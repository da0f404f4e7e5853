/*
 * Turns key text into one byte string per key press: a plain character is its own key, a backslash
 * and the character after it go through Escape, and a brace opens a name looked up in kNamedKeys.
 */
#include "key_script.h"

#include <array>

namespace sim {

namespace {

struct NamedKey {
  std::string_view name;
  std::string_view bytes;
};

constexpr std::array<NamedKey, 4> kNamedKeys{{
    {"up", "\x1B[A"},
    {"down", "\x1B[B"},
    {"right", "\x1B[C"},
    {"left", "\x1B[D"},
}};

bool Escape(char c, std::string& key) {
  switch (c) {
    case 'e':
      key = "\x1B";
      return true;
    case 'r':
      key = "\r";
      return true;
    case 'n':
      key = "\n";
      return true;
    case 'b':
      key = "\b";
      return true;
    case '\\':
    case '{':
      key = std::string(1, c);
      return true;
    default:
      return false;
  }
}

}  // namespace

bool ParseKeyText(std::string_view text, std::vector<std::string>& keys, std::string& error) {
  keys.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    std::string key;
    if (text[i] == '\\') {
      // A backslash as the last character has nothing to escape and fails the same way; positions
      // count from 1.
      if (i + 1 == text.size() || !Escape(text[i + 1], key)) {
        error = "unknown escape in key text at position " + std::to_string(i + 1);
        return false;
      }
      ++i;
    } else if (text[i] == '{') {
      const size_t close = text.find('}', i);
      // An unclosed brace gives an empty name, which no entry has, so it ends in the unknown-name
      // error.
      const std::string_view name = close == std::string_view::npos ? "" : text.substr(i + 1, close - i - 1);
      for (const NamedKey& named : kNamedKeys) {
        if (named.name == name) key = named.bytes;
      }
      if (key.empty()) {
        error =
            "unknown key name in key text at position " + std::to_string(i + 1) + " (use \\{ for a brace)";
        return false;
      }
      // Leaves i on the closing brace; the loop's ++i steps past it, so "{up}x" yields the up
      // sequence and then "x".
      i = close;
    } else {
      key = std::string(1, text[i]);
    }
    keys.push_back(std::move(key));
  }
  return true;
}

}  // namespace sim
