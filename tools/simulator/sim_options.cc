/*
 * Reads the simulator's command line into Options and builds its --help text. ParseOptions walks
 * argv, handling flags that take no value itself and looking every other flag up in kValueOptions,
 * whose handler parses the next argument into Options. A handler returns false on a bad value and
 * may fill `why`, which ParseOptions folds into a one-line error. The help text joins four
 * sections, two of them generated from the device-setting and control-command lists, each line
 * laid out by HelpLine.
 */
#include "simulator/sim_options.h"

#include <arpa/inet.h>

#include <iterator>

#include "simulator/control_commands.h"
#include "simulator/device_profile.h"
#include "simulator/network_address.h"
#include "simulator/safe_text.h"

namespace muxbridge::sim {

namespace {

// Splits "LEFT=RIGHT" at the first '='.
bool SplitAssignment(const std::string& text, std::string& left, std::string& right) {
  // An '=' at index 0 is refused, so LEFT is never empty; RIGHT may be empty, and any later '='
  // stays in it, as in "7=relay:HOST:TCPPORT" giving "7" and "relay:HOST:TCPPORT".
  size_t equals = text.find('=');
  if (equals == std::string::npos || equals == 0) return false;
  left = text.substr(0, equals);
  right = text.substr(equals + 1);
  return true;
}

// The parsed number is thrown away; only the check that the text is a decimal from 0 to 65535
// matters.
bool IsPort(const std::string& text) {
  uint64_t port;
  return ParseDecimal(text, 65535, port);
}

// A device-port service from "PORT=SERVICE"; `prefix` is put before SERVICE.
bool TakeService(const std::string& value, const std::string& prefix, Options& options) {
  ServiceArgument service;
  std::string config;
  // The port is checked before the config is parsed, and `prefix` is glued on first, so "--relay
  // 7=HOST:TCPPORT" parses "relay:HOST:TCPPORT".
  const bool ok = SplitAssignment(value, service.where, config) && IsPort(service.where) &&
                  ParseServiceConfig(prefix + config, service.config);
  options.services.push_back(service);
  return ok;
}

bool TakeUnixService(const std::string& value, Options& options, std::string& why) {
  ServiceArgument service;
  std::string config;
  if (!SplitAssignment(value, service.where, config) ||
      !ParseServiceConfig(config, service.config)) {
    return false;
  }
  // Serial and lockdown answer with facts about a device, and a plain Unix socket service has none
  // behind it.
  if (service.config.kind == ServiceKind::Serial || service.config.kind == ServiceKind::Lockdown) {
    why = "a Unix service has no device to tell of";
    return false;
  }
  options.unixServices.push_back(service);
  return true;
}

// "FIRST [SETTING]...": FIRST is "SERIAL[:PRODUCTID]", for a network device
// followed by "=ADDRESS" if given (after the last '=', which no address
// holds); the rest are device settings.
bool TakeDeviceWords(const std::string& value, DeviceToAttach& device, std::string& why) {
  std::vector<std::string> words;
  if (!SplitWords(value, words, why)) return false;
  // An empty word list gives an empty FIRST, and ParseDeviceText decides whether that is
  // acceptable.
  std::string first = words.empty() ? "" : words[0];
  // Only a network device splits at the last '='. For a USB device the '=' stays in FIRST, and
  // ParseDeviceText judges it.
  const size_t equals = first.rfind('=');
  const bool addressGiven = device.type == ConnectionType::Network && equals != std::string::npos;
  if (addressGiven) {
    // "SERIAL:0x12=ADDRESS" leaves "ADDRESS" in networkAddress and "SERIAL:0x12" in FIRST.
    device.networkAddress = first.substr(equals + 1);
    first.resize(equals);
  }
  // The parsed bytes are discarded. The address is checked here, but the device keeps it as text.
  Bytes address;
  // Every word after FIRST is a setting; the empty guard keeps begin() + 1 from passing end().
  const std::vector<std::string> settings(words.begin() + (words.empty() ? 0 : 1), words.end());
  // Serial first, then address, then settings: `why` holds the reason from the first part that
  // fails, and later parts are not tried.
  return ParseDeviceText(first, device.serial, device.productId, why) &&
         (!addressGiven || ParseNetworkAddress(device.networkAddress, address, why)) &&
         ApplyDeviceSettings(settings, device.profile, why);
}

bool TakeDevice(const std::string& value, Options& options, std::string& why) {
  DeviceToAttach device;
  if (!TakeDeviceWords(value, device, why)) return false;
  options.devices.push_back(device);
  return true;
}

bool TakeNetworkDevice(const std::string& value, Options& options, std::string& why) {
  DeviceToAttach device;
  // The type must be set before TakeDeviceWords, since it decides whether "=ADDRESS" is split off.
  device.type = ConnectionType::Network;
  if (!TakeDeviceWords(value, device, why)) return false;
  options.devices.push_back(device);
  return true;
}

bool TakeMaxClients(const std::string& value, Options& options, std::string& why) {
  uint64_t clients = 0;
  // ParseDecimal caps the value at kMostClientsAllowed and the explicit test refuses 0, so both
  // "0" and "1000001" get the range message.
  if (!ParseDecimal(value, kMostClientsAllowed, clients) || clients == 0) {
    why = "a number from 1 to " + std::to_string(kMostClientsAllowed);
    return false;
  }
  options.maxClients = clients;
  return true;
}

bool TakeTcpEndpoint(const std::string& value, Options& options, std::string& why) {
  TcpEndpoint endpoint;
  if (!ParseTcpEndpoint(value, endpoint)) {
    why = "HOST:PORT, HOST an IPv4 address or an IPv6 one in brackets";
    return false;
  }
  options.tcp.push_back(endpoint);
  return true;
}

// Each option that takes a value, and what it does with it; false for a
// bad value, with the reason in `why` where there is more to say than that.
using TakeValue = bool (*)(const std::string& value, Options& options, std::string& why);
// Flags are matched by exact text in a linear search. Lambdas without captures convert to the
// plain TakeValue pointer.
const struct {
  const char* flag;
  TakeValue take;
} kValueOptions[] = {
    {"--socket",
     [](const std::string& value, Options& options, std::string&) {
       // The value is stored even when empty; returning false makes ParseOptions report the flag
       // as bad.
       options.socketPath = value;
       return !value.empty();
     }},
    {"--control",
     [](const std::string& value, Options& options, std::string&) {
       options.controlPath = value;
       return !value.empty();
     }},
    {"--buid",
     [](const std::string& value, Options& options, std::string& why) {
       options.buid = value;
       return !value.empty() && CheckSafeText("host id", value, why);
     }},
    {"--device", TakeDevice},
    {"--network-device", TakeNetworkDevice},
    {"--listen-tcp", TakeTcpEndpoint},
    {"--service", [](const std::string& value, Options& options,
                     std::string&) { return TakeService(value, "", options); }},
    {"--relay", [](const std::string& value, Options& options,
                   std::string&) { return TakeService(value, "relay:", options); }},
    {"--echo", [](const std::string& value, Options& options,
                  std::string&) { return TakeService(value + "=echo", "", options); }},
    {"--unix-service", TakeUnixService},
    {"--max-clients", TakeMaxClients},
};

std::string OptionsHelp() {
  // Defaults and limits are spliced in from the constants, so the text follows any change to them.
  return "  --socket PATH                daemon socket (default " +
         std::string(kDefaultSocketPath) +
         "); refused when\n"
         "                               something already answers there\n"
         "  --listen-tcp HOST:PORT       also serve the daemon on TCP (HOST an IPv4\n"
         "                               address or an [IPv6] one, PORT 0: any); repeatable\n"
         "  --no-socket                  serve no Unix socket, TCP only\n"
         "  --device \"SERIAL[:PRODUCTID] [SETTING]...\"\n"
         "                               a USB device attached from the start (product id\n"
         "                               " +
         std::to_string(kDefaultProductId) +
         " unless given, decimal or 0x hex) with its\n"
         "                               SETTINGs, as attach takes them; repeatable\n"
         "  --network-device \"SERIAL[:PRODUCTID][=ADDRESS] [SETTING]...\"\n"
         "                               the same reached over the network at ADDRESS\n"
         "                               (IPv4 or IPv6, 192.0.2.NUMBER unless given);\n"
         "                               repeatable, also beside --device SERIAL\n"
         "  --service PORT=SERVICE       SERVICE on device port PORT of every device;\n"
         "                               repeatable\n"
         "  --echo PORT                  short for --service PORT=echo\n"
         "  --relay PORT=HOST:TCPPORT    short for --service PORT=relay:HOST:TCPPORT\n"
         "  --unix-service PATH=SERVICE  SERVICE on a plain Unix socket at PATH: no daemon,\n"
         "                               no framing (baselines for benchmarks); repeatable\n"
         "  --control PATH               also read commands from clients of a Unix socket\n"
         "                               (only this user may connect)\n"
         "  --buid TEXT                  the host id answered to \"ReadBUID\"\n"
         "  --max-clients N              at most N client connections at once, 1 to " +
         std::to_string(kMostClientsAllowed) +
         "\n"
         "                               (default " +
         std::to_string(kDefaultConnectionLimit) +
         "; each costs a thread and up to 2 descriptors)\n"
         "  -h, --help                   this text\n"
         "  --version                    the version\n";
}

std::string ServicesHelp() {
  return "SERVICE is one of:\n"
         "  echo                         sends every byte back\n"
         "  sink[:digest]                reads until end of stream, counting bytes (and an\n"
         "                               FNV-1a digest with :digest)\n"
         "  sink:BYTES                   reads BYTES, then answers one byte and closes\n"
         "  source[:BYTES[:SEED]]        sends BYTES (or \"endless\"ly) of constant text, or of\n"
         "                               the seeded pseudo-random stream, then closes\n"
         "  relay:HOST:TCPPORT           joins the connection to a TCP server\n"
         "  delay:MS                     sends each piece it receives back MS milliseconds\n"
         "                               later (a device that thinks before it answers)\n"
         "  serial                       sends the device's serial number and a line end,\n"
         "                               then closes\n"
         "  lockdown                     answers \"QueryType\" and \"GetValue\" requests\n"
         "                               (4-byte big-endian length, XML property list);\n"
         "                               on port " +
         std::to_string(kLockdownPort) +
         " of every device unless another service\n"
         "                               is put there\n";
}

// "  LEFT  DESCRIPTION" with descriptions in one column, each of their lines
// (split at "\n") indented to it; a left part too long for the column puts
// the description on the lines after it.
std::string HelpLine(const std::string& left, const std::string& description) {
  // Column 31 is where descriptions start: "  echo" is 6 characters, so 25 spaces pad it. A left
  // part of 31 characters or more ends the line and starts the description on a new line indented
  // 31 spaces.
  constexpr size_t kColumn = 31;
  const std::string indent(kColumn, ' ');
  std::string line = "  " + left;
  line += line.size() < kColumn ? std::string(kColumn - line.size(), ' ') : "\n" + indent;
  // Each '\n' inside the description is followed by the indent, so continuation lines line up
  // under the column.
  for (char c : description) line += c == '\n' ? "\n" + indent : std::string(1, c);
  return line + "\n";
}

std::string SettingsHelp() {
  std::string text =
      "A SETTING changes what the device's lockdown service tells; TEXT may be\n"
      "double-quoted to hold blanks (\\\" and \\\\ inside quotes). Serials and\n"
      "TEXTs are UTF-8 without control characters.\n";
  for (const DeviceSettingInfo& setting : DeviceSettingList()) {
    text += HelpLine(setting.form, setting.description);
  }
  return text;
}

std::string CommandsHelp() {
  std::string text =
      "Commands, one a line on standard input or a --control connection, each\n"
      "answered with one line (\"ok ...\" or \"error: ...\"):\n";
  for (const ControlCommandInfo& command : ControlCommandList()) {
    const std::string arguments = command.arguments;
    // An empty argument text adds no trailing space to the command name.
    text +=
        HelpLine(command.name + (arguments.empty() ? "" : " " + arguments), command.description);
  }
  return text +
         "A blank line is ignored (no reply). End of standard input is not a quit:\n"
         "started with no input, it serves on.\n";
}

}  // namespace

ParseOutcome ParseOptions(int argc, const char* const* argv, Options& options, std::string& error) {
  // argv[0], the program name, is skipped.
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    // Help and Version return at once: later arguments are not read, while options already taken
    // stay in `options`.
    if (flag == "--help" || flag == "-h") return ParseOutcome::Help;
    if (flag == "--version") return ParseOutcome::Version;
    if (flag == "--no-socket") {
      options.noSocket = true;
      continue;
    }
    // The value check comes before the table lookup, so an unknown flag given last is reported as
    // needing a value, not as unknown.
    if (i + 1 >= argc) {
      error = flag + " needs a value";
      return ParseOutcome::Bad;
    }
    const auto* option = std::begin(kValueOptions);
    while (option != std::end(kValueOptions) && flag != option->flag) ++option;
    if (option == std::end(kValueOptions)) {
      error = "unknown option " + flag;
      return ParseOutcome::Bad;
    }
    // The increment consumes the value, so the loop resumes at the next flag.
    const std::string value = argv[++i];
    std::string why;
    if (!option->take(value, options, why)) {
      // The error reads like "bad value for --max-clients: 0 (a number from 1 to 1000000)"; the
      // parenthesis is left out when `why` is empty.
      error = "bad value for " + flag + ": " + value + (why.empty() ? "" : " (" + why + ")");
      return ParseOutcome::Bad;
    }
  }
  // This check runs after every argument, so --no-socket and --listen-tcp may come in either
  // order.
  if (options.noSocket && options.tcp.empty()) {
    error = "--no-socket needs --listen-tcp";
    return ParseOutcome::Bad;
  }
  return ParseOutcome::Run;
}

bool ParseTcpEndpoint(const std::string& text, TcpEndpoint& out) {
  const bool bracketed = !text.empty() && text[0] == '[';
  // When "]:" is missing, find gives npos and npos + 1 wraps to 0, which the next test refuses. An
  // unbracketed text splits at its last ':', so an unbracketed IPv6 address then fails as IPv4.
  const size_t colon = bracketed ? text.find("]:") + 1 : text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  // For "[::1]:80", "]:" is at 4, so colon is 5, the host is substr(1, 3) = "::1" and the port
  // text is "80".
  const std::string host = bracketed ? text.substr(1, colon - 2) : text.substr(0, colon);
  // 16 bytes hold an IPv6 address. The parsed address is only used to test validity; the host is
  // kept as text.
  unsigned char address[16];
  uint64_t port;
  if (inet_pton(bracketed ? AF_INET6 : AF_INET, host.c_str(), address) != 1 ||
      !ParseDecimal(text.substr(colon + 1), 65535, port)) {
    return false;
  }
  out = TcpEndpoint{host, static_cast<uint16_t>(port)};
  return true;
}

std::string UsageText() {
  // The sections are separated by blank lines, and the exit statuses are listed at the end.
  return "Usage: muxbridge-sim [OPTION]...\n"
         "Serves a simulated usbmuxd daemon until \"quit\", SIGINT, SIGTERM or SIGHUP.\n"
         "\n" +
         OptionsHelp() + "\n" + ServicesHelp() + "\n" + SettingsHelp() + "\n" + CommandsHelp() +
         "\n"
         "Exit status: 0 after quit or a signal; 1 when it cannot serve; 2 for bad\n"
         "arguments.\n";
}

}  // namespace muxbridge::sim
