// The console question every layer may ask: one key out of a few letters.
#pragma once

#include <string_view>

// Prints `question` on standard error, reads keys until ESC or one of
// `letters` (upper-case letters, either case accepted) arrives, echoes the
// key (not ESC) and ends the line. Returns the letter in upper case, or
// kKeyEscape (also at the end of input).
int AskChoice(const char* question, std::string_view letters);
