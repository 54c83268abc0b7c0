/*
 * Starts the simulator process with every bench service offered twice, once on its device port and
 * once on a Unix socket in /run/bench, and counts the device as ready once the echo service
 * answers on its socket. ServicePath takes the socket name from ServiceNames, while Start builds
 * each service's spec with its byte counts and delay.
 */
#include "simulated_device.h"

#include <sys/stat.h>

#include <map>

#include "log_folder.h"

namespace muxbridge::bench {

namespace {

constexpr char kServiceFolder[] = "/run/bench";

const std::map<uint16_t, std::string>& ServiceNames() {
  static const std::map<uint16_t, std::string> names = {
      {kEchoPort, "echo"}, {kSinkPort, "sink"},   {kSourcePort, "source"},
      {kBlipPort, "blip"}, {kThinkPort, "think"}, {kBulkPort, "bulk"}};
  return names;
}

}  // namespace

bool SimulatedDevice::Start(const std::string& simulator, uint64_t transferBytes) {
  // The result is not checked, so a folder that already exists does not stop the start.
  mkdir(kServiceFolder, 0755);
  const std::map<uint16_t, std::string> services = {
      {kEchoPort, "echo"},
      {kSinkPort, "sink:" + std::to_string(transferBytes)},
      {kSourcePort, "source:" + std::to_string(transferBytes)},
      {kBlipPort, "source:1"},
      {kThinkPort, "delay:" + std::to_string(kThinkMilliseconds)},
      {kBulkPort, "source:" + std::to_string(kBulkBytes)}};
  std::vector<std::string> argv = {simulator, "--device", "BENCH-DEVICE-1"};
  for (const auto& [port, service] : services) {
    // Each service adds four arguments; with transferBytes 1024, port 7001 gives "--service
    // 7001=sink:1024 --unix-service /run/bench/sink=sink:1024".
    argv.insert(argv.end(), {"--service", std::to_string(port) + "=" + service, "--unix-service",
                             ServicePath(port) + "=" + service});
  }
  testing::ChildOptions options;
  options.pipeInput = false;
  options.outputFile = LogPath("simulator");
  // An echo answer on the echo service's Unix socket is the only sign taken that the simulator
  // serves.
  return simulator_.Start(argv, options) && WaitForEcho(Service(kEchoPort));
}

std::string SimulatedDevice::ServicePath(uint16_t devicePort) {
  // at() throws std::out_of_range for a port not in ServiceNames.
  return std::string(kServiceFolder) + "/" + ServiceNames().at(devicePort);
}

}  // namespace muxbridge::bench
