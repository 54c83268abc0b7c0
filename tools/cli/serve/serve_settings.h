// What serve is asked to do: from its flags and its config file (TOML),
// the flags winning. Pure functions; callable from any thread.
#ifndef MUXBRIDGE_TOOLS_CLI_SERVE_SERVE_SETTINGS_H_
#define MUXBRIDGE_TOOLS_CLI_SERVE_SERVE_SETTINGS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/serve/metrics_server.h"
#include "cli/serve/port_map.h"
#include "platform/socket.h"
#include "usbmux/device_entry.h"

namespace muxbridge::cli::serve {

struct ServeSettings {
  std::vector<uint16_t> devicePorts;
  PortRange range;
  std::vector<std::string> udids;  // empty: every device
  ConnectionType prefer = ConnectionType::Usb;
  std::string stateFile;    // empty: DefaultStatePath()
  std::string controlPath;  // empty: DefaultControlPath()
  std::optional<HostPort> metrics;
  std::vector<ListenAddress> sources;  // empty: 127.0.0.1 and ::1
  bool closeWhenDetached = false;
  // Clients served at once over every forward (from the descriptors the
  // process may open, not from a flag).
  size_t maxConnections = SIZE_MAX;
};

// The flags, each set only when given.
struct ServeFlags {
  std::optional<std::vector<uint16_t>> devicePorts;
  std::optional<PortRange> range;
  std::optional<std::vector<std::string>> udids;
  std::optional<ConnectionType> prefer;
  std::optional<std::string> stateFile;
  std::optional<std::string> controlPath;
  std::optional<HostPort> metrics;
  std::optional<std::vector<ListenAddress>> sources;
  bool closeWhenDetached = false;
  std::string configFile;  // empty: none
};

// Parses serve's arguments (after the command's name); false with a usage
// error in `error`.
bool ParseServeArguments(const std::vector<std::string>& arguments, ServeFlags& flags,
                         std::string& error);

// The settings of the config file at `path` (none: the defaults) with the
// flags over them; false with `error` naming the file and what is wrong.
bool ResolveSettings(const ServeFlags& flags, ServeSettings& settings, std::string& error);

// "22,8100" as ports.
std::optional<std::vector<uint16_t>> ParsePortList(const std::string& text);

}  // namespace muxbridge::cli::serve

#endif  // MUXBRIDGE_TOOLS_CLI_SERVE_SERVE_SETTINGS_H_
