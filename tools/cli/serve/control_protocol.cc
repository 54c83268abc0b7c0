/*
 * Translates control requests between three forms: a JSON object line (ParseRequest), the words of
 * the ctl command (RequestFromWords) and the JSON line sent (RequestLine), with command names
 * mapped both ways through one table. It also builds replies and reads reply fields leniently. The
 * *At helpers fall back on a missing key, a wrong type or a non-object, and ListLine turns one
 * list row into a text line.
 */
#include "cli/serve/control_protocol.h"

#include <nlohmann/json.hpp>

#include "platform/socket.h"

namespace muxbridge::cli::serve {
namespace {

using nlohmann::json;
using Kind = ControlRequest::Kind;

// A Kind without an entry here is never parsed and gets the empty name from NameOf.
constexpr std::pair<Kind, const char*> kNames[] = {{Kind::List, "list"},
                                                   {Kind::Add, "add"},
                                                   {Kind::Remove, "remove"},
                                                   {Kind::Health, "health"},
                                                   {Kind::Events, "events"}};

std::optional<Kind> KindNamed(const std::string& name) {
  for (const auto& [kind, each] : kNames) {
    if (name == each) return kind;
  }
  return std::nullopt;
}

const char* NameOf(Kind kind) {
  for (const auto& [each, name] : kNames) {
    if (kind == each) return name;
  }
  return "";
}

// Only unsigned JSON integers count: a negative number, 80.0 or the string "80" is refused, as is
// 0 or anything above 65535.
std::optional<uint16_t> PortIn(const json& value) {
  if (!value.is_number_unsigned()) return std::nullopt;
  const uint64_t port = value.get<uint64_t>();
  if (port == 0 || port > 65535) return std::nullopt;
  return static_cast<uint16_t>(port);
}

std::optional<uint16_t> PortText(const std::string& text) {
  // The length and digit checks keep stoul from throwing: '99999' reaches it and fails the range
  // check, while '123456', '-1' or '+80' never do.
  if (text.empty() || text.size() > 5 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const unsigned long port = std::stoul(text);
  if (port == 0 || port > 65535) return std::nullopt;
  return static_cast<uint16_t>(port);
}

}  // namespace

std::optional<ControlRequest> ParseRequest(const std::string& line, std::string& error) {
  // With exceptions off, malformed text yields a discarded value instead of a throw.
  const json value = json::parse(line, nullptr, false);
  if (value.is_discarded() || !value.is_object()) {
    error = "not a JSON object";
    return std::nullopt;
  }
  const auto command = value.find("command");
  const std::optional<Kind> kind = command != value.end() && command->is_string()
                                       ? KindNamed(command->get<std::string>())
                                       : std::nullopt;
  if (!kind) {
    error = "no such command (list, add, remove, health, events)";
    return std::nullopt;
  }
  ControlRequest request;
  request.kind = *kind;
  if (*kind == Kind::Add) {
    const auto udid = value.find("udid");
    // Only emptiness is checked; "any" passes as an ordinary string.
    if (udid == value.end() || !udid->is_string() || udid->get<std::string>().empty()) {
      error = "add: \"udid\" must be a serial or \"any\"";
      return std::nullopt;
    }
    request.udid = udid->get<std::string>();
    // A missing "device" key gives null, which PortIn refuses like a wrong type.
    const auto device = PortIn(value.value("device", json()));
    if (!device) {
      error = "add: \"device\" must be a port, 1 to 65535";
      return std::nullopt;
    }
    request.devicePort = *device;
  }
  // List, health and events read no fields, and extra keys in any request are ignored.
  if (*kind == Kind::Add || *kind == Kind::Remove) {
    const auto local = PortIn(value.value("local", json()));
    if (!local) {
      error = std::string(NameOf(*kind)) + ": \"local\" must be a port, 1 to 65535";
      return std::nullopt;
    }
    request.localPort = *local;
  }
  return request;
}

std::string RequestLine(const ControlRequest& request) {
  json line = {{"command", NameOf(request.kind)}};
  // Writes the keys ParseRequest reads for each kind; the ports go out as unsigned numbers, as
  // PortIn requires.
  if (request.kind == Kind::Add) {
    line["udid"] = request.udid;
    line["device"] = request.devicePort;
  }
  if (request.kind == Kind::Add || request.kind == Kind::Remove) line["local"] = request.localPort;
  return line.dump();
}

std::optional<ControlRequest> RequestFromWords(const std::vector<std::string>& words,
                                               std::string& error) {
  const std::optional<Kind> kind = words.empty() ? std::nullopt : KindNamed(words[0]);
  if (!kind) {
    error = words.empty() ? "ctl needs a command (list, add, remove, health, events)"
                          : "unknown ctl command '" + words[0] + "'";
    return std::nullopt;
  }
  ControlRequest request;
  request.kind = *kind;
  // Counts include the command word: add UDID LOCAL:DEVICE is three words, remove LOCAL two.
  const size_t wanted = *kind == Kind::Add ? 3 : *kind == Kind::Remove ? 2 : 1;
  if (words.size() != wanted) {
    error = *kind == Kind::Add      ? "usage: ctl add UDID|any LOCAL:DEVICE"
            : *kind == Kind::Remove ? "usage: ctl remove LOCAL"
                                    : std::string("ctl ") + NameOf(*kind) + " takes no argument";
    return std::nullopt;
  }
  if (*kind == Kind::Add) {
    request.udid = words[1];
    // '2222:22' gives local 2222 and device 22; for '2222', substr(0, npos) takes the whole word
    // and the device is missing; '2222:' leaves an empty device text, which PortText refuses.
    const size_t colon = words[2].find(':');
    const auto local = PortText(words[2].substr(0, colon));
    const auto device =
        colon == std::string::npos ? std::nullopt : PortText(words[2].substr(colon + 1));
    if (!local || !device) {
      error = "'" + words[2] + "' is not LOCAL:DEVICE (ports 1 to 65535)";
      return std::nullopt;
    }
    request.localPort = *local;
    request.devicePort = *device;
  }
  if (*kind == Kind::Remove) {
    const auto local = PortText(words[1]);
    if (!local) {
      error = "'" + words[1] + "' is not a port (1 to 65535)";
      return std::nullopt;
    }
    request.localPort = *local;
  }
  return request;
}

std::string ErrorReply(const std::string& reason) {
  return JsonLine({{"ok", false}, {"error", reason}});
}

std::string TextAt(const json& object, const char* key, const std::string& fallback) {
  if (!object.is_object()) return fallback;
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : fallback;
}

uint64_t NumberAt(const json& object, const char* key) {
  if (!object.is_object()) return 0;
  const auto found = object.find(key);
  return found != object.end() && found->is_number_unsigned() ? found->get<uint64_t>() : 0;
}

bool FlagAt(const json& object, const char* key) {
  if (!object.is_object()) return false;
  const auto found = object.find(key);
  return found != object.end() && found->is_boolean() && found->get<bool>();
}

const json& ArrayAt(const json& object, const char* key) {
  // A static empty array, returned by reference so callers can range over it whatever the row
  // holds.
  static const json kNone = json::array();
  if (!object.is_object()) return kNone;
  const auto found = object.find(key);
  return found != object.end() && found->is_array() ? *found : kNone;
}

std::string ListLine(const json& row) {
  const uint64_t number = NumberAt(row, "local_port");
  // A local port above 65535 is shown as 0 instead of being cut to 16 bits.
  const uint16_t port = number <= 65535 ? static_cast<uint16_t>(number) : 0;
  std::string addresses;
  for (const json& host : ArrayAt(row, "addresses")) {
    if (!host.is_string()) continue;
    if (!addresses.empty()) addresses += ',';
    addresses += HostPortText(host.get<std::string>(), port);
  }
  // A row with no string addresses still shows its port, as '-:2222'.
  if (addresses.empty()) addresses = "-:" + std::to_string(port);
  const std::string connection = TextAt(row, "connection");
  return TextAt(row, "udid") + " " + (connection.empty() ? "-" : connection) + " " +
         std::to_string(NumberAt(row, "device_port")) + " " + addresses + " " +
         TextAt(row, "state") + " " + std::to_string(NumberAt(row, "clients")) + " " +
         std::to_string(NumberAt(row, "connections")) + " " +
         std::to_string(NumberAt(row, "bytes_to_device")) + " " +
         std::to_string(NumberAt(row, "bytes_to_client"));
}

std::string JsonLine(const json& value) {
  // Compact, so one line; the replace handler turns invalid UTF-8 into U+FFFD instead of throwing.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace muxbridge::cli::serve
