#ifndef MUXBRIDGE_RELAY_FORWARD_STATS_H_
#define MUXBRIDGE_RELAY_FORWARD_STATS_H_

#include <cstdint>
#include <map>
#include <string>

namespace muxbridge {

// The counters of one forward since it was added, kept on the relay's
// loop thread.
struct ForwardStats {
  uint64_t clientsNow = 0;   // accepted and not closed yet
  uint64_t connections = 0;  // clients that got a tunnel
  uint64_t bytesToDevice = 0;
  uint64_t bytesToClient = 0;
  // Clients refused or whose tunnel failed, by reason.
  std::map<std::string, uint64_t> failures;
};

}  // namespace muxbridge

#endif  // MUXBRIDGE_RELAY_FORWARD_STATS_H_
