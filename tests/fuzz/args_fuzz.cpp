// The option parser and the mini BMC file-name check on any command line. The
// words are the input split at zero bytes. -errlog= and -devinfo= create and
// empty the files they name, so the run works in a scratch folder of its own
// and skips command lines that could name anything outside it.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "front/args.h"
#include "front/process_state.h"
#include "idle_platform.h"

namespace {

// The folder the run works in; removed with everything in it when the
// process ends.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tvx_args_fuzz_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr || chdir(pattern.c_str()) != 0) abort();
    path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // Removes what the last command line created.
  void Empty() const {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(path_, ignored)) {
      std::filesystem::remove_all(entry.path(), ignored);
    }
  }

 private:
  std::filesystem::path path_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const ScratchFolder folder;
  std::vector<std::string> words(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      words.emplace_back();
    } else {
      words.back().push_back(static_cast<char>(data[i]));
    }
  }
  // A '/' may only open a word, as it opens the "/option" forms: every name
  // the parser could create or empty is then a plain name in the scratch
  // folder (a "/name" file argument is only opened for reading).
  for (const std::string& word : words) {
    if (word.find('/', 1) != std::string::npos) return -1;
  }

  static IdlePlatform platform;  // the parser asks only whether output is a terminal
  InstallPlatform(&platform);
  ResetProcessState();
  std::vector<const char*> argv{"tolvanex"};
  for (const std::string& word : words) argv.push_back(word.c_str());
  CArgs args;
  args.ParseOptions(static_cast<int>(argv.size()), argv.data());
  CheckMiniFileNames(args.hexFile, args.fwHexFile);

  folder.Empty();
  return 0;
}
