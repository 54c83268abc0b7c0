#include "cli/command_line.h"

#include <optional>
#include <set>

namespace muxbridge::cli {
namespace {

struct CommandInfo {
  Command command;
  const char* name;
  const char* help;  // the command's own --help, after its usage line
};

constexpr CommandInfo kCommands[] = {
    {Command::Devices, "devices",
     "Usage: muxbridge devices [--json] [--wait-ms N]\n"
     "List the attached devices: serial number and USB product id.\n"
     "\n"
     "The list is read once the library's device listener has reported: when\n"
     "a device shows up and the table then stays unchanged for 0.2 s, or after\n"
     "N milliseconds when no device shows up. Fails when the usbmuxd daemon\n"
     "cannot be reached, and says why.\n"
     "\n"
     "  --json           print a JSON array of {\"serial\", \"product_id\"} objects\n"
     "  --wait-ms N      wait at most N ms (0 to 600000, default 1000)\n"},
    {Command::Watch, "watch",
     "Usage: muxbridge watch [--json]\n"
     "Print a line for each device attached and each device detached, starting\n"
     "with the devices already present, until SIGINT, SIGTERM or SIGHUP.\n"
     "When the usbmuxd daemon is not running yet, says so and waits for it.\n"
     "\n"
     "  --json           print one JSON object per line:\n"
     "                   {\"event\": \"attached\"|\"detached\", \"serial\", \"product_id\"}\n"},
    {Command::Forward, "forward",
     "Usage: muxbridge forward LOCAL:DEVICE [LOCAL:DEVICE]... [--device SERIAL]\n"
     "Forward TCP port LOCAL on 127.0.0.1 to TCP port DEVICE of a device, one\n"
     "proxy per pair, until SIGINT, SIGTERM or SIGHUP. Every proxy listens at\n"
     "once; the device is chosen for each client as it connects, so a device\n"
     "attached later is served too. A line announces each pair once the device\n"
     "listener has reported (as for devices). A pair that cannot start is\n"
     "reported with its reason and the others go on; the command fails when\n"
     "none starts.\n"
     "\n"
     "  --device SERIAL  the device's serial number (default: the first\n"
     "                   attached device)\n"},
};

constexpr char kProgramHelp[] =
    "Usage: muxbridge [OPTION]... COMMAND [ARGUMENT]...\n"
    "Reach iOS devices attached over USB through the usbmuxd daemon: list and\n"
    "watch them, forward local TCP ports to their ports. Uses libmuxbridge.\n"
    "\n"
    "Commands:\n"
    "  devices          list the attached devices\n"
    "  watch            report devices as they are attached and detached\n"
    "  forward LOCAL:DEVICE...  forward 127.0.0.1:LOCAL to port DEVICE of a device\n"
    "\n"
    "Options:\n"
    "      --library PATH  load libmuxbridge from PATH instead of searching for it\n"
    "  -v, --verbose    show the library's log on standard error\n"
    "  -h, --help       show this help (after a command: the command's) and exit\n"
    "      --version    show the version and exit\n"
    "\n"
    "Command options:\n"
    "      --json       devices, watch: print JSON\n"
    "      --wait-ms N  devices: wait at most N ms for the device listener's\n"
    "                   report when no device shows up (default 1000)\n"
    "      --device SERIAL  forward: serial of the device (default: the first)\n"
    "\n"
    "Results go to standard output, messages to standard error.\n"
    "Exit status: 0 on success, 1 on failure, 2 on a usage error.\n";

const CommandInfo* FindCommand(const std::string& name) {
  for (const CommandInfo& info : kCommands) {
    if (name == info.name) return &info;
  }
  return nullptr;
}

const CommandInfo* FindCommand(Command command) {
  for (const CommandInfo& info : kCommands) {
    if (command == info.command) return &info;
  }
  return nullptr;
}

// All of `text` as a decimal number in [minimum, maximum].
std::optional<long> ParseNumber(const std::string& text, long minimum, long maximum) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < minimum || value > maximum) return std::nullopt;
  return value;
}

std::optional<PortPair> ParsePortPair(const std::string& text) {
  size_t colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  auto local = ParseNumber(text.substr(0, colon), 1, 65535);
  auto device = ParseNumber(text.substr(colon + 1), 1, 65535);
  if (!local || !device) return std::nullopt;
  return PortPair{static_cast<uint16_t>(*local), static_cast<uint16_t>(*device)};
}

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// Walks the arguments once; the first problem ends the walk.
class Parser {
 public:
  explicit Parser(const std::vector<std::string>& arguments) : arguments_(arguments) {}

  ParsedCommandLine Parse() {
    for (index_ = 0; index_ < arguments_.size() && error_.empty() && !options_.help; ++index_) {
      const std::string& argument = arguments_[index_];
      if (argument == "--") {
        optionsEnded_ = true;
      } else if (!optionsEnded_ && argument.size() > 1 && argument[0] == '-') {
        Option(argument);
      } else {
        Positional(argument);
      }
    }
    if (error_.empty() && !options_.help && !options_.version) CheckComplete();
    if (!error_.empty()) {
      const CommandInfo* info = FindCommand(options_.command);
      error_ += std::string("; see 'muxbridge ") + (info ? info->name + std::string(" ") : "") +
                "--help'";
    }
    return {options_, error_};
  }

 private:
  void Option(const std::string& argument) {
    std::string name = argument;
    std::optional<std::string> inlineValue;
    size_t equals = argument.find('=');
    if (argument.rfind("--", 0) == 0 && equals != std::string::npos) {
      name = argument.substr(0, equals);
      inlineValue = argument.substr(equals + 1);
    }
    const Command command = options_.command;
    if (name == "-h" || name == "--help") {
      options_.help = true;
    } else if (name == "--version") {
      options_.version = true;
    } else if (name == "-v" || name == "--verbose") {
      options_.verbose = true;
    } else if (name == "--library") {
      if (auto value = Value(name, inlineValue)) {
        if (value->empty()) Fail("option --library needs a path");
        options_.libraryPath = *value;
      }
      return;
    } else if (name == "--json" && (command == Command::Devices || command == Command::Watch)) {
      options_.json = true;
    } else if (name == "--wait-ms" && command == Command::Devices) {
      if (auto value = Value(name, inlineValue)) {
        auto number = ParseNumber(*value, 0, kMaxWaitMilliseconds);
        if (!number) {
          Fail("bad value " + Quoted(*value) + " for --wait-ms: expected milliseconds from 0 to " +
               std::to_string(kMaxWaitMilliseconds));
        } else {
          options_.waitMilliseconds = static_cast<int>(*number);
        }
      }
      return;
    } else if (name == "--device" && command == Command::Forward) {
      if (auto value = Value(name, inlineValue)) {
        if (value->empty()) Fail("option --device needs a serial number");
        options_.device = *value;
      }
      return;
    } else {
      const CommandInfo* info = FindCommand(command);
      Fail("unknown option " + Quoted(name) + (info ? std::string(" for ") + info->name : ""));
      return;
    }
    if (inlineValue) Fail("option " + name + " takes no value");
  }

  // The value of option `name`: the text after "=", else the next argument.
  std::optional<std::string> Value(const std::string& name,
                                   const std::optional<std::string>& inlineValue) {
    if (inlineValue) return inlineValue;
    if (index_ + 1 >= arguments_.size()) {
      Fail("option " + name + " needs a value");
      return std::nullopt;
    }
    return arguments_[++index_];
  }

  void Positional(const std::string& argument) {
    if (options_.command == Command::None) {
      const CommandInfo* info = FindCommand(argument);
      if (info == nullptr) {
        Fail("unknown command " + Quoted(argument) + " (commands: devices, watch, forward)");
      } else {
        options_.command = info->command;
      }
      return;
    }
    if (options_.command != Command::Forward) {
      Fail("unexpected argument " + Quoted(argument));
      return;
    }
    auto pair = ParsePortPair(argument);
    if (!pair) {
      Fail("bad port pair " + Quoted(argument) + ": expected LOCAL:DEVICE, ports 1 to 65535");
      return;
    }
    if (!localPorts_.insert(pair->localPort).second) {
      Fail("port pair " + Quoted(argument) + " repeats local port " +
           std::to_string(pair->localPort));
      return;
    }
    options_.pairs.push_back(*pair);
  }

  void CheckComplete() {
    if (options_.command == Command::None) {
      Fail("no command given (commands: devices, watch, forward)");
    } else if (options_.command == Command::Forward && options_.pairs.empty()) {
      Fail("forward needs at least one LOCAL:DEVICE port pair");
    }
  }

  void Fail(const std::string& message) {
    if (error_.empty()) error_ = message;
  }

  const std::vector<std::string>& arguments_;
  size_t index_ = 0;
  bool optionsEnded_ = false;
  Options options_;
  std::set<uint16_t> localPorts_;
  std::string error_;
};

}  // namespace

ParsedCommandLine ParseCommandLine(const std::vector<std::string>& arguments) {
  return Parser(arguments).Parse();
}

std::string HelpText(Command command) {
  const CommandInfo* info = FindCommand(command);
  return info != nullptr ? info->help : kProgramHelp;
}

std::string VersionText() { return std::string("muxbridge ") + MUXBRIDGE_VERSION; }

}  // namespace muxbridge::cli
