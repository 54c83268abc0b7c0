/*
 * Starts each relay kind as child processes through Run, which keeps every ChildProcess in
 * processes_ so that pids() and Stop() cover them all. StartForAllServices gives each device port
 * its own LocalPort; StartForEchoes points many local ports at the one echo port. Both report
 * success only after the relay answers an echo. OurCommand builds the muxbridge command line for
 * "ours" and "before". After a failed start, the processes already launched keep running until
 * Stop or destruction.
 */
#include "relays.h"

#include <algorithm>

#include "log_folder.h"
#include "simulated_device.h"
#include "testing/test_client.h"
#include "testing/wait.h"

namespace muxbridge::bench {

namespace {

// Example: kEchoPort maps to 27000 and kEchoPort + 3 to 27003.
constexpr uint16_t kLocalBase = 27000;  // + (device port - kEchoPort)
// Where "share" serves the daemon's protocol to its iproxy.
constexpr char kShareHost[] = "127.0.0.1";
constexpr uint16_t kSharePort = 27990;

std::string Pair(uint16_t localPort, uint16_t devicePort) {
  return std::to_string(localPort) + ":" + std::to_string(devicePort);
}

}  // namespace

uint16_t LocalPort(uint16_t devicePort) {
  return static_cast<uint16_t>(kLocalBase + devicePort - kEchoPort);
}

bool Relay::StartForAllServices() {
  // "none" runs nothing; ClientEndpoint sends its clients straight to the service socket.
  if (name_ == "none") return true;
  std::vector<std::string> pairs;
  for (uint16_t port : kDevicePorts) pairs.push_back(Pair(LocalPort(port), port));
  if (name_ == "socat") {
    for (uint16_t port : kDevicePorts) {
      // socat takes one port per process; `fork` serves each accepted connection in a child of its
      // own.
      if (!Run({"socat", "-b131072",
                "TCP-LISTEN:" + std::to_string(LocalPort(port)) +
                    ",bind=127.0.0.1,reuseaddr,fork,backlog=128",
                "UNIX-CONNECT:" + SimulatedDevice::ServicePath(port)})) {
        return false;
      }
    }
  } else if (name_ == "share") {
    // iproxy, as a client on another machine runs it, reaching the daemon
    // through `muxbridge share`.
    const std::string address = std::string(kShareHost) + ":" + std::to_string(kSharePort);
    // iproxy is started only once share accepts TCP on its address, so the daemon is already
    // reachable when iproxy starts.
    if (!Run(OurCommand({"share", "--all", "--listen", address})) ||
        !testing::WaitUntil([] { return testing::ConnectTcp(kShareHost, kSharePort).valid(); })) {
      return false;
    }
    // env sets USBMUXD_SOCKET_ADDRESS for iproxy alone.
    pairs.insert(pairs.begin(), {"/usr/bin/env", "USBMUXD_SOCKET_ADDRESS=" + address, "iproxy"});
    if (!Run(pairs)) return false;
  } else {
    // iproxy runs as given; "ours" and "before" run `forward` through OurCommand.
    pairs.insert(pairs.begin(), name_ == "iproxy" ? "iproxy" : "forward");
    if (!Run(name_ == "iproxy" ? pairs : OurCommand(pairs))) return false;
  }
  // Readiness is judged by the echo service's port alone.
  return WaitForEcho(ClientEndpoint(kEchoPort));
}

bool Relay::StartForEchoes(uint16_t first, int count) {
  // Example: 40 ports with iproxy run as processes of 16, 16 and 8 pairs; any other relay takes
  // all of them in one process.
  const int perProcess = name_ == "iproxy" ? kIproxyPairs : count;
  for (int start = 0; start < count; start += perProcess) {
    std::vector<std::string> argv = {name_ == "iproxy" ? "iproxy" : "forward"};
    for (int i = start; i < std::min(count, start + perProcess); ++i) {
      argv.push_back(Pair(static_cast<uint16_t>(first + i), kEchoPort));
    }
    if (!Run(name_ == "iproxy" ? argv : OurCommand(argv))) return false;
  }
  for (int i = 0; i < count; ++i) {
    // Every port must echo, not only the first one.
    if (!WaitForEcho(Endpoint{static_cast<uint16_t>(first + i), ""})) return false;
  }
  return true;
}

bool Relay::StartWatching() {
  // The && short-circuits, so other relays return false without starting anything.
  return (name_ == "ours" || name_ == "before") && Run(OurCommand({"watch"}));
}

void Relay::Stop() {
  // Clearing the vector destroys the ChildProcess objects once each has been stopped.
  for (auto& process : processes_) process->Stop();
  processes_.clear();
}

Endpoint Relay::ClientEndpoint(uint16_t devicePort) const {
  if (name_ == "none") return SimulatedDevice::Service(devicePort);
  return Endpoint{LocalPort(devicePort), ""};
}

std::vector<pid_t> Relay::pids() const {
  std::vector<pid_t> pids;
  for (const auto& process : processes_) pids.push_back(process->pid());
  return pids;
}

std::vector<std::string> Relay::OurCommand(const std::vector<std::string>& arguments) const {
  std::vector<std::string> argv = {name_ == "before" ? programs_.beforeCli : programs_.cli};
  if (name_ == "before" && !programs_.beforeLibrary.empty()) {
    // --library goes before the subcommand and its arguments.
    argv.insert(argv.end(), {"--library", programs_.beforeLibrary});
  }
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return argv;
}

bool Relay::Run(const std::vector<std::string>& argv) {
  testing::ChildOptions options;
  options.pipeInput = false;
  // Every process of a relay writes to the same log, LogPath(name_).
  options.outputFile = LogPath(name_);
  // The process is stored before Start, so even one that fails to start is tracked and stopped
  // later.
  processes_.push_back(std::make_unique<testing::ChildProcess>());
  return processes_.back()->Start(argv, options);
}

}  // namespace muxbridge::bench
