/*
 * Parses and runs control commands, answering each with a one-line reply that starts with "ok" or
 * "error:"; quit also sets a flag so the caller can stop. A line is split into words, where double
 * quotes group blanks and a backslash inside quotes takes the next character as it is. The first
 * word is matched against the kCommands table, whose argument bounds are checked before dispatch,
 * and attach also collects KEY=VALUE words as device settings. Each handler works on one snapshot
 * of the simulator's devices.
 */
#include "simulator/control_commands.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "simulator/device_profile.h"
#include "simulator/safe_text.h"
#include "simulator/service_config.h"

namespace muxbridge::sim {

namespace {

// A space, or any character from tab through carriage return.
bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

const char* TypeWord(ConnectionType type) {
  return type == ConnectionType::Usb ? "usb" : "network";
}

bool ParseTypeWord(const std::string& word, ConnectionType& type) {
  if (word != "usb" && word != "network") return false;
  type = word == "usb" ? ConnectionType::Usb : ConnectionType::Network;
  return true;
}

std::string UnknownTypeError(const std::string& word) {
  return "error: unknown connection type " + word + " (usb or network)";
}

// The connections of `serial`, of the one `type` if given.
std::vector<SimulatedDevice> FindConnections(const std::vector<SimulatedDevice>& devices,
                                             const std::string& serial,
                                             std::optional<ConnectionType> type) {
  std::vector<SimulatedDevice> found;
  for (const SimulatedDevice& device : devices) {
    if (device.serial == serial && (!type || device.type == *type)) found.push_back(device);
  }
  return found;
}

// "A, B, C".
std::string DeviceListText(const std::vector<SimulatedDevice>& devices) {
  std::string text;
  for (const SimulatedDevice& device : devices) {
    text += (text.empty() ? "" : ", ") + DeviceText(device);
  }
  return text;
}

// Each entry holds the name, the argument synopsis, the fewest and most plain arguments, a
// description, and whether KEY=VALUE settings are accepted; only attach accepts them.
constexpr ControlCommandInfo kCommands[] = {
    {"attach", "SERIAL[:PRODUCTID] [usb|network [ADDRESS]] [SETTING]...", 1, 3,
     "attach a device connection under the next free\n"
     "number: USB, or network at ADDRESS (IPv4 or IPv6,\n"
     "192.0.2.NUMBER unless given), with its SETTINGs",
     true},
    {"detach", "SERIAL [usb|network]", 1, 2,
     "detach every connection of SERIAL (or the one\n"
     "named), ending every tunnel to it",
     false},
    {"restart", "", 0, 0, "drop every client, number the devices from 1", false},
    {"list", "", 0, 0, "the device connections attached", false},
    {"quit", "", 0, 0, "stop", false},
    {"help", "", 0, 0, "this list of commands", false},
};

// How a command's arguments are refused, by how many it takes.
std::string ArgumentCountError(const ControlCommandInfo& command) {
  // With no argument, detach gives "error: detach takes SERIAL [usb|network]"; list with one
  // argument gives "error: list takes no argument".
  const std::string name = command.name;
  if (command.maxArguments == 0) return "error: " + name + " takes no argument";
  if (command.minArguments == 1 && command.maxArguments == 1) {
    return "error: " + name + " takes one argument, " + command.arguments;
  }
  return "error: " + name + " takes " + command.arguments;
}

}  // namespace

std::span<const ControlCommandInfo> ControlCommandList() { return kCommands; }

std::string DeviceText(const SimulatedDevice& device) {
  std::string text = std::to_string(device.deviceId) + " " + device.serial + " " +
                     std::to_string(device.productId) + " " + TypeWord(device.type);
  if (device.type == ConnectionType::Network) text += " " + device.networkAddress;
  return text;
}

bool SplitWords(const std::string& line, std::vector<std::string>& words, std::string& error) {
  words.clear();
  size_t at = 0;
  for (;;) {
    while (at < line.size() && IsBlank(line[at])) ++at;
    // Trailing blanks end the scan here, so a blank line yields no words.
    if (at == line.size()) return true;
    std::string word;
    while (at < line.size() && !IsBlank(line[at])) {
      // Quotes may sit anywhere in a word and are dropped: a"b c"d becomes the single word "ab
      // cd".
      if (line[at] != '"') {
        word += line[at++];
        continue;
      }
      const size_t open = at++;
      while (at < line.size() && line[at] != '"') {
        // Inside quotes, a backslash makes the next character literal, so a backslash before a
        // quote keeps that quote in the word.
        if (line[at] == '\\' && at + 1 < line.size()) ++at;
        word += line[at++];
      }
      // The line ended inside quotes; the error shows it from the opening quote onward.
      if (at == line.size()) {
        error = "a quote is not closed: " + line.substr(open);
        return false;
      }
      ++at;
    }
    words.push_back(std::move(word));
  }
}

std::string ControlCommandSummary() {
  std::string summary;
  for (const ControlCommandInfo& command : kCommands) {
    if (!summary.empty()) summary += ", ";
    summary += command.name;
    // Commands without arguments appear by name alone, as in "restart, list".
    if (*command.arguments != '\0') summary.append(" ").append(command.arguments);
  }
  return summary;
}

bool ParseProductId(const std::string& text, int32_t& productId) {
  uint64_t number = 0;
  // Hexadecimal needs "0x" followed by one to four hex digits, so 0x12AB gives 4779; any other
  // text must be decimal up to 65535.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    const std::string digits = text.substr(2);
    if (digits.size() > 4 ||
        digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      return false;
    }
    // There are at most four hex digits, so stoul cannot throw and the value stays within 65535.
    number = std::stoul(digits, nullptr, 16);
  } else if (!ParseDecimal(text, 65535, number)) {
    return false;
  }
  productId = static_cast<int32_t>(number);
  return true;
}

bool ParseDeviceText(const std::string& text, std::string& serial, int32_t& productId,
                     std::string& error) {
  // The split is at the last colon, so a serial may contain colons: "a:b:42" gives serial "a:b"
  // and product id 42. Without a colon the whole text is the serial and productId keeps the value
  // it had.
  const size_t colon = text.rfind(':');
  serial = text.substr(0, colon);
  if (colon != std::string::npos && !ParseProductId(text.substr(colon + 1), productId)) {
    error =
        "product id \"" + text.substr(colon + 1) + "\" is not 0-65535 in decimal or 0x hexadecimal";
    return false;
  }
  if (serial.empty()) {
    error = "no serial given";
    return false;
  }
  return CheckSafeText("serial", serial, error);
}

ControlCommands::Outcome ControlCommands::Execute(const std::string& line) {
  std::vector<std::string> words;
  std::string error;
  if (!SplitWords(line, words, error)) return {"error: " + error};
  // A blank line is answered with a default Outcome.
  if (words.empty()) return {};
  const std::string& command = words[0];
  const auto* known = std::find_if(std::begin(kCommands), std::end(kCommands),
                                   [&](const auto& entry) { return command == entry.name; });
  if (known == std::end(kCommands)) {
    return {"error: unknown command \"" + line + "\" (commands: " + ControlCommandSummary() + ")"};
  }
  Arguments rest;
  Arguments settings;
  for (size_t i = 1; i < words.size(); ++i) {
    // A word containing '=' counts as a setting only for a command that accepts settings, and only
    // after the first argument, so the serial is never one. In "attach A network K=V", rest holds
    // A and network and settings holds K=V.
    const bool setting = known->takesSettings && i > 1 && words[i].find('=') != std::string::npos;
    (setting ? settings : rest).push_back(words[i]);
  }
  // The bounds count plain arguments only, so any number of settings may follow.
  if (rest.size() < known->minArguments || rest.size() > known->maxArguments) {
    return {ArgumentCountError(*known)};
  }
  // One snapshot, taken before dispatch, serves every handler, so restart reports the device count
  // from before it ran.
  const Devices devices = simulator_.Devices();
  if (command == "attach") return Attach(rest, settings, devices);
  if (command == "detach") return Detach(rest, devices);
  if (command == "restart") return Restart(devices);
  if (command == "list") return List(devices);
  if (command == "quit") return {"ok quitting", true};
  // The only command left to match here is help.
  return {"ok commands: " + ControlCommandSummary()};
}

ControlCommands::Outcome ControlCommands::Attach(const Arguments& arguments,
                                                 const Arguments& settings,
                                                 const Devices& devices) {
  DeviceToAttach wanted;
  std::string error;
  if (!ParseDeviceText(arguments[0], wanted.serial, wanted.productId, error) ||
      !ApplyDeviceSettings(settings, wanted.profile, error)) {
    return {"error: " + error};
  }
  if (arguments.size() >= 2 && !ParseTypeWord(arguments[1], wanted.type)) {
    return {UnknownTypeError(arguments[1])};
  }
  // An address is allowed only after the word network.
  if (arguments.size() == 3) {
    if (wanted.type != ConnectionType::Network) {
      return {"error: only a network connection has an address"};
    }
    wanted.networkAddress = arguments[2];
  }
  // A serial may have one usb and one network connection at the same time; a second connection of
  // the same type is refused.
  if (!FindConnections(devices, wanted.serial, wanted.type).empty()) {
    return {"error: " + wanted.serial + " is attached already (" + TypeWord(wanted.type) + ")"};
  }
  const int32_t deviceId = simulator_.AttachDevice(wanted, &error);
  // AttachDevice returns 0 on failure and fills error.
  if (deviceId == 0) return {"error: " + error};
  // A fresh list supplies the assigned number and, for a network connection, its address; if that
  // id is not in the list, only the serial is reported.
  const Devices now = simulator_.Devices();
  const auto attached = std::find_if(now.begin(), now.end(), [&](const SimulatedDevice& device) {
    return device.deviceId == deviceId;
  });
  return {"ok attached " + (attached != now.end() ? DeviceText(*attached) : wanted.serial)};
}

ControlCommands::Outcome ControlCommands::Detach(const Arguments& arguments,
                                                 const Devices& devices) {
  std::optional<ConnectionType> type;
  if (arguments.size() == 2) {
    ConnectionType named;
    if (!ParseTypeWord(arguments[1], named)) return {UnknownTypeError(arguments[1])};
    type = named;
  }
  Devices detached;
  for (const SimulatedDevice& device : FindConnections(devices, arguments[0], type)) {
    // Only connections that the simulator reports as detached go into the reply.
    if (simulator_.DetachDevice(device.deviceId)) detached.push_back(device);
  }
  // Either nothing matched or nothing could be detached; the error names the type when one was
  // given.
  if (detached.empty()) {
    const std::string kind = type ? std::string(TypeWord(*type)) + " " : "";
    return {"error: no " + kind + "device " + arguments[0]};
  }
  return {"ok detached " + DeviceListText(detached)};
}

ControlCommands::Outcome ControlCommands::Restart(const Devices& devices) {
  simulator_.Restart();
  return {"ok restarted, " + std::to_string(devices.size()) + " device(s) numbered from 1"};
}

ControlCommands::Outcome ControlCommands::List(const Devices& devices) {
  std::string reply = "ok " + std::to_string(devices.size()) + " device(s)";
  // An empty list is answered as "ok 0 device(s)".
  if (!devices.empty()) reply += ": " + DeviceListText(devices);
  return {reply};
}

}  // namespace muxbridge::sim
