#include "cli/command_line.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "cli/serve/help_text.h"
#include "platform/socket.h"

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
     "List the devices the usbmuxd daemon has, a line per connection: serial\n"
     "number, USB product id, and how it is connected (USB, or Network with its\n"
     "address); a device attached both ways shows on two lines. The daemon is\n"
     "asked once and its answer printed at once. Fails when the daemon cannot\n"
     "be reached, refuses or does not answer, and says why.\n"
     "\n"
     "  --json           print a JSON array of objects: \"serial\", \"product_id\",\n"
     "                   \"device_id\", \"connection_type\" and, where the daemon\n"
     "                   gives them, \"location_id\", \"connection_speed\" and\n"
     "                   \"network_address\"\n"
     "  --wait-ms N      when no device is attached, wait up to N ms for one\n"
     "                   (0 to 600000, default 0)\n"},
    {Command::Watch, "watch",
     "Usage: muxbridge watch [--json]\n"
     "Print a line with the time for each device connection attached and each\n"
     "one detached, starting with those already present, until SIGINT, SIGTERM\n"
     "or SIGHUP, or until standard output is closed. When the usbmuxd daemon\n"
     "cannot be reached, or goes away, says so and waits for it.\n"
     "\n"
     "  --json           print one JSON object per line: \"time\", \"event\"\n"
     "                   (\"attached\" or \"detached\") and the members of\n"
     "                   devices --json\n"},
    {Command::Forward, "forward",
     "Usage: muxbridge forward LOCAL:DEVICE... [-u SERIAL] [-s ADDR]...\n"
     "                         [--prefer usb|network]\n"
     "Forward local TCP port LOCAL to TCP port DEVICE of a device, one proxy per\n"
     "pair, until SIGINT, SIGTERM or SIGHUP (a second one ends it at once).\n"
     "Every client gets a tunnel of its own at once, up to a limit per process\n"
     "beyond which clients are refused with a line on standard error. The\n"
     "device is chosen for each client as it connects, so a device attached\n"
     "later is served too. A line on standard output announces each pair once\n"
     "it listens; a pair that cannot start is reported with its reason and the\n"
     "others go on; the command fails when none starts. A missing device, a\n"
     "refused device port and the daemon going away and coming back are told\n"
     "on standard error; with --verbose every connection is too.\n"
     "\n"
     "  -u, --udid, --device SERIAL\n"
     "                   the device's serial number; a 24-digit one in either\n"
     "                   form (default: the first attached device)\n"
     "  -s, --source ADDR\n"
     "                   listen on the numeric address ADDR instead of\n"
     "                   127.0.0.1 and ::1 (repeatable; a warning when ADDR is\n"
     "                   not a loopback address)\n"
     "      --prefer usb|network\n"
     "                   the connection to use for a device attached both ways\n"
     "                   (default usb)\n"},
    {Command::Serve, "serve", serve::kServeHelp},
    {Command::Ctl, "ctl", serve::kCtlHelp},
};

constexpr char kProgramHelp[] =
    "Usage: muxbridge [OPTION]... COMMAND [ARGUMENT]...\n"
    "Reach iOS devices through the usbmuxd daemon: list and watch them, forward\n"
    "local TCP ports to their ports. Results go to standard output, messages to\n"
    "standard error.\n"
    "Exit status: 0 on success, 1 on failure, 2 on a usage error.\n"
    "\n"
    "Commands:\n"
    "  devices          list the attached devices\n"
    "  watch            report devices as they are attached and detached\n"
    "  forward LOCAL:DEVICE...  forward local port LOCAL to port DEVICE of a device\n"
    "  serve --port DEVICEPORT...  forward those ports of every device, each on a\n"
    "                   local port of its own that it keeps\n"
    "  ctl COMMAND      ask a running serve (list, add, remove, health, events)\n"
    "\n"
    "Options:\n"
    "      --socket ADDR\n"
    "                   the daemon's address: UNIX:/path, /path, HOST:PORT or\n"
    "                   [IPV6]:PORT (default: $USBMUXD_SOCKET_ADDRESS, else\n"
    "                   " MUXBRIDGE_USBMUXD_SOCKET_PATH
    ")\n"
    "  -v, --verbose    show the library's log, and forward's connections, on\n"
    "                   standard error\n"
    "  -h, --help       show this help (after a command: the command's) and exit\n"
    "      --version    show the version and exit\n"
    "\n"
    "Command options:\n"
    "      --json       devices, watch: print JSON\n"
    "      --wait-ms N  devices: wait up to N ms for a device to be attached\n"
    "  -u, --udid, --device SERIAL\n"
    "                   forward: the device (default: the first)\n"
    "  -s, --source ADDR\n"
    "                   forward: listen on ADDR (repeatable; default 127.0.0.1\n"
    "                   and ::1)\n"
    "      --prefer usb|network\n"
    "                   forward: for a device attached both ways, the\n"
    "                   connection to use (default usb)\n";

enum class OptionId { Help, Version, Verbose, Socket, Json, WaitMs, Device, Source, Prefer };

struct OptionInfo {
  OptionId id;
  const char* names[3];  // every name the option answers to
  const char* takenBy;   // the commands that take it; null: every command
  bool takesValue;
};

constexpr OptionInfo kOptions[] = {
    {OptionId::Help, {"--help", "-h"}, nullptr, false},
    {OptionId::Version, {"--version"}, nullptr, false},
    {OptionId::Verbose, {"--verbose", "-v"}, nullptr, false},
    {OptionId::Socket, {"--socket"}, nullptr, true},
    {OptionId::Json, {"--json"}, "devices, watch", false},
    {OptionId::WaitMs, {"--wait-ms"}, "devices", true},
    {OptionId::Device, {"--device", "-u", "--udid"}, "forward", true},
    {OptionId::Source, {"--source", "-s"}, "forward", true},
    {OptionId::Prefer, {"--prefer"}, "forward", true},
};

bool TakesOwnOptions(Command command) {
  return command == Command::Serve || command == Command::Ctl;
}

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

// The option `name` is one of, or null.
const OptionInfo* FindOption(const std::string& name) {
  for (const OptionInfo& info : kOptions) {
    for (const char* each : info.names) {
      if (each != nullptr && name == each) return &info;
    }
  }
  return nullptr;
}

// Whether `command` takes `option`.
bool Takes(Command command, const OptionInfo& option) {
  if (option.takenBy == nullptr) return true;
  const CommandInfo* info = FindCommand(command);
  if (info == nullptr) return false;
  const std::string list = std::string(", ") + option.takenBy + ",";
  return list.find(std::string(", ") + info->name + ",") != std::string::npos;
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

// A numeric listening address, brackets around an IPv6 one taken off.
std::optional<std::string> ParseSource(std::string text) {
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  if (SocketAddressFamily(text) == AF_UNSPEC) return std::nullopt;
  return text;
}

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
    const size_t equals = argument.find('=');
    if (argument.rfind("--", 0) == 0 && equals != std::string::npos) {
      name = argument.substr(0, equals);
      inlineValue = argument.substr(equals + 1);
    }
    const OptionInfo* option = FindOption(name);
    // serve and ctl read their own options; the program's stay here.
    if (TakesOwnOptions(options_.command) && (option == nullptr || option->takenBy != nullptr)) {
      options_.commandArguments.push_back(argument);
      return;
    }
    if (option == nullptr && argument.size() > 2 && argument[1] != '-') {
      // "-sVALUE": a short option with its value attached.
      const OptionInfo* attached = FindOption(argument.substr(0, 2));
      if (attached != nullptr && attached->takesValue) {
        option = attached;
        name = argument.substr(0, 2);
        inlineValue = argument.substr(2);
      }
    }
    if (option == nullptr || !Takes(options_.command, *option)) {
      Misplaced(name, option);
    } else if (!option->takesValue) {
      if (inlineValue) Fail("option " + name + " takes no value");
      Flag(option->id);
    } else if (std::optional<std::string> value = Value(name, inlineValue)) {
      Valued(option->id, name, *value);
    }
  }

  // An option that is unknown, or not one of the current command's.
  void Misplaced(const std::string& name, const OptionInfo* option) {
    const CommandInfo* info = FindCommand(options_.command);
    const char* owners = option != nullptr ? option->takenBy : nullptr;
    if (owners == nullptr || info != nullptr) {
      Fail("unknown option " + Quoted(name) + (info ? std::string(" for ") + info->name : "") +
           (owners ? std::string(" (an option of ") + owners + ")" : ""));
    } else {
      Fail("option " + Quoted(name) + " belongs after the command (" + owners + ")");
    }
  }

  void Flag(OptionId id) {
    if (id == OptionId::Help) options_.help = true;
    if (id == OptionId::Version) options_.version = true;
    if (id == OptionId::Verbose) options_.verbose = true;
    if (id == OptionId::Json) options_.json = true;
  }

  void Valued(OptionId id, const std::string& name, const std::string& value) {
    switch (id) {
      case OptionId::Socket:
        Socket(value);
        break;
      case OptionId::WaitMs:
        WaitMs(value);
        break;
      case OptionId::Device:
        if (value.empty()) Fail("option " + name + " needs a serial number");
        options_.device = value;
        break;
      case OptionId::Source:
        Source(value);
        break;
      case OptionId::Prefer:
        Prefer(value);
        break;
      default:
        break;
    }
  }

  void Socket(const std::string& value) {
    std::string why;
    options_.daemon = ParseUsbmuxdAddress(value, why);
    if (!options_.daemon) Fail("bad value " + Quoted(value) + " for --socket: " + why);
  }

  void WaitMs(const std::string& value) {
    auto number = ParseNumber(value, 0, kMaxWaitMilliseconds);
    if (!number) {
      Fail("bad value " + Quoted(value) + " for --wait-ms: expected milliseconds from 0 to " +
           std::to_string(kMaxWaitMilliseconds));
      return;
    }
    options_.waitMilliseconds = static_cast<int>(*number);
  }

  void Source(const std::string& value) {
    std::optional<std::string> address = ParseSource(value);
    if (!address) {
      Fail("bad value " + Quoted(value) + " for --source: expected a numeric IPv4 or IPv6 address");
    } else if (std::find(options_.sources.begin(), options_.sources.end(), *address) ==
               options_.sources.end()) {
      options_.sources.push_back(*address);
    }
  }

  void Prefer(const std::string& value) {
    if (value == "usb") {
      options_.prefer = ConnectionType::Usb;
    } else if (value == "network") {
      options_.prefer = ConnectionType::Network;
    } else {
      Fail("bad value " + Quoted(value) + " for --prefer: expected usb or network");
    }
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
        Fail("unknown command " + Quoted(argument) +
             " (commands: devices, watch, forward, serve, ctl)");
      } else {
        options_.command = info->command;
      }
      return;
    }
    if (TakesOwnOptions(options_.command)) {
      options_.commandArguments.push_back(argument);
      return;
    }
    if (options_.command != Command::Forward) {
      Fail("unexpected argument " + Quoted(argument));
      return;
    }
    auto pair = ParsePortPair(argument);
    if (!pair) {
      Fail("bad port pair " + Quoted(argument) + ": expected LOCAL:DEVICE, ports 1 to 65535");
    } else if (!localPorts_.insert(pair->localPort).second) {
      Fail("port pair " + Quoted(argument) + " repeats local port " +
           std::to_string(pair->localPort));
    } else {
      options_.pairs.push_back(*pair);
    }
  }

  void CheckComplete() {
    if (options_.command == Command::None) {
      Fail("no command given (commands: devices, watch, forward, serve, ctl)");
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

std::optional<UsbmuxdAddress> ChooseDaemonAddress(const Options& options, const char* variable,
                                                  std::string& error) {
  if (options.daemon) return options.daemon;
  if (variable == nullptr || variable[0] == '\0') return UsbmuxdAddress{};
  std::string why;
  std::optional<UsbmuxdAddress> address = ParseUsbmuxdAddress(variable, why);
  if (!address) {
    error = std::string("bad value ") + Quoted(variable) + " in " + kDaemonAddressVariable + ": " +
            why + "; see 'muxbridge --help'";
  }
  return address;
}

bool IsLoopbackAddress(const std::string& numericAddress) {
  in6_addr v6{};
  in_addr v4{};
  if (inet_pton(AF_INET, numericAddress.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  if (inet_pton(AF_INET6, numericAddress.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

std::string HelpText(Command command) {
  const CommandInfo* info = FindCommand(command);
  return info != nullptr ? info->help : kProgramHelp;
}

std::string VersionText() { return std::string("muxbridge ") + MUXBRIDGE_VERSION; }

}  // namespace muxbridge::cli
