// The forward command: a proxy per port pair, each serving every client at
// once, until the first stop signal.
#include <limits>
#include <string>
#include <vector>

#include "cli/bridge.h"
#include "cli/commands.h"
#include "cli/connection_messages.h"
#include "cli/daemon_messages.h"
#include "cli/daemon_query.h"
#include "cli/device_format.h"
#include "cli/device_identities.h"
#include "cli/diagnosis.h"
#include "cli/source_address.h"
#include "cli/terminal_text.h"
#include "cli/wait_for.h"

namespace muxbridge::cli {
namespace {

DeviceSelection Selection(const Options& options) {
  return DeviceSelection{options.prefer, /*matchSerialForms=*/true, options.onlyPreferred};
}

// Where each proxy listens: the --source addresses, else both loopback
// addresses; ::1, where optional, only where the system has it.
std::vector<ListenAddress> ListenAddresses(const Options& options) {
  std::vector<ListenAddress> addresses = options.sources;
  if (addresses.empty()) addresses = {{"127.0.0.1", false}, {"::1", true}};
  if (!HasIpv6Loopback()) {
    std::erase_if(addresses, [](const ListenAddress& address) { return address.optional; });
  }
  return addresses;
}

// "device 00008030-001A35E22E38802E", however the user wrote it.
std::string DeviceText(const std::string& serial) {
  return "device " + PrintableText(UdidText(serial));
}

std::vector<std::string> Hosts(const std::vector<ListenAddress>& addresses) {
  std::vector<std::string> hosts;
  for (const ListenAddress& address : addresses) hosts.push_back(address.host);
  return hosts;
}

void WarnAboutSources(const Options& options) {
  for (const ListenAddress& source : options.sources) {
    if (IsLoopbackAddress(source.host)) continue;
    WriteMessage("warning: " + source.host +
                 " is not a loopback address: other machines may reach the device's ports");
  }
}

// "127.0.0.1:8100 and [::1]:8100".
std::string AddressesText(const std::vector<std::string>& hosts, uint16_t port) {
  std::string text;
  for (size_t i = 0; i < hosts.size(); ++i) {
    if (i > 0) text += i + 1 == hosts.size() ? " and " : ", ";
    text += HostPortText(hosts[i], port);
  }
  return text;
}

std::string TargetText(const Options& options) {
  std::string target =
      options.device == kAnyDevice ? "the first device" : DeviceText(options.device);
  const bool network = options.prefer == ConnectionType::Network;
  if (options.onlyPreferred) {
    target += network ? ", over the network only" : ", over USB only";
  } else if (network) {
    target += ", over the network where it can";
  }
  return target;
}

// Says at the start that the device the clients ask for is not attached.
void CheckDevice(const Options& options, const DeviceList& list) {
  if (!list.ok) return;
  if (SelectEntry(list.table, options.device, Selection(options)) != nullptr) return;
  const char* way = !options.onlyPreferred                      ? ""
                    : options.prefer == ConnectionType::Network ? " over the network"
                                                                : " over USB";
  WriteMessage(options.device == kAnyDevice ? std::string("no device is attached") + way +
                                                  "; clients are refused until one is"
                                            : DeviceText(options.device) + " is not attached" +
                                                  way + "; clients are refused until it is");
}

ProxyOptions ForwardOptions(const CommandContext& context, ConnectionBudget& budget) {
  ProxyOptions options;
  options.daemon = context.daemon;
  // Every client is taken at once: the budget refuses those beyond it.
  options.maxClients = std::numeric_limits<size_t>::max();
  options.listenAddresses = ListenAddresses(context.options);
  options.selection = Selection(context.options);
  options.productIds = ProductIdRule::OptionalForNetwork;
  // A client may come before the listener has heard from the daemon.
  options.askWhenUnlisted = true;
  // A daemon that never answers a client's "Connect" must not hold it.
  options.answerTime = kConnectAnswerTime;
  options.clientEnd = ClientEnd::AwaitsAnswer;
  options.budget = &budget;
  return options;
}

// Starts a proxy per pair, announcing each on standard output once it
// listens and reporting each that cannot start with its reason; returns
// how many started.
size_t StartProxies(const CommandContext& context, Bridge& bridge, ProxyOptions options,
                    ConnectionMessages& messages) {
  const std::vector<std::string> hosts = Hosts(options.listenAddresses);
  size_t started = 0;
  for (const PortPair& pair : context.options.pairs) {
    options.onConnectionEnded = [&messages, pair](const ConnectionReport& report) {
      messages.Report(report, pair.devicePort);
    };
    const std::string ports =
        std::to_string(pair.localPort) + ":" + std::to_string(pair.devicePort);
    Error error;
    if (bridge.StartProxy(pair.localPort, pair.devicePort, context.options.device, options,
                          error)) {
      ++started;
      // Forward needs no standard output, and never waits for it: the line
      // only tells a reader.
      context.output.OfferResult("forwarding " + AddressesText(hosts, pair.localPort) +
                                 " to port " + std::to_string(pair.devicePort) + " of " +
                                 TargetText(context.options));
      continue;
    }
    WriteMessage("cannot forward " + ports + ": " + error.ToText());
  }
  return started;
}

// The serial of the one attached device named `name`, when `name` names no
// attached device's serial and exactly one device is named so; nothing
// when none is. False, with a line, when several are.
bool SerialOfName(const CommandContext& context, const DeviceList& list, const std::string& name,
                  std::optional<std::string>& serial) {
  // However it is reached: a serial with no connection of the kind asked
  // for is still a serial.
  DeviceSelection anyWay = Selection(context.options);
  anyWay.onlyPreferred = false;
  if (!list.ok || name == kAnyDevice || SelectEntry(list.table, name, anyWay) != nullptr) {
    return true;
  }
  std::vector<std::string> named;
  for (const auto& [each, identity] : ReadIdentities(context.daemon, list.table, context.stop)) {
    if (identity.name == name) named.push_back(each);
  }
  if (named.size() == 1) serial = named.front();
  if (named.size() <= 1) return true;
  std::string serials;
  for (const std::string& each : named) {
    serials += (serials.empty() ? "" : ", ") + PrintableText(UdidText(each));
  }
  WriteMessage(std::to_string(named.size()) + " devices are named " + PrintableText(name) + " (" +
               serials + "): name one by its UDID");
  return false;
}

}  // namespace

int RunForward(const CommandContext& given) {
  DaemonMessages daemonMessages(given.daemon);
  const std::optional<DeviceList> probe =
      LookAtDaemon(given.daemon, given.stop, daemonMessages,
                   "forwarding anyway; clients are refused until it runs");
  if (!probe) return 1;
  // -u may name a device by its name: it is forwarded to by its serial.
  std::optional<std::string> serial;
  if (!SerialOfName(given, *probe, given.options.device, serial)) return 1;
  Options options = given.options;
  if (serial) options.device = *serial;
  const CommandContext context{options, given.daemon, given.output, given.stop, given.clientLimit};
  CheckDevice(context.options, *probe);
  WarnAboutSources(context.options);
  if (context.options.verbose) {
    WriteMessage("serving at most " + std::to_string(context.clientLimit) + " clients at once");
  }
  // Declared before the parts, whose threads call them until they stop.
  ConnectionMessages connectionMessages(context.options.verbose);
  ConnectionBudget budget(context.clientLimit);
  Bridge bridge(context.daemon, daemonMessages.Callback());
  bridge.StartListener();
  if (StartProxies(context, bridge, ForwardOptions(context, budget), connectionMessages) == 0) {
    return 1;
  }
  WaitFor(context.stop, std::nullopt, -1, std::nullopt);
  return 0;
}

}  // namespace muxbridge::cli
