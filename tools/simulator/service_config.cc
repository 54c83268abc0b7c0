/*
 * Builds service configurations and converts them to and from the colon-separated command-line
 * form. ParseServiceConfig handles relay first, splitting host from port at the last colon, and
 * splits every other form into at most four parts. It then matches the parts against each kind,
 * using ParseDecimal for numbers. ServiceConfigText writes the same form back.
 */
#include "simulator/service_config.h"

#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

namespace muxbridge::sim {

namespace {

// Yields at most maxParts parts; the last one keeps any further colons, so "a:b:c:d:e" with 4
// gives a, b, c and "d:e". Text without a colon yields one part, so parts[0] always exists.
std::vector<std::string> SplitColons(const std::string& text, size_t maxParts) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (parts.size() + 1 < maxParts) {
    size_t colon = text.find(':', start);
    if (colon == std::string::npos) break;
    parts.push_back(text.substr(start, colon - start));
    start = colon + 1;
  }
  parts.push_back(text.substr(start));
  return parts;
}

}  // namespace

ServiceConfig ServiceConfig::Echo() { return ServiceConfig(); }

ServiceConfig ServiceConfig::Sink(bool digest) {
  ServiceConfig config;
  config.kind = ServiceKind::Sink;
  config.digest = digest;
  return config;
}

ServiceConfig ServiceConfig::AcknowledgingSink(uint64_t bytes) {
  ServiceConfig config;
  config.kind = ServiceKind::Sink;
  config.byteLimit = bytes;
  return config;
}

ServiceConfig ServiceConfig::Source(std::optional<uint64_t> byteLimit,
                                    std::optional<uint32_t> seed) {
  ServiceConfig config;
  config.kind = ServiceKind::Source;
  config.byteLimit = byteLimit;
  config.seed = seed;
  return config;
}

ServiceConfig ServiceConfig::Relay(std::string host, uint16_t port) {
  ServiceConfig config;
  config.kind = ServiceKind::Relay;
  config.host = std::move(host);
  config.port = port;
  return config;
}

ServiceConfig ServiceConfig::Delay(uint32_t milliseconds) {
  ServiceConfig config;
  config.kind = ServiceKind::Delay;
  config.delayMilliseconds = milliseconds;
  return config;
}

ServiceConfig ServiceConfig::Serial() {
  ServiceConfig config;
  config.kind = ServiceKind::Serial;
  return config;
}

ServiceConfig ServiceConfig::Lockdown() {
  ServiceConfig config;
  config.kind = ServiceKind::Lockdown;
  return config;
}

bool ParseDecimal(const std::string& text, uint64_t max, uint64_t& out) {
  // The leading-digit check stops strtoull from taking a sign or spaces, since it would turn "-1"
  // into a huge value. errno catches overflow, and *end catches trailing characters.
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || value > max) return false;
  out = value;
  return true;
}

bool ParseServiceConfig(const std::string& text, ServiceConfig& out) {
  // The host of a relay may hold colons itself (an IPv6 address): its port
  // follows the last one.
  if (text.rfind("relay:", 0) == 0) {
    // The "relay:" prefix guarantees a colon at 5 or later. "relay:::1:8080" puts the last colon
    // at 9, giving host "::1" and port 8080. "relay:host" has its last colon at 5 and is rejected.
    size_t colon = text.rfind(':');
    uint64_t port;
    std::string host = text.substr(6, colon - 6);
    if (colon <= 6 || host.empty() || !ParseDecimal(text.substr(colon + 1), 65535, port) ||
        port == 0) {
      return false;
    }
    out = ServiceConfig::Relay(host, static_cast<uint16_t>(port));
    return true;
  }
  // Four parts let "source:1:2:3" be seen as one part too many and rejected, rather than folding
  // "2:3" into the seed.
  std::vector<std::string> parts = SplitColons(text, 4);
  const std::string& kind = parts[0];
  const struct {
    const char* name;
    ServiceConfig config;
  } plain[] = {{"echo", ServiceConfig::Echo()},
               {"serial", ServiceConfig::Serial()},
               {"lockdown", ServiceConfig::Lockdown()}};
  for (const auto& [name, config] : plain) {
    // Plain kinds take no argument. "echo:x" falls through and fails at the source check.
    if (kind != name || parts.size() != 1) continue;
    out = config;
    return true;
  }
  if (kind == "sink" && (parts.size() == 1 || (parts.size() == 2 && parts[1] == "digest"))) {
    out = ServiceConfig::Sink(parts.size() == 2);
    return true;
  }
  uint64_t value;
  // "sink:digest" was taken just above, so a second part reaching here must be a byte count.
  // "sink:0" is an acknowledging sink of zero bytes.
  if (kind == "sink" && parts.size() == 2 && ParseDecimal(parts[1], UINT64_MAX, value)) {
    out = ServiceConfig::AcknowledgingSink(value);
    return true;
  }
  // A day at most: longer is a typing mistake, not a slow device.
  if (kind == "delay" && parts.size() == 2 && ParseDecimal(parts[1], 86400000, value)) {
    // The limit of 86400000 fits in 32 bits, so the cast keeps the value.
    out = ServiceConfig::Delay(static_cast<uint32_t>(value));
    return true;
  }
  if (kind != "source" || parts.size() > 3) return false;
  std::optional<uint64_t> byteLimit;
  std::optional<uint32_t> seed;
  // "endless" leaves the limit empty, so "source:endless:7" is an endless stream seeded with 7. A
  // bare "source" is endless constant text.
  if (parts.size() >= 2 && parts[1] != "endless") {
    if (!ParseDecimal(parts[1], UINT64_MAX, value)) return false;
    byteLimit = value;
  }
  if (parts.size() == 3) {
    if (!ParseDecimal(parts[2], UINT32_MAX, value)) return false;
    seed = static_cast<uint32_t>(value);
  }
  out = ServiceConfig::Source(byteLimit, seed);
  return true;
}

std::string ServiceConfigText(const ServiceConfig& config) {
  switch (config.kind) {
    case ServiceKind::Echo:
      return "echo";
    case ServiceKind::Sink:
      // A byte limit is written in preference to the digest flag.
      if (config.byteLimit) return "sink:" + std::to_string(*config.byteLimit);
      return config.digest ? "sink:digest" : "sink";
    case ServiceKind::Source: {
      std::string text = "source:";
      // An unlimited source is written "endless" so that a seed still lands in the third part.
      text += config.byteLimit ? std::to_string(*config.byteLimit) : "endless";
      if (config.seed) text.append(":").append(std::to_string(*config.seed));
      return text;
    }
    case ServiceKind::Relay:
      return "relay:" + config.host + ":" + std::to_string(config.port);
    case ServiceKind::Delay:
      return "delay:" + std::to_string(config.delayMilliseconds);
    case ServiceKind::Serial:
      return "serial";
    case ServiceKind::Lockdown:
      return "lockdown";
  }
  // Reached only for a value outside the enumerators.
  return "";
}

}  // namespace muxbridge::sim
