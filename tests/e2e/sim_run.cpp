#include "sim_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {
// Every run ends within this time: a run that waits for ever is killed by
// SIGALRM (its status then reads -1) instead of hanging the tests.
constexpr unsigned kRunLimitSeconds = 60;

// A console that has gone away; -1 when it cannot be made.
int DeadConsole(SimRun::Console console) {
  if (console == SimRun::Console::kClosedPipe) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    close(fds[0]);
    return fds[1];
  }
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return -1;
  const char* name = ptsname(master);
  const int slave = name == nullptr ? -1 : open(name, O_RDWR | O_NOCTTY);
  close(master);  // the terminal hangs up: writes to it fail with EIO
  return slave;
}
}  // namespace

SimWorkspace::SimWorkspace() {
  std::string pattern = (fs::temp_directory_path() / "tolvanex-e2e-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
}

SimWorkspace::~SimWorkspace() {
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

fs::path SimWorkspace::Write(const std::string& name, const std::string& content) const {
  const fs::path path = dir_ / name;
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

std::string SimWorkspace::Read(const std::string& name) const {
  std::ifstream in(dir_ / name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

pid_t SimWorkspace::Start(const SimRun& run) const {
  std::vector<std::string> words = {TOLVANEX_SIM_PATH};
  if (!run.board.empty()) {
    words.push_back("--board");
    words.push_back(Write("board.json", run.board).string());
  }
  if (!run.keys.empty()) {
    words.push_back("--keys");
    words.push_back(run.keys);
  }
  if (run.tty) words.push_back("--tty");
  words.insert(words.end(), run.simOptions.begin(), run.simOptions.end());
  words.push_back("--");
  words.insert(words.end(), run.arguments.begin(), run.arguments.end());

  const fs::path outPath = dir_ / kOut;
  const fs::path errPath = dir_ / kErr;
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (chdir(dir_.c_str()) != 0) _exit(127);
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (run.console != SimRun::Console::kFiles) {
      // The files stay empty, so that nothing of an earlier run is read back.
      const int dead = DeadConsole(run.console);
      if (dead < 0) _exit(127);
      dup2(dead, 1);
      dup2(dead, 2);
    }
    for (const std::string& setting : run.env) putenv(const_cast<char*>(setting.c_str()));
    // Started as from a terminal, whatever the test runner was started with
    // (nohup ignores SIGHUP, a script's background job SIGINT and SIGQUIT).
    for (const int stop : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) std::signal(stop, SIG_DFL);
    alarm(kRunLimitSeconds);  // kept across execv
    std::vector<char*> argv;
    for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

SimResult SimWorkspace::Run(const SimRun& run) const {
  const pid_t pid = Start(run);
  int waitStatus = 0;
  waitpid(pid, &waitStatus, 0);
  SimResult result;
  result.status = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
  result.out = Read(kOut);
  result.err = Read(kErr);
  return result;
}
