#include "simulator/sim_options.h"

#include <arpa/inet.h>

#include <iterator>

#include "simulator/control_commands.h"
#include "simulator/network_address.h"

namespace muxbridge::sim {

namespace {

// Splits "LEFT=RIGHT" at the first '='.
bool SplitAssignment(const std::string& text, std::string& left, std::string& right) {
  size_t equals = text.find('=');
  if (equals == std::string::npos || equals == 0) return false;
  left = text.substr(0, equals);
  right = text.substr(equals + 1);
  return true;
}

bool IsPort(const std::string& text) {
  uint64_t port;
  return ParseDecimal(text, 65535, port);
}

// A device-port service from "PORT=SERVICE"; `prefix` is put before SERVICE.
bool TakeService(const std::string& value, const std::string& prefix, Options& options) {
  ServiceArgument service;
  std::string config;
  const bool ok = SplitAssignment(value, service.where, config) && IsPort(service.where) &&
                  ParseServiceConfig(prefix + config, service.config);
  options.services.push_back(service);
  return ok;
}

bool TakeUnixService(const std::string& value, Options& options, std::string&) {
  ServiceArgument service;
  std::string config;
  const bool ok =
      SplitAssignment(value, service.where, config) && ParseServiceConfig(config, service.config);
  options.unixServices.push_back(service);
  return ok;
}

bool TakeDevice(const std::string& value, Options& options, std::string& why) {
  DeviceToAttach device;
  const bool ok = ParseDeviceText(value, device.serial, device.productId, why);
  options.devices.push_back(device);
  return ok;
}

// "SERIAL[:PRODUCTID][=ADDRESS]": an address follows the last '=', which no
// address holds.
bool TakeNetworkDevice(const std::string& value, Options& options, std::string& why) {
  DeviceToAttach device;
  device.type = ConnectionType::Network;
  const size_t equals = value.rfind('=');
  if (equals != std::string::npos) device.networkAddress = value.substr(equals + 1);
  Bytes address;
  const bool ok =
      ParseDeviceText(value.substr(0, equals), device.serial, device.productId, why) &&
      (equals == std::string::npos || ParseNetworkAddress(device.networkAddress, address, why));
  options.devices.push_back(device);
  return ok;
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
const struct {
  const char* flag;
  TakeValue take;
} kValueOptions[] = {
    {"--socket",
     [](const std::string& value, Options& options, std::string&) {
       options.socketPath = value;
       return !value.empty();
     }},
    {"--control",
     [](const std::string& value, Options& options, std::string&) {
       options.controlPath = value;
       return !value.empty();
     }},
    {"--buid",
     [](const std::string& value, Options& options, std::string&) {
       options.buid = value;
       return !value.empty();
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
};

std::string OptionsHelp() {
  return "  --socket PATH                daemon socket (default " +
         std::string(kDefaultSocketPath) +
         "); refused when\n"
         "                               something already answers there\n"
         "  --listen-tcp HOST:PORT       also serve the daemon on TCP (HOST an IPv4\n"
         "                               address or an [IPv6] one, PORT 0: any); repeatable\n"
         "  --no-socket                  serve no Unix socket, TCP only\n"
         "  --device SERIAL[:PRODUCTID]  a USB device attached from the start (product id\n"
         "                               " +
         std::to_string(kDefaultProductId) +
         " unless given, decimal or 0x hex); repeatable\n"
         "  --network-device SERIAL[:PRODUCTID][=ADDRESS]\n"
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
         "                               later (a device that thinks before it answers)\n";
}

// "  LEFT  DESCRIPTION" with descriptions in one column, each of their lines
// (split at "\n") indented to it; a left part too long for the column puts
// the description on the lines after it.
std::string HelpLine(const std::string& left, const std::string& description) {
  constexpr size_t kColumn = 31;
  const std::string indent(kColumn, ' ');
  std::string line = "  " + left;
  line += line.size() < kColumn ? std::string(kColumn - line.size(), ' ') : "\n" + indent;
  for (char c : description) line += c == '\n' ? "\n" + indent : std::string(1, c);
  return line + "\n";
}

std::string CommandsHelp() {
  std::string text =
      "Commands, one a line on standard input or a --control connection, each\n"
      "answered with one line (\"ok ...\" or \"error: ...\"):\n";
  for (const ControlCommandInfo& command : ControlCommandList()) {
    const std::string arguments = command.arguments;
    text +=
        HelpLine(command.name + (arguments.empty() ? "" : " " + arguments), command.description);
  }
  return text +
         "A blank line is ignored (no reply). End of standard input is not a quit:\n"
         "started with no input, it serves on.\n";
}

}  // namespace

ParseOutcome ParseOptions(int argc, const char* const* argv, Options& options, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--help" || flag == "-h") return ParseOutcome::Help;
    if (flag == "--version") return ParseOutcome::Version;
    if (flag == "--no-socket") {
      options.noSocket = true;
      continue;
    }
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
    const std::string value = argv[++i];
    std::string why;
    if (!option->take(value, options, why)) {
      error = "bad value for " + flag + ": " + value + (why.empty() ? "" : " (" + why + ")");
      return ParseOutcome::Bad;
    }
  }
  if (options.noSocket && options.tcp.empty()) {
    error = "--no-socket needs --listen-tcp";
    return ParseOutcome::Bad;
  }
  return ParseOutcome::Run;
}

bool ParseTcpEndpoint(const std::string& text, TcpEndpoint& out) {
  const bool bracketed = !text.empty() && text[0] == '[';
  const size_t colon = bracketed ? text.find("]:") + 1 : text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  const std::string host = bracketed ? text.substr(1, colon - 2) : text.substr(0, colon);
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
  return "Usage: muxbridge-sim [OPTION]...\n"
         "Serves a simulated usbmuxd daemon until \"quit\", SIGINT, SIGTERM or SIGHUP.\n"
         "\n" +
         OptionsHelp() + "\n" + ServicesHelp() + "\n" + CommandsHelp() +
         "\n"
         "Exit status: 0 after quit or a signal; 1 when it cannot serve; 2 for bad\n"
         "arguments.\n";
}

}  // namespace muxbridge::sim
