// muxbridge-sim: a simulated usbmuxd daemon with simulated devices and
// device services, driven live from standard input or a control socket.
// Serves until "quit", SIGINT, SIGTERM or SIGHUP; see Usage().
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "simulator/control_commands.h"
#include "simulator/control_loop.h"
#include "simulator/service_config.h"
#include "simulator/unix_service_server.h"
#include "simulator/usbmuxd_simulator.h"

namespace {

using muxbridge::sim::ServiceConfig;

// One --device argument; productId keeps the default unless SERIAL is followed by :PRODUCTID.
struct DeviceArgument {
  std::string serial;
  int32_t productId = muxbridge::sim::kDefaultProductId;
};

// One --service, --echo, --relay or --unix-service argument: where it is served and which service
// runs there.
struct ServiceArgument {
  std::string where;  // a device port, or a Unix socket path
  ServiceConfig config;
};

// Everything the command line sets. Each vector collects a repeatable option in the order given,
// and controlPath stays empty unless --control is given.
struct Options {
  std::string socketPath = muxbridge::sim::kDefaultSocketPath;
  std::string controlPath;
  std::string buid = muxbridge::sim::kDefaultBuid;
  std::vector<DeviceArgument> devices;
  std::vector<ServiceArgument> services;
  std::vector<ServiceArgument> unixServices;
};

// The two format fields take the default socket path and the default product id, so the help text
// follows those constants.
void Usage() {
  std::printf(
      "Usage: muxbridge-sim [OPTION]...\n"
      "Serves a simulated usbmuxd daemon until \"quit\", SIGINT, SIGTERM or SIGHUP.\n"
      "\n"
      "  --socket PATH                daemon socket (default %s); refused when\n"
      "                               something already answers there\n"
      "  --device SERIAL[:PRODUCTID]  a device attached from the start (product id %d\n"
      "                               unless given); repeatable\n"
      "  --service PORT=SERVICE       SERVICE on device port PORT of every device;\n"
      "                               repeatable\n"
      "  --echo PORT                  short for --service PORT=echo\n"
      "  --relay PORT=HOST:TCPPORT    short for --service PORT=relay:HOST:TCPPORT\n"
      "  --unix-service PATH=SERVICE  SERVICE on a plain Unix socket at PATH: no daemon,\n"
      "                               no framing (baselines for benchmarks); repeatable\n"
      "  --control PATH               also read commands from clients of a Unix socket\n"
      "                               (only this user may connect)\n"
      "  --buid TEXT                  the host id answered to \"ReadBUID\"\n"
      "  -h, --help                   this text\n"
      "  --version                    the version\n"
      "\n"
      "SERVICE is one of:\n"
      "  echo                         sends every byte back\n"
      "  sink[:digest]                reads until end of stream, counting bytes (and an\n"
      "                               FNV-1a digest with :digest)\n"
      "  source[:BYTES[:SEED]]        sends BYTES (or \"endless\"ly) of constant text, or of\n"
      "                               the seeded pseudo-random stream, then closes\n"
      "  relay:HOST:TCPPORT           joins the connection to a TCP server\n"
      "\n"
      "Commands, one a line on standard input or a --control connection, each\n"
      "answered with one line (\"ok ...\" or \"error: ...\"):\n"
      "  attach SERIAL[:PRODUCTID]    attach a device under the next free number\n"
      "  detach SERIAL                detach it\n"
      "  restart                      drop every client, number the devices from 1\n"
      "  list                         the devices attached\n"
      "  quit                         stop\n"
      "End of standard input is not a quit: started with no input, it serves on.\n"
      "\n"
      "Exit status: 0 after quit or a signal; 1 when it cannot serve; 2 for bad\n"
      "arguments.\n",
      muxbridge::sim::kDefaultSocketPath, muxbridge::sim::kDefaultProductId);
}

// Splits "LEFT=RIGHT" at the first '='.
bool SplitAssignment(const std::string& text, std::string& left, std::string& right) {
  // Further '=' signs stay in RIGHT. A leading '=' is refused so LEFT is never empty, while RIGHT
  // may be empty. For "22=echo", left is "22" and right is "echo".
  size_t equals = text.find('=');
  if (equals == std::string::npos || equals == 0) return false;
  left = text.substr(0, equals);
  right = text.substr(equals + 1);
  return true;
}

// True for a decimal number that ParseDecimal accepts within the limit 65535.
bool IsPort(const std::string& text) {
  uint64_t port;
  return muxbridge::sim::ParseDecimal(text, 65535, port);
}

// A device-port service from "PORT=SERVICE"; `prefix` is put before SERVICE.
bool ParseService(const std::string& value, const std::string& prefix, ServiceArgument& out) {
  // With prefix "relay:", "8080=localhost:80" gives the port "8080" and the config text
  // "relay:localhost:80".
  std::string config;
  return SplitAssignment(value, out.where, config) && IsPort(out.where) &&
         muxbridge::sim::ParseServiceConfig(prefix + config, out.config);
}

// Every option except -h, --help and --version takes the next argument as its value. Those three
// print and exit at once, so options after them are never checked, and the first bad option ends
// parsing with a message on standard error.
bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      Usage();
      std::exit(0);
    }
    if (flag == "--version") {
      std::printf("muxbridge-sim %s\n", MUXBRIDGE_VERSION);
      std::exit(0);
    }
    // An unknown flag given last is reported as needing a value rather than as unknown.
    if (i + 1 >= argc) {
      std::fprintf(stderr, "muxbridge-sim: %s needs a value\n", flag.c_str());
      return false;
    }
    const std::string value = argv[++i];
    bool ok = true;
    ServiceArgument service;
    if (flag == "--socket" || flag == "--control" || flag == "--buid") {
      // An empty path or id is refused.
      ok = !value.empty();
      (flag == "--socket"    ? options.socketPath
       : flag == "--control" ? options.controlPath
                             : options.buid) = value;
    } else if (flag == "--device") {
      DeviceArgument device;
      ok = muxbridge::sim::ParseDeviceText(value, device.serial, device.productId);
      options.devices.push_back(device);
    } else if (flag == "--service" || flag == "--relay") {
      ok = ParseService(value, flag == "--relay" ? "relay:" : "", service);
      options.services.push_back(service);
    } else if (flag == "--echo") {
      // "--echo 22" is parsed as the device-port service "22=echo".
      ok = ParseService(value + "=echo", "", service);
      options.services.push_back(service);
    } else if (flag == "--unix-service") {
      // The left side is a socket path here, so no port check applies.
      std::string config;
      ok = SplitAssignment(value, service.where, config) &&
           muxbridge::sim::ParseServiceConfig(config, service.config);
      options.unixServices.push_back(service);
    } else {
      std::fprintf(stderr, "muxbridge-sim: unknown option %s\n", flag.c_str());
      return false;
    }
    if (!ok) {
      std::fprintf(stderr, "muxbridge-sim: bad value for %s: %s\n", flag.c_str(), value.c_str());
      return false;
    }
  }
  return true;
}

// One line to standard output, flushed; lines from different threads never
// interleave (one stdio call each).
void PrintLine(const std::string& line) {
  // Used as the observer of the simulator, of each Unix service server and of the control loop, so
  // all their reports reach standard output through this function.
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Reports why serving is impossible and gives exit status 1.
int Fail(const std::string& reason) {
  std::fprintf(stderr, "muxbridge-sim: %s\n", reason.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // A standard stream closed at start is given /dev/null before anything
  // else is opened, so no descriptor of ours takes its number: the control
  // loop would read it as input, or lines would be printed into it. Input
  // is read only when it was really open.
  const bool inputOpen = fcntl(STDIN_FILENO, F_GETFD) >= 0;
  // Because open takes the lowest free number and the loop runs upward from 0, each closed stream
  // gets its own number back.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) < 0) open("/dev/null", O_RDWR);  // the lowest free number: fd
  }

  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::fprintf(stderr, "muxbridge-sim --help lists the options\n");
    return 2;
  }

  // Signals are taken through a signalfd; block them before any thread
  // exists so every thread inherits the mask. A reader that went away must
  // not end the process either.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // Writes to a peer that has gone then fail with EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  // Started in the background of an interactive shell, reading the terminal
  // would stop the process; ignored, the read fails and input just ends.
  signal(SIGTTIN, SIG_IGN);
  // The descriptor becomes readable when one of the blocked signals is pending; it is polled
  // below.
  int signalFd = signalfd(-1, &signals, SFD_CLOEXEC);
  if (signalFd < 0) return Fail("signalfd failed");

  // The simulator is configured before Start: the observer, the host id and the device-port
  // services that every device offers.
  muxbridge::sim::UsbmuxdSimulator simulator(options.socketPath);
  simulator.SetObserver(PrintLine);
  simulator.policy().SetBuid(options.buid);
  for (const ServiceArgument& service : options.services) {
    // std::stoul cannot throw here and the value fits in uint16_t, because IsPort accepted at most
    // 65535 during parsing.
    simulator.policy().AddService(static_cast<uint16_t>(std::stoul(service.where)), service.config);
  }
  std::string error;
  // A failed Start ends the process with status 1 before any device is attached.
  if (!simulator.Start(&error)) return Fail(error);
  for (const DeviceArgument& device : options.devices) {
    // Command-line devices are attached only after Start; each line reports the number the
    // simulator assigned.
    int32_t deviceId = simulator.AttachDevice(device.serial, device.productId);
    PrintLine("device " + std::to_string(deviceId) + " " + device.serial + " " +
              std::to_string(device.productId));
  }
  std::vector<std::unique_ptr<muxbridge::sim::UnixServiceServer>> unixServices;
  for (const ServiceArgument& service : options.unixServices) {
    auto server =
        std::make_unique<muxbridge::sim::UnixServiceServer>(service.where, service.config);
    server->SetObserver(PrintLine);
    // The first Unix service that fails to start ends the process with status 1.
    if (!server->Start(error)) return Fail(error);
    PrintLine("unix service " + muxbridge::sim::ServiceConfigText(service.config) + " on " +
              service.where);
    unixServices.push_back(std::move(server));
  }
  muxbridge::sim::ControlCommands commands(simulator);
  muxbridge::sim::ControlLoop control(commands);
  // Standard input is handed over only if it was open at start; -1 keeps the /dev/null placeholder
  // from being read as commands.
  if (!control.Start(inputOpen ? STDIN_FILENO : -1, PrintLine, options.controlPath, error)) {
    return Fail(error);
  }
  PrintLine("simulator ready on " + options.socketPath +
            (options.controlPath.empty() ? "" : ", control on " + options.controlPath));

  // Blocks with no time-out until a signal is pending or the control loop reports quit through its
  // descriptor.
  pollfd fds[2] = {{signalFd, POLLIN, 0}, {control.quitFd(), POLLIN, 0}};
  // A poll interrupted before either descriptor is ready is simply repeated.
  while (poll(fds, 2, -1) < 0 && errno == EINTR) {
  }
  signalfd_siginfo received{};
  // When both descriptors are ready the stop counts as a signal; the read consumes it and fills
  // ssi_signo for the final line.
  const bool bySignal = fds[0].revents != 0 && read(signalFd, &received, sizeof(received)) > 0;
  // Every serving part stops before the signal descriptor is closed and the final line is printed.
  simulator.Stop();
  for (auto& server : unixServices) server->Stop();
  control.Stop();
  close(signalFd);
  // For SIGTERM the line reads "simulator stopped (signal 15)".
  PrintLine(bySignal ? "simulator stopped (signal " + std::to_string(received.ssi_signo) + ")"
                     : std::string("simulator stopped"));
  // A quit and a signal both end with status 0.
  return 0;
}
