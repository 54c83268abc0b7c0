// The command line of muxbridge-sim: its options read into Options, and its
// --help text. Pure functions: callable from any thread.
#ifndef MUXBRIDGE_TOOLS_SIMULATOR_SIM_OPTIONS_H_
#define MUXBRIDGE_TOOLS_SIMULATOR_SIM_OPTIONS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "simulator/reply_policy.h"
#include "simulator/service_config.h"
#include "simulator/usbmuxd_simulator.h"

namespace muxbridge::sim {

struct TcpEndpoint {
  std::string host;  // an IPv4 or IPv6 address text, without brackets
  uint16_t port = 0;
};

struct ServiceArgument {
  std::string where;  // a device port, or a Unix socket path
  ServiceConfig config;
};

// The most clients --max-clients allows at once; each costs a thread.
inline constexpr uint64_t kMostClientsAllowed = 1000000;

struct Options {
  std::string socketPath = kDefaultSocketPath;
  bool noSocket = false;  // TCP only
  std::vector<TcpEndpoint> tcp;
  std::string controlPath;
  std::string buid = kDefaultBuid;
  std::vector<DeviceToAttach> devices;
  std::vector<ServiceArgument> services;
  std::vector<ServiceArgument> unixServices;
  size_t maxClients = kDefaultConnectionLimit;
};

enum class ParseOutcome { Run, Help, Version, Bad };

// Reads argv[1] on into `options`. Bad with a one-line reason in `error`
// (without the program's name); Help and Version as soon as they are seen.
ParseOutcome ParseOptions(int argc, const char* const* argv, Options& options, std::string& error);

// Reads "HOST:PORT" ("[HOST]:PORT" for IPv6), HOST an address text.
bool ParseTcpEndpoint(const std::string& text, TcpEndpoint& out);

// The --help text.
std::string UsageText();

}  // namespace muxbridge::sim

#endif  // MUXBRIDGE_TOOLS_SIMULATOR_SIM_OPTIONS_H_
