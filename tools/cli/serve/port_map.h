// Which local port each device's port is forwarded on, kept so that a
// device finds its ports again after an unplug, a daemon restart or a
// restart of serve (the state file holds it). A plain value used by one
// thread.
#ifndef MUXBRIDGE_TOOLS_CLI_SERVE_PORT_MAP_H_
#define MUXBRIDGE_TOOLS_CLI_SERVE_PORT_MAP_H_

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace muxbridge::cli::serve {

struct PortRange {
  uint16_t first = 20000;
  uint16_t last = 29999;
};

// "FIRST-LAST" with 1 <= FIRST <= LAST <= 65535.
std::optional<PortRange> ParsePortRange(const std::string& text);

class PortMap {
 public:
  struct Assignment {
    std::string serial;
    uint16_t devicePort = 0;
    uint16_t localPort = 0;
  };

  explicit PortMap(PortRange range) : range_(range) {}

  // The device was seen at `time` (milliseconds since the epoch).
  void Seen(const std::string& serial, int64_t time);
  // The local port of `serial`'s `devicePort`, if it has one.
  std::optional<uint16_t> Find(const std::string& serial, uint16_t devicePort) const;
  // The device port (and serial) forwarded on `localPort`, if any.
  std::optional<Assignment> Owner(uint16_t localPort) const;

  // The local port of `serial`'s `devicePort`: the one it holds, else the
  // first free port of the range that `skip` does not rule out, else (the
  // range full) a port in the range that `skip` allows of the device seen
  // least recently among those `present` says are not attached, whose
  // assignment is given up and returned in `evicted`. Nothing when no port
  // can be had.
  std::optional<uint16_t> Assign(const std::string& serial, uint16_t devicePort,
                                 const std::function<bool(uint16_t)>& skip,
                                 const std::function<bool(const std::string&)>& present,
                                 std::optional<Assignment>& evicted);
  // Holds `localPort` for `serial`'s `devicePort` (a port chosen by hand);
  // false when another assignment has it.
  bool Put(const std::string& serial, uint16_t devicePort, uint16_t localPort);
  // Gives up the assignment on `localPort`; false when there is none.
  bool Release(uint16_t localPort);

  std::vector<Assignment> Assignments() const;
  const PortRange& range() const { return range_; }
  // New assignments come from `range`; those held stay.
  void SetRange(PortRange range) { range_ = range; }

  // The state file's form, and back: nothing, with `error`, for a value
  // that is not one.
  nlohmann::json ToJson() const;
  static std::optional<PortMap> FromJson(const nlohmann::json& value, PortRange range,
                                         std::string& error);

 private:
  struct Device {
    int64_t lastSeen = 0;
    std::map<uint16_t, uint16_t> ports;  // device port to local port
  };

  PortRange range_;
  std::map<std::string, Device> devices_;
  std::map<uint16_t, std::pair<std::string, uint16_t>> owners_;  // local port to its owner
};

}  // namespace muxbridge::cli::serve

#endif  // MUXBRIDGE_TOOLS_CLI_SERVE_PORT_MAP_H_
