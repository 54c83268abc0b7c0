// What serve tells of itself at one moment: to `ctl list`, `ctl health`
// and the metrics. A plain value.
#ifndef MUXBRIDGE_TOOLS_CLI_SERVE_SERVE_STATUS_H_
#define MUXBRIDGE_TOOLS_CLI_SERVE_SERVE_STATUS_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "relay/forward_stats.h"

namespace muxbridge::cli::serve {

struct ForwardRow {
  std::string udid;        // a serial, or "any"
  std::string connection;  // "USB", "Network", or "" while the device is away
  uint16_t devicePort = 0;
  uint16_t localPort = 0;
  std::vector<std::string> hosts;  // listened on; empty while closed
  // "up" (listening, device attached), "waiting" (listening, device
  // away), "closed" (device away, --close-when-detached), "failed"
  // (cannot listen).
  std::string state;
  ForwardStats stats;
};

struct ServeStatus {
  std::vector<ForwardRow> forwards;
  std::map<std::string, bool> devices;  // every device known: attached or not
  bool daemonReachable = false;
  uint64_t daemonReconnects = 0;
};

}  // namespace muxbridge::cli::serve

#endif  // MUXBRIDGE_TOOLS_CLI_SERVE_SERVE_STATUS_H_
