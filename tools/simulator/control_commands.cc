#include "simulator/control_commands.h"

#include <algorithm>
#include <iterator>
#include <sstream>
#include <vector>

#include "simulator/service_config.h"

namespace muxbridge::sim {

namespace {

std::vector<std::string> Words(const std::string& line) {
  std::istringstream stream(line);
  std::vector<std::string> words;
  for (std::string word; stream >> word;) words.push_back(word);
  return words;
}

std::string DeviceText(const SimulatedDevice& device) {
  return std::to_string(device.deviceId) + " " + device.serial + " " +
         std::to_string(device.productId);
}

constexpr ControlCommandInfo kCommands[] = {
    {"attach", "SERIAL[:PRODUCTID]", 1, 1, "attach a device under the next free number"},
    {"detach", "SERIAL", 1, 1, "detach it, ending every tunnel to it"},
    {"restart", "", 0, 0, "drop every client, number the devices from 1"},
    {"list", "", 0, 0, "the devices attached"},
    {"quit", "", 0, 0, "stop"},
    {"help", "", 0, 0, "this list of commands"},
};

// How a command's arguments are refused, by how many it takes.
std::string ArgumentCountError(const ControlCommandInfo& command) {
  const std::string name = command.name;
  if (command.maxArguments == 0) return "error: " + name + " takes no argument";
  if (command.minArguments == 1 && command.maxArguments == 1) {
    return "error: " + name + " takes one argument, " + command.arguments;
  }
  return "error: " + name + " takes " + command.arguments;
}

const SimulatedDevice* FindSerial(const std::vector<SimulatedDevice>& devices,
                                  const std::string& serial) {
  for (const SimulatedDevice& device : devices) {
    if (device.serial == serial) return &device;
  }
  return nullptr;
}

}  // namespace

std::span<const ControlCommandInfo> ControlCommandList() { return kCommands; }

std::string ControlCommandSummary() {
  std::string summary;
  for (const ControlCommandInfo& command : kCommands) {
    if (!summary.empty()) summary += ", ";
    summary += command.name;
    if (*command.arguments != '\0') summary.append(" ").append(command.arguments);
  }
  return summary;
}

bool ParseProductId(const std::string& text, int32_t& productId) {
  uint64_t number = 0;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    const std::string digits = text.substr(2);
    if (digits.size() > 4 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      return false;
    }
    number = std::stoul(digits, nullptr, 16);
  } else if (!ParseDecimal(text, 65535, number)) {
    return false;
  }
  productId = static_cast<int32_t>(number);
  return true;
}

bool ParseDeviceText(const std::string& text, std::string& serial, int32_t& productId,
                     std::string& error) {
  const size_t colon = text.rfind(':');
  serial = text.substr(0, colon);
  if (colon != std::string::npos && !ParseProductId(text.substr(colon + 1), productId)) {
    error = "product id \"" + text.substr(colon + 1) +
            "\" is not 0-65535 in decimal or 0x hexadecimal";
    return false;
  }
  if (serial.empty()) {
    error = "no serial given";
    return false;
  }
  return true;
}

ControlCommands::Outcome ControlCommands::Execute(const std::string& line) {
  const std::vector<std::string> words = Words(line);
  if (words.empty()) return {};
  const std::string& command = words[0];
  const size_t arguments = words.size() - 1;
  const auto* known = std::find_if(std::begin(kCommands), std::end(kCommands),
                                   [&](const auto& entry) { return command == entry.name; });
  if (known == std::end(kCommands)) {
    return {"error: unknown command \"" + line + "\" (commands: " + ControlCommandSummary() + ")"};
  }
  if (arguments < known->minArguments || arguments > known->maxArguments) {
    return {ArgumentCountError(*known)};
  }
  const Devices devices = simulator_.Devices();
  if (command == "attach") return Attach(words[1], devices);
  if (command == "detach") return Detach(words[1], devices);
  if (command == "restart") return Restart(devices);
  if (command == "list") return List(devices);
  if (command == "quit") return {"ok quitting", true};
  return {"ok commands: " + ControlCommandSummary()};
}

ControlCommands::Outcome ControlCommands::Attach(const std::string& argument,
                                                 const Devices& devices) {
  std::string serial;
  int32_t productId = kDefaultProductId;
  std::string error;
  if (!ParseDeviceText(argument, serial, productId, error)) return {"error: " + error};
  if (FindSerial(devices, serial) != nullptr) return {"error: " + serial + " is attached already"};
  int32_t deviceId = simulator_.AttachDevice(serial, productId);
  return {"ok attached " + DeviceText(SimulatedDevice{deviceId, serial, productId})};
}

ControlCommands::Outcome ControlCommands::Detach(const std::string& argument,
                                                 const Devices& devices) {
  const SimulatedDevice* device = FindSerial(devices, argument);
  if (device == nullptr || !simulator_.DetachDevice(device->deviceId)) {
    return {"error: no device " + argument};
  }
  return {"ok detached " + DeviceText(*device)};
}

ControlCommands::Outcome ControlCommands::Restart(const Devices& devices) {
  simulator_.Restart();
  return {"ok restarted, " + std::to_string(devices.size()) + " device(s) numbered from 1"};
}

ControlCommands::Outcome ControlCommands::List(const Devices& devices) {
  std::string reply = "ok " + std::to_string(devices.size()) + " device(s)";
  for (size_t i = 0; i < devices.size(); ++i) {
    reply += (i == 0 ? ": " : ", ") + DeviceText(devices[i]);
  }
  return {reply};
}

}  // namespace muxbridge::sim
