// Runs a simulated device service (service_config.h) on one connected client.
// Each call runs on the calling thread until the service ends; calls on
// different descriptors are independent.
#ifndef MUXBRIDGE_TOOLS_SIMULATOR_SERVICE_RUNNER_H_
#define MUXBRIDGE_TOOLS_SIMULATOR_SERVICE_RUNNER_H_

#include <cstdint>
#include <string>

#include "platform/stop_flag.h"
#include "platform/unique_fd.h"
#include "simulator/service_config.h"
#include "simulator/usbmuxd_messages.h"

namespace muxbridge::sim {

// What one finished service connection did.
struct ServiceRecord {
  ServiceKind kind = ServiceKind::Echo;
  uint16_t port = 0;  // device port, host byte order (0 on a Unix service)
  int32_t deviceId = 0;
  uint64_t connection = 0;  // 1-based number of the accepted connection
  // Sink: bytes received. Source, serial: bytes sent. Echo: bytes echoed
  // back. Relay: bytes passed from the client to the server. Lockdown:
  // requests received.
  uint64_t byteCount = 0;
  // Sink with digest: FNV-1a 64 of the bytes received (pseudo_random_stream.h);
  // zero otherwise.
  uint64_t digest = 0;
  // Sink, echo, relay, lockdown: the client ended with an orderly end of
  // stream. Source, serial: every byte was sent. False when an error or the simulator cut
  // the connection short.
  bool completed = false;
};

// For a relay: a blocking, close-on-exec TCP connection to its server, or
// none with the reason in `error` (also when `stop` is set meanwhile).
UniqueFd ConnectRelayServer(const ServiceConfig& config, const StopFlag& stop, std::string& error);

// Serves the client on `fd` (owned by the caller) as `config` says until the
// service ends or `stop` is set. The serial and lockdown services tell of
// `device`. A relay needs `server` from ConnectRelayServer. Fills kind,
// byteCount, digest and completed of the result.
ServiceRecord RunService(int fd, const ServiceConfig& config, const StopFlag& stop,
                         const SimulatedDevice& device = {}, UniqueFd server = UniqueFd());

// One line describing a finished run, for the command line's log.
std::string ServiceRecordText(const ServiceRecord& record);

}  // namespace muxbridge::sim

#endif  // MUXBRIDGE_TOOLS_SIMULATOR_SERVICE_RUNNER_H_
