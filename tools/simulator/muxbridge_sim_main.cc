// muxbridge-sim: a simulated usbmuxd daemon with simulated devices and
// device services, driven live from standard input or a control socket.
// Serves until "quit", SIGINT, SIGTERM or SIGHUP; see UsageText().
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

#include "platform/unique_fd.h"
#include "simulator/control_commands.h"
#include "simulator/control_loop.h"
#include "simulator/descriptor_limit.h"
#include "simulator/safe_text.h"
#include "simulator/service_config.h"
#include "simulator/sim_options.h"
#include "simulator/unix_service_server.h"
#include "simulator/usbmuxd_simulator.h"

namespace {

using muxbridge::UniqueFd;
using muxbridge::sim::DeviceText;
using muxbridge::sim::Options;
using muxbridge::sim::ServiceArgument;
using UnixServices = std::vector<std::unique_ptr<muxbridge::sim::UnixServiceServer>>;

// One line to standard output, flushed; lines from different threads never
// interleave (one stdio call each).
void PrintLine(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// A line on standard error; what it quotes of serials or paths escaped.
void PrintError(const std::string& line) {
  std::fprintf(stderr, "muxbridge-sim: %s\n", muxbridge::sim::EscapedText(line).c_str());
}

int Fail(const std::string& reason) {
  PrintError(reason);
  return 1;
}

// Gives a standard stream closed at start /dev/null before anything else is
// opened, so no descriptor of ours takes its number: the control loop would
// read it as input, or lines would be printed into it. True when standard
// input was really open, and so is to be read.
bool OpenClosedStandardStreams() {
  const bool inputOpen = fcntl(STDIN_FILENO, F_GETFD) >= 0;
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) < 0) open("/dev/null", O_RDWR);  // the lowest free number: fd
  }
  return inputOpen;
}

// The stop signals, blocked on every thread (so before any thread exists)
// and taken through the descriptor returned; none when it cannot be made.
UniqueFd TakeStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A reader that went away must not end the process either.
  signal(SIGPIPE, SIG_IGN);
  // Started in the background of an interactive shell, reading the terminal
  // would stop the process; ignored, the read fails and input just ends.
  signal(SIGTTIN, SIG_IGN);
  return UniqueFd(signalfd(-1, &signals, SFD_CLOEXEC));
}

// Configures and starts the daemon, then attaches the devices of the
// command line; false with the reason in `error`.
bool StartDaemon(muxbridge::sim::UsbmuxdSimulator& simulator, const Options& options,
                 std::string& error) {
  simulator.SetObserver(PrintLine);
  simulator.SetConnectionLimit(options.maxClients);
  simulator.policy().SetBuid(options.buid);
  for (const ServiceArgument& service : options.services) {
    const auto port = static_cast<uint16_t>(std::stoul(service.where));
    simulator.policy().AddService(port, service.config);
  }
  if (!simulator.Start(&error)) return false;
  for (const muxbridge::sim::TcpEndpoint& endpoint : options.tcp) {
    if (!simulator.StartTcp(endpoint.host, endpoint.port, &error)) return false;
  }
  for (const muxbridge::sim::DeviceToAttach& device : options.devices) {
    const int32_t deviceId = simulator.AttachDevice(device);
    for (const muxbridge::sim::SimulatedDevice& attached : simulator.Devices()) {
      if (attached.deviceId != deviceId) continue;
      PrintLine("device " + muxbridge::sim::EscapedText(DeviceText(attached)));
    }
  }
  return true;
}

// "PATH and HOST:PORT ...": where the daemon is served.
std::string ServedPlaces(const muxbridge::sim::UsbmuxdSimulator& simulator) {
  std::string places = simulator.socketPath();
  for (const std::string& address : simulator.TcpAddresses()) {
    places += (places.empty() ? "" : " and ") + address;
  }
  return places;
}

bool StartUnixServices(const Options& options, UnixServices& servers, std::string& error) {
  for (const ServiceArgument& service : options.unixServices) {
    auto server =
        std::make_unique<muxbridge::sim::UnixServiceServer>(service.where, service.config);
    server->SetObserver(PrintLine);
    if (!server->Start(error)) return false;
    PrintLine("unix service " + muxbridge::sim::ServiceConfigText(service.config) + " on " +
              service.where);
    servers.push_back(std::move(server));
  }
  return true;
}

// Waits for a stop signal or a quit; the signal's number, or 0 for a quit.
uint32_t WaitForStop(int signalFd, int quitFd) {
  pollfd fds[2] = {{signalFd, POLLIN, 0}, {quitFd, POLLIN, 0}};
  while (poll(fds, 2, -1) < 0 && errno == EINTR) {
  }
  signalfd_siginfo received{};
  const bool bySignal = fds[0].revents != 0 && read(signalFd, &received, sizeof(received)) > 0;
  return bySignal ? received.ssi_signo : 0;
}

// The options, or the process's exit for help, version and bad arguments.
Options ReadCommandLine(int argc, char** argv) {
  Options options;
  std::string error;
  switch (muxbridge::sim::ParseOptions(argc, argv, options, error)) {
    case muxbridge::sim::ParseOutcome::Run:
      return options;
    case muxbridge::sim::ParseOutcome::Help:
      std::fputs(muxbridge::sim::UsageText().c_str(), stdout);
      std::exit(0);
    case muxbridge::sim::ParseOutcome::Version:
      std::printf("muxbridge-sim %s\n", MUXBRIDGE_VERSION);
      std::exit(0);
    case muxbridge::sim::ParseOutcome::Bad:
      break;
  }
  PrintError(error);
  std::fputs("muxbridge-sim --help lists the options\n", stderr);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  const bool inputOpen = OpenClosedStandardStreams();
  const Options options = ReadCommandLine(argc, argv);
  std::string warning;
  if (!muxbridge::sim::MakeRoomForClients(options.maxClients, warning)) PrintError(warning);
  const UniqueFd signalFd = TakeStopSignals();
  if (!signalFd.valid()) return Fail("signalfd failed");

  std::string error;
  muxbridge::sim::UsbmuxdSimulator simulator(options.noSocket ? "" : options.socketPath);
  UnixServices unixServices;
  if (!StartDaemon(simulator, options, error) || !StartUnixServices(options, unixServices, error)) {
    return Fail(error);
  }
  muxbridge::sim::ControlCommands commands(simulator);
  muxbridge::sim::ControlLoop control(commands);
  if (!control.Start(inputOpen ? STDIN_FILENO : -1, PrintLine, options.controlPath, error)) {
    return Fail(error);
  }
  PrintLine("simulator ready on " + ServedPlaces(simulator) +
            (options.controlPath.empty() ? "" : ", control on " + options.controlPath));

  const uint32_t signal = WaitForStop(signalFd.get(), control.quitFd());
  simulator.Stop();
  for (auto& server : unixServices) server->Stop();
  control.Stop();
  PrintLine(signal != 0 ? "simulator stopped (signal " + std::to_string(signal) + ")"
                        : std::string("simulator stopped"));
  return 0;
}
