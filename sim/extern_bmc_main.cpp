// tolvanex-sim-bmc: the BMC of a virtual board, with the controllers behind it
// and its flash, served to an emulator's external-BMC device (QEMU's
// ipmi-bmc-extern) over a loopback TCP connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "board_file.h"
#include "extern_link.h"

namespace {

constexpr const char* kUsage =
    "Usage: tolvanex-sim-bmc [--board FILE] [--port N] [--port-file FILE] [--trace FILE]\n"
    "       tolvanex-sim-bmc [--board FILE] --device-id\n"
    "\n"
    "Serves the BMC of a virtual board to an emulator's external-BMC device (QEMU's\n"
    "ipmi-bmc-extern) over one TCP connection on 127.0.0.1, until the emulator\n"
    "closes it or a termination signal arrives; the board's flash files are then\n"
    "written back. The emulator must connect within 60 s.\n"
    "  --board FILE      the board (JSON); without it, a BMC on KCS\n"
    "  --port N          the port to listen on; 0 (the default) lets the system choose\n"
    "  --port-file FILE  once listening, write the port number to FILE\n"
    "  --trace FILE      write the IPMI messages the controllers see and the link's\n"
    "                    commands to FILE\n"
    "  --device-id       print the BMC's Get Device ID answer (data bytes) and exit\n"
    "  --help            this text\n"
    "Exit status: 0 after the connection ended, 1 when no emulator connected, 125\n"
    "when the board or these options are wrong or the port cannot be had.\n";

constexpr int kMaxPort = 65535;
// An emulator connects as soon as it starts; a server nobody comes to must not stay for ever.
constexpr int kAcceptTimeoutMs = 60000;
// The emulator takes what it is sent at once; one that takes nothing for this long is gone.
constexpr int kSendTimeoutMs = 10000;
constexpr size_t kReadChunk = 4096;
constexpr uint64_t kUsPerSecond = 1000000;
constexpr uint64_t kNsPerUs = 1000;
constexpr uint64_t kUsPerMs = 1000;

volatile sig_atomic_t stopRequested = 0;

void RequestStop(int) { stopRequested = 1; }

struct Options {
  std::string boardFile;
  int port = 0;
  std::string portFile;
  std::string traceFile;
  bool deviceId = false;
  bool help = false;
};

int SetupFailure(const std::string& message) {
  std::fprintf(stderr, "tolvanex-sim-bmc: %s\n", message.c_str());
  return sim::kSetupFailureStatus;
}

bool ParseOptions(int argc, char** argv, Options& options, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool takesValue = arg == "--board" || arg == "--port" || arg == "--port-file" || arg == "--trace";
    if (takesValue && i + 1 == argc) {
      error = "option " + arg + " needs a value";
      return false;
    }
    if (arg == "--board") {
      options.boardFile = argv[++i];
    } else if (arg == "--port") {
      char* end = nullptr;
      const long port = std::strtol(argv[++i], &end, 10);
      if (*argv[i] == '\0' || *end != '\0' || port < 0 || port > kMaxPort) {
        error = "bad port \"" + std::string(argv[i]) + "\"";
        return false;
      }
      options.port = static_cast<int>(port);
    } else if (arg == "--port-file") {
      options.portFile = argv[++i];
    } else if (arg == "--trace") {
      options.traceFile = argv[++i];
    } else if (arg == "--device-id") {
      options.deviceId = true;
    } else if (arg == "--help") {
      options.help = true;
    } else {
      error = "unknown option \"" + arg + "\"";
      return false;
    }
  }
  return true;
}

uint64_t MonotonicUs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * kUsPerSecond + static_cast<uint64_t>(now.tv_nsec) / kNsPerUs;
}

// The board's clock follows the wall clock, so that its latencies take real
// time as the emulated system sees it.
class RealTime {
 public:
  explicit RealTime(sim::BoardContext& context) : context_(context), boardStartUs_(context.clock.NowUs()) {}
  void Catch() { context_.clock.Set(boardStartUs_ + (MonotonicUs() - startUs_)); }

 private:
  sim::BoardContext& context_;
  uint64_t boardStartUs_;
  uint64_t startUs_ = MonotonicUs();
};

// Writes the port where a waiting script reads it whole: into a temporary
// file first, then renamed into place.
bool WritePortFile(const std::string& path, int port) {
  const std::string temporary = path + ".tmp";
  std::FILE* file = std::fopen(temporary.c_str(), "w");
  if (file == nullptr) return false;
  const bool written = std::fprintf(file, "%d\n", port) > 0;
  if (std::fclose(file) != 0 || !written) return false;
  return std::rename(temporary.c_str(), path.c_str()) == 0;
}

// A listening socket on 127.0.0.1; -1 with `error` set when there is none.
int Listen(int port, int& boundPort, std::string& error) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 1) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
    close(fd);
    return -1;
  }
  boundPort = ntohs(address.sin_port);
  return fd;
}

// Waits for one of `fd`'s events, a stop request or the timeout (-1: none).
// Returns the events seen, 0 for the timeout, -1 when asked to stop or on error.
int Wait(int fd, short events, int timeoutMs) {
  for (;;) {
    if (stopRequested) return -1;
    pollfd entry{fd, events, 0};
    const int ready = poll(&entry, 1, timeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return -1;
    return ready == 0 ? 0 : entry.revents;
  }
}

bool SendAll(int fd, const std::vector<uint8_t>& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    if (Wait(fd, POLLOUT, kSendTimeoutMs) <= 0) return false;
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Serves one connection until the emulator closes it or a stop is requested.
void Serve(int connection, sim::VirtualBoard& board) {
  sim::ExternLink link(board.Context(), *board.Bmc());
  RealTime time(board.Context());
  std::vector<uint8_t> buffer(kReadChunk);
  for (;;) {
    // A delayed bridged answer raises the attention when it becomes readable.
    int timeoutMs = -1;
    if (const std::optional<uint64_t> next = board.Bmc()->NextAnswerAtUs()) {
      time.Catch();
      const uint64_t now = board.NowUs();
      timeoutMs = *next <= now ? 0 : static_cast<int>((*next - now + kUsPerMs - 1) / kUsPerMs);
    }
    const int events = Wait(connection, POLLIN, timeoutMs);
    if (events < 0) return;
    time.Catch();
    std::vector<uint8_t> out;
    if (events == 0) {
      out = link.Refresh();
    } else {
      const ssize_t n = recv(connection, buffer.data(), buffer.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the emulator went away
      out = link.Receive(std::span(buffer.data(), static_cast<size_t>(n)));
    }
    if (!out.empty() && !SendAll(connection, out)) return;
  }
}

void PrintDeviceId(sim::BmcController& bmc) {
  const std::optional<sim::IpmiReply> reply = bmc.Handle({sim::kNetFnApp, 0, sim::kCmdGetDeviceId, {}});
  if (!reply) return;
  for (const uint8_t byte : reply->data) std::printf(" %02x", byte);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string error;
  if (!ParseOptions(argc, argv, options, error)) return SetupFailure(error);
  if (options.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  std::unique_ptr<sim::VirtualBoard> board = sim::LoadBoardOption(options.boardFile, error);
  if (board == nullptr) return SetupFailure(error);
  if (board->Bmc() == nullptr) return SetupFailure("the board has no BMC");
  if (options.deviceId) {
    PrintDeviceId(*board->Bmc());
    return 0;
  }
  if (!options.traceFile.empty() && !board->OpenTrace(options.traceFile, false)) {
    return SetupFailure("cannot write trace file \"" + options.traceFile + "\"");
  }

  struct sigaction stop {};
  stop.sa_handler = RequestStop;  // no SA_RESTART: a wait in poll ends at once
  sigaction(SIGTERM, &stop, nullptr);
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGHUP, &stop, nullptr);

  int port = 0;
  const int listener = Listen(options.port, port, error);
  if (listener < 0) return SetupFailure(error);
  if (!options.portFile.empty() && !WritePortFile(options.portFile, port)) {
    close(listener);
    return SetupFailure("cannot write port file \"" + options.portFile + "\"");
  }
  std::fprintf(stderr, "tolvanex-sim-bmc: serving the BMC on 127.0.0.1:%d\n", port);

  // A stop before the emulator connects ends the run as well.
  const int waited = Wait(listener, POLLIN, kAcceptTimeoutMs);
  const int connection = waited > 0 ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  close(listener);
  if (waited == 0) {
    std::fprintf(stderr, "tolvanex-sim-bmc: no emulator connected within %d s\n", kAcceptTimeoutMs / 1000);
    return 1;
  }
  if (connection >= 0) {
    // Each answer goes out at once, not held back for the emulator's
    // acknowledgement of the one before.
    const int on = 1;
    setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    Serve(connection, *board);
    close(connection);
  }
  // The board goes away here and writes its flash files back.
  return 0;
}
