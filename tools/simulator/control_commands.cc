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

// Each command with the one argument it takes, or none.
constexpr struct {
  const char* name;
  const char* argument;  // null: none
} kCommands[] = {
    {"attach", "SERIAL[:PRODUCTID]"}, {"detach", "SERIAL"}, {"restart", nullptr},
    {"list", nullptr},                {"quit", nullptr},    {"help", nullptr},
};

const SimulatedDevice* FindSerial(const std::vector<SimulatedDevice>& devices,
                                  const std::string& serial) {
  for (const SimulatedDevice& device : devices) {
    if (device.serial == serial) return &device;
  }
  return nullptr;
}

}  // namespace

bool ParseDeviceText(const std::string& text, std::string& serial, int32_t& productId) {
  serial = text;
  size_t colon = text.rfind(':');
  uint64_t number;
  if (colon != std::string::npos && ParseDecimal(text.substr(colon + 1), INT32_MAX, number)) {
    serial = text.substr(0, colon);
    productId = static_cast<int32_t>(number);
  }
  return !serial.empty();
}

ControlCommands::Outcome ControlCommands::Execute(const std::string& line) {
  const std::vector<std::string> words = Words(line);
  if (words.empty()) return {};
  const std::string& command = words[0];
  const size_t arguments = words.size() - 1;
  const auto* known = std::find_if(std::begin(kCommands), std::end(kCommands),
                                   [&](const auto& entry) { return command == entry.name; });
  if (known == std::end(kCommands)) {
    return {"error: unknown command \"" + line + "\" (commands: " + kControlHelp + ")"};
  }
  if (known->argument == nullptr && arguments != 0) {
    return {"error: " + command + " takes no argument"};
  }
  if (known->argument != nullptr && arguments != 1) {
    return {"error: " + command + " takes one argument, " + known->argument};
  }
  const Devices devices = simulator_.Devices();
  if (command == "attach") return Attach(words[1], devices);
  if (command == "detach") return Detach(words[1], devices);
  if (command == "restart") return Restart(devices);
  if (command == "list") return List(devices);
  if (command == "quit") return {"ok quitting", true};
  return {std::string("ok commands: ") + kControlHelp};
}

ControlCommands::Outcome ControlCommands::Attach(const std::string& argument,
                                                 const Devices& devices) {
  std::string serial;
  int32_t productId = kDefaultProductId;
  if (!ParseDeviceText(argument, serial, productId)) return {"error: no serial given"};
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
