/*
 * Turns serve's command line and TOML config file into ServeSettings. ParseServeArguments runs
 * getopt_long over the arguments and hands each flag to Take, which validates it and records it in
 * ServeFlags only when given; lists grow with each repetition. ResolveSettings starts from the
 * defaults, lays the config file over them through ApplyFile, which rejects unknown keys before
 * applying any, and lays the given flags over that. At least one device port must result. Source
 * addresses from either place are canonicalised and merged so that each host appears once.
 */
#include "cli/serve/serve_settings.h"

#include <arpa/inet.h>
#include <getopt.h>
#include <toml++/toml.h>

#include <algorithm>

#include "cli/source_address.h"
#include "platform/socket.h"

namespace muxbridge::cli::serve {
namespace {

// Long-only flags start at 256 so that their codes cannot collide with a short option character or
// with getopt's '?' and ':'.
enum Flag {
  kPort = 256,
  kRange,
  kUdid,
  kPrefer,
  kState,
  kControl,
  kMetrics,
  kSource,
  kClose,
  kConfig
};

// --device is a second name for --udid; both map to kUdid.
constexpr option kFlags[] = {
    {"port", required_argument, nullptr, kPort},
    {"range", required_argument, nullptr, kRange},
    {"udid", required_argument, nullptr, kUdid},
    {"device", required_argument, nullptr, kUdid},
    {"prefer", required_argument, nullptr, kPrefer},
    {"state", required_argument, nullptr, kState},
    {"control", required_argument, nullptr, kControl},
    {"metrics", required_argument, nullptr, kMetrics},
    {"source", required_argument, nullptr, kSource},
    {"close-when-detached", no_argument, nullptr, kClose},
    {"config", required_argument, nullptr, kConfig},
    {nullptr, 0, nullptr, 0},
};

std::optional<ConnectionType> ParsePrefer(const std::string& text) {
  if (text == "usb") return ConnectionType::Usb;
  if (text == "network") return ConnectionType::Network;
  return std::nullopt;
}

// The list is created on first use, so a flag given at all overrides the file even with one value,
// and repeats add up: -u A -u B gives [A, B].
template <typename T>
void Append(std::optional<std::vector<T>>& list, const T& value) {
  if (!list) list.emplace();
  list->push_back(value);
}

// `host` as inet_ntop writes it, so that two spellings of one address
// compare equal.
std::string CanonicalHost(const std::string& host) {
  // The buffer has room for an IPv6 address, which also fits an IPv4 one. Example: "::0001" comes
  // back as "::1", while a host name parses in neither family and is returned unchanged.
  unsigned char bytes[sizeof(in6_addr)];
  char text[INET6_ADDRSTRLEN];
  for (const int family : {AF_INET, AF_INET6}) {
    if (inet_pton(family, host.c_str(), bytes) == 1 &&
        inet_ntop(family, bytes, text, sizeof text) != nullptr) {
      return text;
    }
  }
  return host;
}

// Adds `more` to `list`, each address once: one given twice (or by
// localhost and by number) would otherwise be bound twice, and every port
// look taken. One asked for outright is no longer optional.
void AddSources(std::vector<ListenAddress>& list, const std::vector<ListenAddress>& more) {
  for (const ListenAddress& address : more) {
    const std::string host = CanonicalHost(address.host);
    const auto known = std::find_if(list.begin(), list.end(),
                                    [&](const ListenAddress& each) { return each.host == host; });
    if (known == list.end()) {
      list.push_back({host, address.optional});
    } else {
      // An address stays optional only while every mention of it is optional: an optional "::1"
      // followed by a required "::1" leaves it required.
      known->optional = known->optional && address.optional;
    }
  }
}

// One flag's value into `flags`; false with `error`.
bool Take(int flag, const std::string& value, ServeFlags& flags, std::string& error) {
  switch (flag) {
    case kPort:
      // Each --port adds its ports to those of earlier ones.
      if (const auto ports = ParsePortList(value)) {
        for (uint16_t port : *ports) Append(flags.devicePorts, port);
        return true;
      }
      error = "'" + value + "' is not DEVICEPORT[,DEVICEPORT...] (ports 1 to 65535)";
      return false;
    case kRange:
      flags.range = ParsePortRange(value);
      if (!flags.range) error = "'" + value + "' is not a range FIRST-LAST of ports";
      return flags.range.has_value();
    case kUdid:
      // An empty serial is refused rather than added.
      if (value.empty()) error = "the serial of -u is empty";
      if (!value.empty()) Append(flags.udids, value);
      return !value.empty();
    case kPrefer:
      flags.prefer = ParsePrefer(value);
      if (!flags.prefer) error = "--prefer takes usb or network, not '" + value + "'";
      return flags.prefer.has_value();
    case kState:
      flags.stateFile = value;
      return true;
    case kControl:
      flags.controlPath = value;
      return true;
    case kMetrics:
      flags.metrics = ParseHostPort(value);
      if (!flags.metrics) error = "'" + value + "' is not ADDR:PORT with a numeric address";
      return flags.metrics.has_value();
    case kSource: {
      // As forward takes it: an address, localhost, or a host name.
      std::string why;
      const std::vector<ListenAddress> addresses = ResolveSource(value, why);
      // The list is created before the check; on failure the whole parse fails anyway.
      if (!flags.sources) flags.sources.emplace();
      AddSources(*flags.sources, addresses);
      if (addresses.empty()) error = "'" + value + "' to listen on: " + why;
      return !addresses.empty();
    }
    case kClose:
      flags.closeWhenDetached = true;
      return true;
    case kConfig:
      flags.configFile = value;
      return true;
  }
  // Reached only for a code the switch does not handle.
  error = "unknown option";
  return false;
}

template <typename T>
std::optional<T> Value(const toml::table& table, const char* key, std::string& error) {
  // There are three outcomes: an absent key gives nothing and leaves `error` alone, a key of
  // another type gives nothing and sets `error`, and otherwise the value is returned.
  const toml::node* node = table.get(key);
  if (node == nullptr) return std::nullopt;
  if (const auto value = node->value<T>()) return *value;
  error = std::string(key) + " has the wrong type";
  return std::nullopt;
}

// Applies the file's settings; false with `error`.
bool ApplyFile(const toml::table& table, ServeSettings& settings, std::string& error) {
  static constexpr const char* kKeys[] = {"ports",   "range",   "udids",
                                          "prefer",  "state",   "control",
                                          "metrics", "sources", "close_when_detached"};
  // Every key is checked before any is applied, so a misspelt key fails the file without applying
  // half of it.
  for (const auto& [key, node] : table) {
    bool known = false;
    for (const char* each : kKeys) known = known || key.str() == each;
    if (!known) {
      error = "unknown setting '" + std::string(key.str()) + "'";
      return false;
    }
  }
  // Ports given in the file replace the defaults outright. Each must be an integer from 1 to
  // 65535; an empty list leaves none, which ResolveSettings refuses unless flags give ports.
  if (const toml::array* ports = table.get_as<toml::array>("ports")) {
    settings.devicePorts.clear();
    for (const toml::node& each : *ports) {
      const auto port = each.value<int64_t>();
      if (!port || *port < 1 || *port > 65535) {
        error = "ports: each must be a port, 1 to 65535";
        return false;
      }
      settings.devicePorts.push_back(static_cast<uint16_t>(*port));
    }
  } else if (table.contains("ports")) {
    error = "ports must be a list of ports";
    return false;
  }
  for (const char* key : {"udids", "sources"}) {
    if (!table.contains(key)) continue;
    const toml::array* list = table.get_as<toml::array>(key);
    const bool sources = std::string(key) == "sources";
    std::vector<std::string> udids;
    std::vector<ListenAddress> addresses;
    // `list` doubles as the failure mark: a non-string entry, an empty string, or a source that
    // resolves to nothing sets it to null, which also ends the loop. A key that is not an array
    // starts null and fails the same way.
    for (size_t i = 0; list != nullptr && i < list->size(); ++i) {
      const auto text = list->get(i)->value<std::string>();
      std::string why;
      const std::vector<ListenAddress> resolved =
          text && sources ? ResolveSource(*text, why) : std::vector<ListenAddress>{};
      if (!text || text->empty() || (sources && resolved.empty())) list = nullptr;
      // Strings are collected for udids; for udids `resolved` is always empty, so AddSources
      // changes nothing.
      if (text) udids.push_back(*text);
      AddSources(addresses, resolved);
    }
    if (list == nullptr) {
      error = std::string(key) + " must be a list of " + (sources ? "addresses" : "serials");
      return false;
    }
    if (sources) {
      settings.sources = addresses;
    } else {
      settings.udids = udids;
    }
  }
  // The remaining keys are still read after one fails. Each failure sets `error`, the latest
  // message wins, and the function fails at the end if any was set.
  if (const auto range = Value<std::string>(table, "range", error)) {
    const auto parsed = ParsePortRange(*range);
    if (!parsed) error = "range: '" + *range + "' is not FIRST-LAST";
    if (parsed) settings.range = *parsed;
  }
  if (const auto prefer = Value<std::string>(table, "prefer", error)) {
    const auto parsed = ParsePrefer(*prefer);
    if (!parsed) error = "prefer: usb or network";
    if (parsed) settings.prefer = *parsed;
  }
  if (const auto state = Value<std::string>(table, "state", error)) settings.stateFile = *state;
  if (const auto control = Value<std::string>(table, "control", error)) {
    settings.controlPath = *control;
  }
  if (const auto metrics = Value<std::string>(table, "metrics", error)) {
    settings.metrics = ParseHostPort(*metrics);
    if (!settings.metrics) error = "metrics: '" + *metrics + "' is not ADDR:PORT";
  }
  if (const auto close = Value<bool>(table, "close_when_detached", error)) {
    settings.closeWhenDetached = *close;
  }
  return error.empty();
}

}  // namespace

// Example: "22,8100" gives [22, 8100], while "22,,8100", a trailing comma, "0" or "65536" give
// nothing. Duplicates are kept.
std::optional<std::vector<uint16_t>> ParsePortList(const std::string& text) {
  std::vector<uint16_t> ports;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    // With no further comma, npos - start still takes the rest of the text.
    const std::string each = text.substr(start, comma - start);
    // A piece has at most five digits, so std::stoul below cannot throw or overflow.
    if (each.empty() || each.size() > 5 ||
        each.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    const unsigned long port = std::stoul(each);
    if (port == 0 || port > 65535) return std::nullopt;
    ports.push_back(static_cast<uint16_t>(port));
    if (comma == std::string::npos) return ports;
    start = comma + 1;
  }
}

bool ParseServeArguments(const std::vector<std::string>& arguments, ServeFlags& flags,
                         std::string& error) {
  std::vector<std::string> words = {"serve"};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  // getopt keeps its place in globals: start afresh, quietly.
  optind = 0;
  opterr = 0;
  int flag;
  // The leading '+' stops at the first word that is not an option, so any such word is reported
  // below as unexpected instead of being permuted.
  while ((flag = getopt_long(static_cast<int>(words.size()), argv.data(), "+u:s:", kFlags,
                             nullptr)) != -1) {
    if (flag == 'u') flag = kUdid;
    if (flag == 's') flag = kSource;
    if (flag == '?' || flag == ':') {
      const std::string word = argv[optind - 1];
      // Only a bare --name that getopt reports with optopt 0 is called unknown outright; short
      // options, a value joined with '=', or a known long option lacking its value get the wider
      // message.
      error = optopt != 0 || word.find('=') != std::string::npos || !word.starts_with("--")
                  ? "option '" + word + "' is unknown or lacks its value"
                  : "unknown option '" + word + "'";
      return false;
    }
    // Options that take no value pass an empty string.
    if (!Take(flag, optarg != nullptr ? optarg : "", flags, error)) return false;
  }
  if (optind < static_cast<int>(words.size())) {
    error = std::string("unexpected argument '") + argv[optind] + "'";
    return false;
  }
  return true;
}

bool ResolveSettings(const ServeFlags& flags, ServeSettings& settings, std::string& error) {
  // Each call starts from the defaults, so a reload drops settings that were removed from the
  // file.
  settings = ServeSettings{};
  if (!flags.configFile.empty()) {
    toml::table table;
    try {
      table = toml::parse_file(flags.configFile);
    } catch (const toml::parse_error& failure) {
      // toml++ reports where parsing failed; the message names the file, the line and the
      // description.
      error = flags.configFile + ":" + std::to_string(failure.source().begin.line) + ": " +
              std::string(failure.description());
      return false;
    }
    if (!ApplyFile(table, settings, error)) {
      error = flags.configFile + ": " + error;
      return false;
    }
  }
  if (flags.devicePorts) settings.devicePorts = *flags.devicePorts;
  if (flags.range) settings.range = *flags.range;
  if (flags.udids) settings.udids = *flags.udids;
  if (flags.prefer) settings.prefer = *flags.prefer;
  if (flags.stateFile) settings.stateFile = *flags.stateFile;
  if (flags.controlPath) settings.controlPath = *flags.controlPath;
  if (flags.metrics) settings.metrics = flags.metrics;
  if (flags.sources) settings.sources = *flags.sources;
  // The flag can only turn this on; it cannot clear a true from the file.
  settings.closeWhenDetached = settings.closeWhenDetached || flags.closeWhenDetached;
  // This is checked after the merge, so the ports may come from either place.
  if (settings.devicePorts.empty()) {
    error = "serve needs --port DEVICEPORT[,DEVICEPORT...] (or ports in the config file)";
    return false;
  }
  return true;
}

}  // namespace muxbridge::cli::serve
