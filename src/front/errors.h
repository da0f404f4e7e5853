// The process-wide error list and the table of numbered error messages.
// A failing function records a code here and returns; callers test HasError.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

inline constexpr int kErrorCount = 78;  // codes 0 .. 77 have a message

// The message of a code; codes outside the table read "Unknown error.".
const char* ErrorMessage(int code);

struct CErrorEntry {
  int32_t code = 0;
  int32_t line = 0;
  std::string module;  // at most 16 characters
};

class CErrorList {
 public:
  static constexpr int kSlots = 256;
  static constexpr int kMaxHeld = kSlots - 1;
  static constexpr size_t kModuleChars = 16;

  // Creates the list on first use.
  static CErrorList& Instance();
  // Destroys the list; the next Instance() starts empty.
  static void Release();

  void Add(int code, int line, std::string_view module);
  int HasError() const;
  int GetNext(CErrorEntry& entry);
  void Clear();

 private:
  CErrorEntry slots_[kSlots];
  int32_t top_ = -1;
};

// The module name of a source file: its base name without the extension.
constexpr std::string_view ModuleOf(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  const size_t dot = path.find('.');
  return dot == std::string_view::npos ? path : path.substr(0, dot);
}

// Records `code` with the recording file's module name and line.
#define RECORD_ERROR(code) CErrorList::Instance().Add((code), __LINE__, ModuleOf(__FILE__))

// True while an error is pending in the process-wide list.
inline bool ErrorPending() { return CErrorList::Instance().HasError() != 0; }
