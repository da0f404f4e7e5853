#include "core/question.h"

#include <cstdio>

#include "platform/platform.h"

namespace {

int UpperAscii(int key) { return (key >= 'a' && key <= 'z') ? key - 'a' + 'A' : key; }

}  // namespace

int AskChoice(const char* question, std::string_view letters) {
  std::fputs(question, stderr);
  for (;;) {
    const int key = CurrentPlatform().ReadKey();
    // Without keys no answer can come: the question is abandoned as with ESC.
    if (key == kKeyEscape || key == kKeyEndOfInput) {
      std::fputs("\n", stderr);
      return kKeyEscape;
    }
    const int upper = UpperAscii(key);
    if (upper >= 'A' && upper <= 'Z' && letters.find(static_cast<char>(upper)) != std::string_view::npos) {
      std::fprintf(stderr, " %c\n", key);
      return upper;
    }
  }
}
