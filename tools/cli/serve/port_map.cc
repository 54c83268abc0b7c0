/*
 * Keeps a persistent map from (device serial, device port) to local port, together with its
 * inverse owners_. Put and Release are the only places that change both, which keeps them in step.
 * Assign reuses a held port, else takes the first free port in the range, else takes one from the
 * absent device seen least recently. ToJson and FromJson write and read the map as JSON of version
 * kStateVersion; FromJson rebuilds through Put, so duplicates are refused.
 */
#include "cli/serve/port_map.h"

#include <nlohmann/json.hpp>

namespace muxbridge::cli::serve {
namespace {

using nlohmann::json;

constexpr int kStateVersion = 1;

// Allowing at most five digits keeps value from overflowing. "65536" and "0" are refused.
std::optional<uint16_t> ParsePort(const std::string& text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

}  // namespace

// Splits at the first dash: "20000-29999" gives {20000, 29999}, while "30000-20000" and "-5" are
// refused.
std::optional<PortRange> ParsePortRange(const std::string& text) {
  const size_t dash = text.find('-');
  if (dash == std::string::npos) return std::nullopt;
  const auto first = ParsePort(text.substr(0, dash));
  const auto last = ParsePort(text.substr(dash + 1));
  if (!first || !last || *first > *last) return std::nullopt;
  return PortRange{*first, *last};
}

// Creates the device entry when it is new.
void PortMap::Seen(const std::string& serial, int64_t time) { devices_[serial].lastSeen = time; }

std::optional<uint16_t> PortMap::Find(const std::string& serial, uint16_t devicePort) const {
  const auto device = devices_.find(serial);
  if (device == devices_.end()) return std::nullopt;
  const auto port = device->second.ports.find(devicePort);
  if (port == device->second.ports.end()) return std::nullopt;
  return port->second;
}

std::optional<PortMap::Assignment> PortMap::Owner(uint16_t localPort) const {
  const auto found = owners_.find(localPort);
  if (found == owners_.end()) return std::nullopt;
  return Assignment{found->second.first, found->second.second, localPort};
}

std::optional<uint16_t> PortMap::Assign(const std::string& serial, uint16_t devicePort,
                                        const std::function<bool(uint16_t)>& skip,
                                        const std::function<bool(const std::string&)>& present,
                                        std::optional<Assignment>& evicted) {
  evicted.reset();
  // A held port is returned even when it lies outside the current range or skip would reject it.
  if (const auto held = Find(serial, devicePort)) return held;
  // The loop variable is 32-bit, so a range ending at 65535 does not wrap to 0 and loop forever.
  for (uint32_t port = range_.first; port <= range_.last; ++port) {
    const auto candidate = static_cast<uint16_t>(port);
    if (owners_.count(candidate) == 0 && !skip(candidate)) {
      Put(serial, devicePort, candidate);
      return candidate;
    }
  }
  // The range is full: the device seen least recently that is away gives
  // up one port inside the range that `skip` allows (not one a forward
  // added by hand holds, say).
  std::optional<int64_t> oldest;
  // Skips the requester and every present device. The strict comparison keeps the earliest
  // lastSeen, and ties keep the first in map order. A device's first port that is inside the range
  // and not skipped is taken; a device with no such port never updates oldest. With A last seen at
  // 100 and B at 50, both away, B gives up its port.
  for (const auto& [owner, device] : devices_) {
    if (owner == serial || present(owner)) continue;
    if (oldest && device.lastSeen >= *oldest) continue;
    for (const auto& [devicePortOfOwner, local] : device.ports) {
      if (local >= range_.first && local <= range_.last && !skip(local)) {
        evicted = Assignment{owner, devicePortOfOwner, local};
        oldest = device.lastSeen;
        break;
      }
    }
  }
  // The taken port is reported in evicted, so the caller knows which assignment ended.
  if (!evicted) return std::nullopt;
  Release(evicted->localPort);
  Put(serial, devicePort, evicted->localPort);
  return evicted->localPort;
}

// Returns false when the local port belongs to another pair and true when it is already this
// pair's. The pair's previous local port is removed from owners_, so each device port maps to one
// local port.
bool PortMap::Put(const std::string& serial, uint16_t devicePort, uint16_t localPort) {
  const auto owner = owners_.find(localPort);
  if (owner != owners_.end()) {
    return owner->second == std::make_pair(serial, devicePort);
  }
  Device& device = devices_[serial];
  const auto previous = device.ports.find(devicePort);
  if (previous != device.ports.end()) owners_.erase(previous->second);
  device.ports[devicePort] = localPort;
  owners_[localPort] = {serial, devicePort};
  return true;
}

bool PortMap::Release(uint16_t localPort) {
  const auto owner = owners_.find(localPort);
  if (owner == owners_.end()) return false;
  const auto device = devices_.find(owner->second.first);
  device->second.ports.erase(owner->second.second);
  // A device without ports is kept: its time of last sight still counts.
  owners_.erase(owner);
  return true;
}

std::vector<PortMap::Assignment> PortMap::Assignments() const {
  std::vector<Assignment> all;
  for (const auto& [port, owner] : owners_) all.push_back({owner.first, owner.second, port});
  return all;
}

json PortMap::ToJson() const {
  json devices = json::object();
  for (const auto& [serial, device] : devices_) {
    json ports = json::object();
    // JSON keys are strings, so device ports are written as text; FromJson parses them back with
    // ParsePort.
    for (const auto& [devicePort, local] : device.ports) ports[std::to_string(devicePort)] = local;
    devices[serial] = {{"last_seen_ms", device.lastSeen}, {"ports", ports}};
  }
  return {{"version", kStateVersion}, {"devices", devices}};
}

// The range only governs later calls to Assign; loaded ports outside it are kept. Any bad entry
// fails the whole load, and a missing last_seen_ms counts as 0.
std::optional<PortMap> PortMap::FromJson(const json& value, PortRange range, std::string& error) {
  // Checked by type first: json's value() throws on a wrongly typed one.
  const bool versioned = value.is_object() && value.contains("version") &&
                         value["version"].is_number_integer() &&
                         value["version"].get<int64_t>() == kStateVersion;
  if (!versioned || !value.contains("devices") || !value["devices"].is_object()) {
    error = "not a port map of version " + std::to_string(kStateVersion);
    return std::nullopt;
  }
  PortMap map(range);
  for (const auto& [serial, device] : value["devices"].items()) {
    if (!device.is_object() || !device.contains("ports") || !device["ports"].is_object() ||
        !device.value("last_seen_ms", json(0)).is_number_integer()) {
      error = "device " + serial + ": no ports";
      return std::nullopt;
    }
    map.Seen(serial, device.value("last_seen_ms", int64_t{0}));
    for (const auto& [devicePort, local] : device["ports"].items()) {
      const auto parsed = ParsePort(devicePort);
      // The local port must be an unsigned integer from 1 to 65535, so a negative number fails.
      // Put's false catches a local port given to two pairs.
      if (!parsed || !local.is_number_unsigned() || local.get<uint64_t>() == 0 ||
          local.get<uint64_t>() > 65535 ||
          !map.Put(serial, *parsed, static_cast<uint16_t>(local.get<uint64_t>()))) {
        error = "device " + serial + ": port " + devicePort + " unusable or given twice";
        return std::nullopt;
      }
    }
  }
  return map;
}

}  // namespace muxbridge::cli::serve
