// tolvanex-sim: the program on a virtual board.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "board_file.h"
#include "front/tolvanex.h"
#include "key_script.h"
#include "platform/linux/key_reader.h"

namespace {

constexpr const char* kUsage =
    "Usage: tolvanex-sim [--board FILE] [--keys TEXT] [--tty] [--trace FILE] [--trace-ports]\n"
    "                    [--report-time FILE] -- <tolvanex arguments>\n"
    "\n"
    "Runs tolvanex on a virtual board.\n"
    "  --board FILE    the board (JSON); without it, a BMC on KCS\n"
    "  --keys TEXT     console keys, one per character; escapes \\e \\r \\n \\b \\\\ \\{ and {up}\n"
    "                  {down} {right} {left}; when used up, keys come from the terminal,\n"
    "                  or else the input ends (a question takes that as ESC)\n"
    "  --tty           standard output counts as a character device (as it does on a terminal)\n"
    "  --trace FILE    write the IPMI messages and SMBus transfers the devices see to FILE\n"
    "  --trace-ports   also every port access (with --trace)\n"
    "  --report-time FILE\n"
    "                  when tolvanex ends, write the board's virtual time the run took\n"
    "                  (microseconds from clock.startMs, one line) to FILE\n"
    "  --help          this text\n"
    "Exit status: that of tolvanex, or 125 when the board or these options are wrong.\n";

struct SimOptions {
  std::string boardFile;
  bool haveKeys = false;
  std::string keys;
  bool tty = false;
  std::string traceFile;
  bool tracePorts = false;
  std::string timeFile;
  bool help = false;
  int firstProgramArgument = 0;
};

int SetupFailure(const std::string& message) {
  std::fprintf(stderr, "tolvanex-sim: %s\n", message.c_str());
  return sim::kSetupFailureStatus;
}

// Reads the simulator's own options, up to "--". False with a message on error.
bool ParseSimOptions(int argc, char** argv, SimOptions& options, std::string& error) {
  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    const bool takesValue = arg == "--board" || arg == "--keys" || arg == "--trace" || arg == "--report-time";
    if (takesValue && i + 1 == argc) {
      error = "option " + arg + " needs a value";
      return false;
    }
    if (arg == "--board") {
      options.boardFile = argv[++i];
    } else if (arg == "--keys") {
      options.haveKeys = true;
      options.keys = argv[++i];
    } else if (arg == "--trace") {
      options.traceFile = argv[++i];
    } else if (arg == "--report-time") {
      options.timeFile = argv[++i];
    } else if (arg == "--tty") {
      options.tty = true;
    } else if (arg == "--trace-ports") {
      options.tracePorts = true;
    } else if (arg == "--help") {
      options.help = true;
    } else {
      error = "unknown option \"" + arg + "\" (the program's arguments go after --)";
      return false;
    }
  }
  options.firstProgramArgument = i;
  if (options.tracePorts && options.traceFile.empty()) {
    error = "--trace-ports needs --trace FILE";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  SimOptions options;
  std::string error;
  if (!ParseSimOptions(argc, argv, options, error)) return SetupFailure(error);
  if (options.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }

  std::unique_ptr<sim::VirtualBoard> board = sim::LoadBoardOption(options.boardFile, error);
  if (board == nullptr) return SetupFailure(error);
  if (options.haveKeys) {
    std::vector<std::string> keys;
    if (!sim::ParseKeyText(options.keys, keys, error)) return SetupFailure("--keys: " + error);
    board->SetKeys(std::move(keys));
  }
  // A person at a terminal answers the questions with the keyboard once the
  // scripted keys are used up, and sees the pauses of a terminal.
  CKeyReader console(STDIN_FILENO);
  if (isatty(STDIN_FILENO)) board->SetLiveConsole([&console] { return console.ReadKey(); });
  if (options.tty || isatty(STDOUT_FILENO)) board->SetStdoutIsCharDevice(true);
  if (!options.traceFile.empty() && !board->OpenTrace(options.traceFile, options.tracePorts)) {
    return SetupFailure("cannot write trace file \"" + options.traceFile + "\"");
  }

  // Opened before the run, so that an unwritable path is a setup failure
  // rather than a finished update whose time is lost.
  std::FILE* timeFile = nullptr;
  if (!options.timeFile.empty()) {
    timeFile = std::fopen(options.timeFile.c_str(), "w");
    if (timeFile == nullptr) {
      return SetupFailure("cannot write time file \"" + options.timeFile + "\"");
    }
  }

  char programName[] = "tolvanex";
  std::vector<char*> programArgs{programName};
  for (int i = options.firstProgramArgument; i < argc; ++i) programArgs.push_back(argv[i]);
  programArgs.push_back(nullptr);

  const uint64_t startUs = board->NowUs();
  int status = 0;
  {
    sim::BoardInstallation installed(*board);
    status = TolvanexMain(static_cast<int>(programArgs.size() - 1), programArgs.data());
  }
  std::fflush(stdout);
  if (timeFile != nullptr) {
    const bool written =
        std::fprintf(timeFile, "%llu\n", static_cast<unsigned long long>(board->NowUs() - startUs)) > 0;
    if (std::fclose(timeFile) != 0 || !written) {
      std::fprintf(stderr, "tolvanex-sim: cannot write time file \"%s\"\n", options.timeFile.c_str());
      return sim::kSetupFailureStatus;
    }
  }
  return status;
}
