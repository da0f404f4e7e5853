#include "front/prompts.h"

#include <cstdio>

#include "core/errors.h"
#include "platform/platform.h"

namespace {

constexpr size_t kMaxFileNameChars = 256;
constexpr int kBell = 7;
constexpr int kLastByteKey = 255;  // above this come multi-byte key codes

// The file-name entry echoes straight to the screen, so every character is
// flushed at once rather than waiting for a line end.
void Echo(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

void Echo(int key) {
  std::putchar(key);
  std::fflush(stdout);
}

void SetAreas(CArgs& args, bool boot, bool op, bool pia) {
  args.boot = boot;
  args.op = op;
  args.pia = pia;
}

}  // namespace

void AskAction(CArgs& args) {
  if (args.moxiMode) {
    switch (AskChoice("Do you want to upload? [Y,N,ESC]", "YN")) {
      case 'Y':
        args.upload = true;
        return;
      case 'N':
        args.upload = false;
        RECORD_ERROR(kErrActionAborted);
        return;
      default:
        RECORD_ERROR(kErrActionAborted);
        return;
    }
  }
  switch (AskChoice("Do you want to upload or verify? [U,V,ESC]", "UV")) {
    case 'U':
      args.upload = true;
      return;
    case 'V':
      args.verify = true;
      return;
    default:
      RECORD_ERROR(kErrActionAborted);
      return;
  }
}

void AskTarget(CArgs& args) {
  const char* question = args.upload ? "Do you want to upload the primary or secondary controller? [P,S,ESC]"
                                     : "Do you want to verify the primary or secondary controller? [P,S,ESC]";
  switch (AskChoice(question, "PS")) {
    case 'P':
      args.primary = true;
      return;
    case 'S':
      args.secondary = true;
      return;
    default:
      RECORD_ERROR(kErrActionAborted);
      return;
  }
}

void AskAreas(CArgs& args, bool bootPresent, bool opPresent, bool piaPresent, bool efsPresent, bool lcpTarget,
              bool hscBootLocked) {
  // Returns 'Y', 'N', or kKeyEscape after recording the abort.
  const auto ask = [&args](const char* uploadText, const char* verifyText) {
    const int key = AskChoice(args.upload ? uploadText : verifyText, "YN");
    if (key == kKeyEscape) RECORD_ERROR(kErrAreasAborted);
    return key;
  };

  // A Boot Block upload is not offered where the controller cannot take one.
  if (bootPresent && !lcpTarget && !hscBootLocked && !(args.dirHsc && args.upload)) {
    const int key = ask("Do you want to upload the Boot Block? [Y,N,ESC]",
                        "Do you want to verify the Boot Block? [Y,N,ESC]");
    if (key == kKeyEscape) return;
    const bool yes = key == 'Y';
    SetAreas(args, yes, yes, yes);
  }
  if (opPresent && !args.op) {
    const int key =
        ask("Do you want to upload the Op Code? [Y,N,ESC]", "Do you want to verify the Op Code? [Y,N,ESC]");
    if (key == kKeyEscape) return;
    const bool yes = key == 'Y';
    SetAreas(args, false, yes, yes);
  }
  if (piaPresent && !args.pia) {
    const int key =
        ask("Do you want to upload the PIA? [Y,N,ESC]", "Do you want to verify the PIA? [Y,N,ESC]");
    if (key == kKeyEscape) return;
    SetAreas(args, false, false, key == 'Y');
  }
  if (efsPresent && !args.efs) {
    const int key =
        ask("Do you want to upload the EFS? [Y,N,ESC]", "Do you want to verify the EFS? [Y,N,ESC]");
    if (key == kKeyEscape) return;
    SetAreas(args, false, false, false);
    args.efs = key == 'Y';
  }
}

void EnterFileName(std::string& slot, bool mustExist, const char* prompt) {
  std::fputs(prompt, stderr);
  std::string entry;
  while (entry.size() < kMaxFileNameChars) {
    const int key = CurrentPlatform().ReadKey();
    // Keys that stop part-way through a name were cut off, not finished: the
    // name is abandoned rather than used (it may name a file to be written).
    if (key == kKeyEndOfInput) {
      entry.clear();
      break;
    }
    // ESC keeps what was typed, like Enter.
    if (key == kKeyEscape || key == kKeyEnter) break;
    if (key == kKeyBackspace) {
      if (!entry.empty()) {
        entry.pop_back();
        Echo("\b \b");
      }
    } else if (IsFileNameChar(key)) {
      entry.push_back(static_cast<char>(key));
      Echo(key);
    } else {
      Echo(kBell);
    }
  }
  std::fputs("\n", stderr);

  if (entry.empty()) {
    slot.clear();
    RECORD_ERROR(kErrFileNameAborted);
    return;
  }
  slot = entry;
  if (mustExist && !CanOpenFile(slot, "r")) {
    slot.clear();
    RECORD_ERROR(kErrHexFileNotFound);
  }
}

bool IsFileNameChar(int key) {
  if (key < 0 || key > kLastByteKey) return false;
  // '/' is taken: it separates the directories of a path here.
  constexpr std::string_view kRefused = " \"*,;=?[]|";
  return kRefused.find(static_cast<char>(key)) == std::string_view::npos;
}
