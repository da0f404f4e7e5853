// Runs the real tolvanex-sim in a child process, as a user would, and keeps
// what it printed and its exit status.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

struct SimResult {
  int status = -1;
  std::string out;
  std::string err;
};

struct SimRun {
  // Where standard output and standard error go: the files Run reads, or a
  // console that has gone away (a pipe nobody reads, a terminal hung up),
  // where every write fails and nothing is kept.
  enum class Console { kFiles, kClosedPipe, kHungUpTerminal };

  std::string board;                    // board file content (JSON); empty: the built-in board
  std::string keys;                     // key script; empty: the input ends at once
  bool tty = false;                     // standard output counts as a terminal
  std::vector<std::string> env;         // extra NAME=VALUE settings
  std::vector<std::string> simOptions;  // the simulator's own further options (before --)
  std::vector<std::string> arguments;   // the program's arguments
  Console console = Console::kFiles;
};

// A scratch folder per test; runs start in it so that relative names land there.
class SimWorkspace {
 public:
  SimWorkspace();
  ~SimWorkspace();
  const std::filesystem::path& Dir() const { return dir_; }
  std::filesystem::path Write(const std::string& name, const std::string& content) const;
  std::string Read(const std::string& name) const;
  SimResult Run(const SimRun& run) const;
  // Starts the run and returns at once with its process id (its output goes
  // to the files Run reads).
  pid_t Start(const SimRun& run) const;

 private:
  static constexpr const char* kOut = ".stdout";
  static constexpr const char* kErr = ".stderr";
  std::filesystem::path dir_;
};
