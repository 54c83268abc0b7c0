// The control socket's language, one JSON object per line each way:
// requests {"command": "list" | "add" | "remove" | "health" | "events", ...}
// and replies {"ok": true, ...} or {"ok": false, "error": TEXT}. Pure
// functions; callable from any thread.
#ifndef MUXBRIDGE_TOOLS_CLI_SERVE_CONTROL_PROTOCOL_H_
#define MUXBRIDGE_TOOLS_CLI_SERVE_CONTROL_PROTOCOL_H_

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace muxbridge::cli::serve {

struct ControlRequest {
  enum class Kind { List, Add, Remove, Health, Events };
  Kind kind = Kind::List;
  std::string udid;         // Add: a serial, or "any"
  uint16_t localPort = 0;   // Add, Remove
  uint16_t devicePort = 0;  // Add
};

// The request `line` holds; nothing, with `error`, for one that is not.
std::optional<ControlRequest> ParseRequest(const std::string& line, std::string& error);
// The line that asks `request`.
std::string RequestLine(const ControlRequest& request);
// `ctl`'s words: list | add UDID|any LOCAL:DEVICE | remove LOCAL | health |
// events; nothing, with `error`, for others.
std::optional<ControlRequest> RequestFromWords(const std::vector<std::string>& words,
                                               std::string& error);

std::string ErrorReply(const std::string& reason);

// What `object` holds at `key` when it is an object with a value of that
// type there, else the fallback: a peer's answer, whatever it holds, never
// makes these throw.
std::string TextAt(const nlohmann::json& object, const char* key, const std::string& fallback = "");
uint64_t NumberAt(const nlohmann::json& object, const char* key);
bool FlagAt(const nlohmann::json& object, const char* key);
// `object[key]` when it is an array, else an empty one.
const nlohmann::json& ArrayAt(const nlohmann::json& object, const char* key);
// A forward of a list reply as one line of `ctl list`.
std::string ListLine(const nlohmann::json& row);
// `value` on one line; bytes of a text that are not UTF-8 become U+FFFD.
std::string JsonLine(const nlohmann::json& value);

}  // namespace muxbridge::cli::serve

#endif  // MUXBRIDGE_TOOLS_CLI_SERVE_CONTROL_PROTOCOL_H_
