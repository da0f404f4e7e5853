// tolvanex-sim: the program on a virtual board.
#include <signal.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "board_file.h"
#include "front/tolvanex.h"
#include "key_script.h"
#include "platform/linux/key_reader.h"
#include "platform/linux/stop_signals.h"

namespace {

// Printed by --help on standard output; every argument before "--" is the simulator's, every one
// after it goes to tolvanex as given.
constexpr const char* kUsage =
    "Usage: tolvanex-sim [--board FILE] [--keys TEXT] [--tty] [--trace FILE] [--trace-ports]\n"
    "                    [--report-time FILE] [--signal NAME@WHEN] [--power-cut N]\n"
    "                    -- <tolvanex arguments>\n"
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
    "  --signal NAME@WHEN\n"
    "                  send the process the signal INT, TERM, HUP or QUIT when the board's\n"
    "                  clock reaches WHEN microseconds (the time the trace shows), or with\n"
    "                  WHEN keyN while the program waits for its Nth key; repeatable\n"
    "  --power-cut N   cut the board's power just after its Nth flash write: the run ends\n"
    "                  there, every flash file keeping what was written up to it\n"
    "  --help          this text\n"
    "Exit status: that of tolvanex; 122 when the power was cut; 125 when the board or these\n"
    "options are wrong, or a flash file cannot be written.\n";

// One --signal option: a nonzero atKey schedules it at that key, otherwise atUs is the board-clock
// time in microseconds.
struct SignalAt {
  int signal = 0;
  uint64_t atUs = 0;
  size_t atKey = 0;  // 0: by time
};

struct SimOptions {
  std::string boardFile;
  bool haveKeys = false;
  std::string keys;
  bool tty = false;
  std::string traceFile;
  bool tracePorts = false;
  std::string timeFile;
  std::vector<SignalAt> signals;
  uint64_t powerCutAfter = 0;  // flash writes; 0: no cut
  bool help = false;
  // Index into argv of the first argument after "--", or argc when there is none.
  int firstProgramArgument = 0;
};

// Reports an option or setup problem on stderr and returns the status that sets such failures
// apart from the program's own.
int SetupFailure(const std::string& message) {
  std::fprintf(stderr, "tolvanex-sim: %s\n", message.c_str());
  return sim::kSetupFailureStatus;
}

// A decimal number of at most 19 digits (no sign, no blanks).
bool ParseCount(const std::string& text, uint64_t& value) {
  // Nineteen digits stay below 10^19, under the largest uint64_t, so stoull cannot overflow;
  // longer text is refused rather than wrapped.
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  value = std::stoull(text);
  return true;
}

// NAME@WHEN of --signal; false when it is not one.
bool ParseSignal(const std::string& text, SignalAt& signal) {
  struct Named {
    const char* name;
    int number;
  };
  constexpr std::array<Named, 4> kNames{
      {{"INT", SIGINT}, {"TERM", SIGTERM}, {"HUP", SIGHUP}, {"QUIT", SIGQUIT}}};
  // Splits at the first '@', so "INT@key2" gives the name "INT" and the WHEN "key2".
  const size_t at = text.find('@');
  if (at == std::string::npos) return false;
  const std::string name = text.substr(0, at);
  const std::string when = text.substr(at + 1);
  // Cleared first so that a name matching none of kNames leaves 0, which is refused below.
  signal.signal = 0;
  for (const Named& named : kNames) {
    if (name == named.name) signal.signal = named.number;
  }
  if (signal.signal == 0) return false;
  // A key count must be at least 1: "key0" and a bare "key" are refused, since atKey 0 means a
  // time.
  if (when.starts_with("key")) {
    uint64_t key = 0;
    if (!ParseCount(when.substr(3), key) || key == 0) return false;
    signal.atKey = static_cast<size_t>(key);
    return true;
  }
  // Any other WHEN is a plain microsecond count, 0 included, and atKey stays 0.
  return ParseCount(when, signal.atUs);
}

// Reads the simulator's own options, up to "--". False with a message on error.
bool ParseSimOptions(int argc, char** argv, SimOptions& options, std::string& error) {
  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    // Without "--" the loop runs to argc, so the program gets no arguments of its own.
    if (arg == "--") {
      ++i;
      break;
    }
    const bool takesValue = arg == "--board" || arg == "--keys" || arg == "--trace" ||
                            arg == "--report-time" || arg == "--signal" || arg == "--power-cut";
    // Checked before argv[++i] below, so an option given last without its value cannot read past
    // argv.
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
    } else if (arg == "--signal") {
      SignalAt signal;
      if (!ParseSignal(argv[++i], signal)) {
        error = "--signal takes NAME@WHEN: NAME one of INT, TERM, HUP, QUIT; WHEN microseconds or keyN";
        return false;
      }
      options.signals.push_back(signal);
    } else if (arg == "--power-cut") {
      const std::string_view count = argv[++i];
      // from_chars reports overflow itself; trailing text and 0 are refused, since 0 would mean no
      // cut.
      const auto [end, ec] =
          std::from_chars(count.data(), count.data() + count.size(), options.powerCutAfter);
      if (ec != std::errc() || end != count.data() + count.size() || options.powerCutAfter == 0) {
        error =
            "option --power-cut needs a number of flash writes from 1 on, not \"" + std::string(count) + "\"";
        return false;
      }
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
  // Checked after the loop so the two options may come in either order.
  if (options.tracePorts && options.traceFile.empty()) {
    error = "--trace-ports needs --trace FILE";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // The stop signals are the program's, as on Linux; they stay so while the
  // board goes away, so that its flash files are written whole.
  const CStopSignals stopSignals;
  SimOptions options;
  std::string error;
  if (!ParseSimOptions(argc, argv, options, error)) return SetupFailure(error);
  // Help is printed only once every option has parsed, and before any board is loaded.
  if (options.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }

  std::unique_ptr<sim::VirtualBoard> board = sim::LoadBoardOption(options.boardFile, error);
  if (board == nullptr) return SetupFailure(error);
  board->UseProcessSignals();
  // Each --signal option schedules its own signal, in the order given.
  for (const SignalAt& signal : options.signals) {
    if (signal.atKey != 0) {
      board->ScheduleSignalAtKey(signal.signal, signal.atKey);
    } else {
      board->ScheduleSignal(signal.signal, signal.atUs);
    }
  }
  // A count of 0, the default, passes through as no cut.
  board->Context().power.CutAfterWrites(options.powerCutAfter);
  if (options.haveKeys) {
    std::vector<std::string> keys;
    // Parsed only after the board has loaded, so a bad board is reported before bad keys.
    if (!sim::ParseKeyText(options.keys, keys, error)) return SetupFailure("--keys: " + error);
    board->SetKeys(std::move(keys));
  }
  // A person at a terminal answers the questions with the keyboard once the
  // scripted keys are used up, and sees the pauses of a terminal.
  CKeyReader console(STDIN_FILENO);
  // Only a terminal on standard input feeds keys once the script runs out; otherwise the input
  // ends there.
  if (isatty(STDIN_FILENO)) board->SetLiveConsole([&console] { return console.ReadKey(); });
  // --tty gives the program the same view a terminal on standard output would.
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

  // A writable array, since the argument vector holds char* rather than const char*.
  char programName[] = "tolvanex";
  std::vector<char*> programArgs{programName};
  for (int i = options.firstProgramArgument; i < argc; ++i) programArgs.push_back(argv[i]);
  // A null entry after the last argument, as argv has; the count passed to TolvanexMain leaves it
  // out.
  programArgs.push_back(nullptr);

  // Taken before the installation, so the reported time covers the whole run.
  const uint64_t startUs = board->NowUs();
  int status = 0;
  {
    sim::BoardInstallation installed(*board);
    status = TolvanexMain(static_cast<int>(programArgs.size() - 1), programArgs.data());
  }
  std::fflush(stdout);
  if (timeFile != nullptr) {
    // The file is closed even when the write failed; either failure replaces the program's status
    // with the setup-failure status.
    const bool written =
        std::fprintf(timeFile, "%llu\n", static_cast<unsigned long long>(board->NowUs() - startUs)) > 0;
    if (std::fclose(timeFile) != 0 || !written) {
      std::fprintf(stderr, "tolvanex-sim: cannot write time file \"%s\"\n", options.timeFile.c_str());
      return sim::kSetupFailureStatus;
    }
  }
  return status;
}
