/*
 * Runs serve's forwards on one event loop. The Relay reports device and client events back to the
 * Server, which is passed to it as the listener. The Server keeps one Forward per local port,
 * chooses local ports through the PortMap, and writes the map to the state file through SaveSoon,
 * which folds a round of changes into one write. Control socket lines go to Answer, and every
 * change is broadcast as a stamped JSON event. Calls go: constructor, Open (lock and read the
 * state, listen for control and metrics, note the awaited devices), Start (the relay, then a first
 * readiness check), and Close, which the destructor also calls.
 */
#include "cli/serve/server.h"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>

#include "cli/device_format.h"
#include "cli/serve/control_protocol.h"
#include "cli/serve/metrics_text.h"
#include "platform/socket.h"

namespace muxbridge::cli::serve {
namespace {

std::vector<std::string> HostsOf(const std::vector<ListenAddress>& addresses) {
  std::vector<std::string> hosts;
  for (const ListenAddress& address : addresses) hosts.push_back(address.host);
  return hosts;
}

// Totals only: the clients of a stopped forward are gone.
void AddCounters(ForwardStats& into, const ForwardStats& from) {
  into.connections += from.connections;
  into.bytesToDevice += from.bytesToDevice;
  into.bytesToClient += from.bytesToClient;
  for (const auto& [reason, count] : from.failures) into.failures[reason] += count;
}

using nlohmann::json;

constexpr char kAny[] = "any";

// Milliseconds since the epoch: devices detached one after the other
// within a second are still told apart.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The "any" forward goes to the registry under its any-device selector; any other udid is used as
// it is.
std::string Selector(const std::string& udid) {
  return udid == kAny ? std::string(DeviceRegistry::kAnyDevice) : udid;
}

// This one selection serves device choice in the relay, serial matching in Wanted, and the
// connection shown; only the preferred link type varies with the settings.
DeviceSelection Preferring(ConnectionType prefer) {
  DeviceSelection selection;
  selection.prefer = prefer;
  selection.matchSerialForms = true;
  return selection;
}

std::string AddressesText(const std::vector<std::string>& hosts, uint16_t port) {
  std::string text;
  for (const std::string& host : hosts) {
    if (!text.empty()) text += ' ';
    text += HostPortText(host, port);
  }
  return text;
}

}  // namespace

// The map starts empty with the configured range; Open replaces it with the map read from the
// state file.
Server::Server(EventLoop& loop, DeviceRegistry& devices, const UsbmuxdAddress& daemon,
               ServeSettings settings, Outputs outputs)
    : loop_(loop),
      settings_(std::move(settings)),
      outputs_(std::move(outputs)),
      state_(settings_.stateFile.empty() ? DefaultStatePath() : settings_.stateFile),
      map_(settings_.range),
      control_(loop, [this](const std::string& line) { return Answer(line); }) {
  RelayOptions options;
  options.daemon = daemon;
  options.selection = Preferring(settings_.prefer);
  options.maxConnections = settings_.maxConnections;
  relay_ = std::make_unique<Relay>(loop, devices, options, *this);
}

Server::~Server() { Close(); }

bool Server::Open(const std::vector<std::string>& present, std::string& error) {
  Error failure;
  // The lock comes first: without it nothing is read or listened on.
  if (!state_.Lock(failure)) {
    error = failure.ToText();
    return false;
  }
  std::string note;
  // `note` carries what Read reports. A file that is not JSON or not a port map is set aside,
  // serve keeps the empty map, and the note says why.
  if (const std::optional<std::string> text = state_.Read(note)) {
    const json value = json::parse(*text, nullptr, false);
    std::string why;
    std::optional<PortMap> map =
        value.is_discarded() ? std::nullopt : PortMap::FromJson(value, settings_.range, why);
    if (map) {
      map_ = std::move(*map);
    } else {
      state_.SetAside("corrupt", note);
      note = state_.path() + " is corrupt (" + (why.empty() ? "not JSON" : why) + "); " + note;
    }
  }
  if (!note.empty()) Say(note);
  const std::string control =
      settings_.controlPath.empty() ? DefaultControlPath() : settings_.controlPath;
  if (!control_.Listen(control, failure)) {
    error = "control socket " + failure.ToText();
    return false;
  }
  if (settings_.metrics) {
    // The metrics text is built from Status() each time the metrics server asks for it.
    metrics_ = std::make_unique<MetricsServer>(loop_, [this] { return MetricsText(Status()); });
    if (!metrics_->Listen(*settings_.metrics, failure)) {
      error = "metrics: " + failure.ToText();
      return false;
    }
  }
  // awaited_ is set even when empty, so the first CheckReady then reports ready at once; only
  // wanted devices are awaited.
  awaited_.emplace();
  for (const std::string& serial : present) {
    if (Wanted(serial)) awaited_->insert(serial);
  }
  return true;
}

void Server::Start() {
  relay_->Start();
  CheckReady();
}

bool Server::Wanted(const std::string& serial) const {
  // No udids means every device. Otherwise the serial is put in a one-entry table so that
  // SelectEntry applies the usual device matching to each configured udid.
  if (settings_.udids.empty()) return true;
  DeviceTable one;
  one[serial] = DeviceEntry{serial, 0, 0, {}};
  for (const std::string& udid : settings_.udids) {
    if (SelectEntry(one, udid, Preferring(settings_.prefer)) != nullptr) return true;
  }
  return false;
}

std::vector<ListenAddress> Server::Addresses() const {
  if (settings_.sources.empty()) return {ListenAddress{"127.0.0.1"}, ListenAddress{"::1", true}};
  return settings_.sources;
}

void Server::DeviceAttached(const DeviceEntry& device) {
  attached_[device.serial] = device;
  Event({{"event", "device-attached"},
         {"udid", device.serial},
         {"connection", ConnectionText(device)}});
  // Only wanted devices get forwards and a timestamp in the map; the event is sent for every
  // device.
  if (Wanted(device.serial)) {
    map_.Seen(device.serial, Now());
    OpenForwards(device.serial);
    SaveSoon();
  }
  // Forwards of any device come back with the first one.
  for (auto& [port, forward] : forwards_) {
    if (forward.udid == device.serial || forward.udid == kAny) {
      Error error;
      // Forwards closed while the device was away, including ones added with ctl, listen again; a
      // failure is kept in forward.failure by Listen.
      if (!forward.listening) Listen(port, forward, error);
    }
  }
  CheckReady();
}

void Server::DeviceDetached(const std::string& serial) {
  attached_.erase(serial);
  Event({{"event", "device-detached"}, {"udid", serial}});
  // A device that leaves before readiness stops being awaited, which may complete readiness.
  if (awaited_ && awaited_->erase(serial) != 0) CheckReady();
  if (Wanted(serial)) {
    // Detaching also stamps the time, so the least recently seen device is the one that left
    // longest ago.
    map_.Seen(serial, Now());
    SaveSoon();
  }
  if (!settings_.closeWhenDetached) return;
  for (auto& [port, forward] : forwards_) {
    // The Forward stays in forwards_ with listening false, so it shows as closed and listens again
    // on the next attach; for "any" this happens only once no device is left.
    if (forward.listening && !Attached(forward.udid) && StopListening(port, forward)) {
      forward.listening = false;
      Event({{"event", "forward-down"},
             {"udid", forward.udid},
             {"device_port", forward.devicePort},
             {"local_port", port},
             {"reason", "device detached"}});
    }
  }
}

void Server::DevicesAnnounced() {
  if (!awaited_) return;
  // Listed at the start but gone before the listener's first table.
  std::erase_if(*awaited_, [this](const std::string& serial) { return !Attached(serial); });
  CheckReady();
}

void Server::ClientRefused(uint16_t localPort, const std::string& reason) {
  Event({{"event", "client-refused"}, {"local_port", localPort}, {"reason", reason}});
  Say("a client of port " + std::to_string(localPort) + " was refused: " + reason);
}

void Server::ClientFailed(uint16_t localPort, const Error& reason) {
  Event({{"event", "client-failed"}, {"local_port", localPort}, {"reason", reason.ToText()}});
  Say("a client of port " + std::to_string(localPort) + " failed: " + reason.ToText());
}

void Server::ConnectionEnded(const RelayConnectionReport& report) {
  // Written only when the connection output is set.
  if (!outputs_.connection) return;
  outputs_.connection("port " + std::to_string(report.localPort) + ": a client of " +
                      report.serial + " done, " + std::to_string(report.bytesToDevice) +
                      " bytes to the device, " + std::to_string(report.bytesToClient) +
                      " to the client, " + std::to_string(report.duration.count()) + " ms");
}

void Server::DeviceChanged(const DeviceEntry& device) {
  // What ctl list and health say of its connection follows it.
  if (attached_.count(device.serial) != 0) attached_[device.serial] = device;
}

void Server::OpenForwards(const std::string& serial) {
  for (const uint16_t devicePort : settings_.devicePorts) OpenForward(serial, devicePort);
}

void Server::OpenForward(const std::string& serial, uint16_t devicePort) {
  // A device port removed with ctl remove is not opened again.
  if (removed_.count({serial, devicePort}) != 0) return;
  // The loop repeats only when a freshly chosen port turns out to be in use by another program.
  for (;;) {
    const std::optional<uint16_t> held = map_.Find(serial, devicePort);
    if (held && forwards_.count(*held) != 0) {
      // Its own forward, or one `ctl add` put on its port meanwhile.
      if (forwards_[*held].manual) {
        Say("port " + std::to_string(*held) + " of " + serial +
            " is taken by a forward added with ctl; not forwarded");
      }
      return;
    }
    std::optional<PortMap::Assignment> evicted;
    const std::optional<uint16_t> port = map_.Assign(
        serial, devicePort,
        [this](uint16_t candidate) {
          // `skip` true means the candidate cannot be given. That is a port known to be taken by
          // another program, or one whose forward is manual or is not the map owner's own
          // automatic forward. A port holding the owner's own forward may still be taken by
          // eviction.
          if (taken_.count(candidate) != 0) return true;
          // A device's own forward goes with its port; any other (one
          // added with ctl on a port the map gave an away device) stays.
          const auto forward = forwards_.find(candidate);
          if (forward == forwards_.end()) return false;
          const auto owner = map_.Owner(candidate);
          return forward->second.manual || !owner || owner->serial != forward->second.udid ||
                 owner->devicePort != forward->second.devicePort;
        },
        [this](const std::string& owner) { return attached_.count(owner) != 0; }, evicted);
    // The reason is kept in unplaced_ so that Health reports it and CheckReady does not wait for
    // that port.
    if (!port) {
      const std::string why = "no free port in " + std::to_string(map_.range().first) + "-" +
                              std::to_string(map_.range().last);
      Say(why + " for port " + std::to_string(devicePort) + " of " + serial);
      unplaced_[{serial, devicePort}] = why;
      return;
    }
    unplaced_.erase({serial, devicePort});
    // The evicted device's forward on that port is closed and forgotten before the new one takes
    // the port.
    if (evicted) {
      Say("port " + std::to_string(*port) + " goes to port " + std::to_string(devicePort) + " of " +
          serial + ": the range is full, and " + evicted->serial + " was seen least recently");
      CloseForward(*port, "port given to another device", true);
    }
    SaveSoon();
    Forward& forward = forwards_[*port];
    // A new automatic forward, not yet listening, with no failure.
    forward = Forward{serial, devicePort, false, false, ""};
    Error error;
    if (Listen(*port, forward, error)) return;
    // Only a port just assigned is given up on EADDRINUSE; a port the device already held stays
    // held, and its forward remains as failed.
    if (error.code() == EADDRINUSE && !held) {
      // Another program's port: skipped for good, and said once.
      if (taken_.insert(*port).second) Say("port " + std::to_string(*port) + " is taken; skipped");
      forwards_.erase(*port);
      map_.Release(*port);
      continue;
    }
    Say("cannot forward port " + std::to_string(*port) + " to port " + std::to_string(devicePort) +
        " of " + serial + ": " + error.ToText());
    return;
  }
}

bool Server::Listen(uint16_t localPort, Forward& forward, Error& error) {
  ForwardRoute route{Selector(forward.udid), localPort, forward.devicePort, Addresses()};
  if (!relay_->AddForward(route, error)) {
    forward.failure = error.ToText();
    return false;
  }
  forward.listening = true;
  forward.failure.clear();
  std::vector<std::string> hosts;
  // The hosts actually bound are read back from the relay, since optional addresses may have
  // failed to bind.
  relay_->ForEachForward([&](const Relay::ForwardView& view) {
    if (view.route.localPort == localPort) hosts = view.hosts;
  });
  if (outputs_.result) {
    outputs_.result("forwarding " + AddressesText(hosts, localPort) + " to port " +
                    std::to_string(forward.devicePort) + " of " +
                    (forward.udid == kAny ? "the first device" : forward.udid));
  }
  Event({{"event", "forward-up"},
         {"udid", forward.udid},
         {"device_port", forward.devicePort},
         {"local_port", localPort},
         {"addresses", hosts}});
  return true;
}

void Server::CloseForward(uint16_t localPort, const std::string& reason, bool forget) {
  const auto found = forwards_.find(localPort);
  if (found == forwards_.end()) return;
  if (StopListening(localPort, found->second)) {
    Event({{"event", "forward-down"},
           {"udid", found->second.udid},
           {"device_port", found->second.devicePort},
           {"local_port", localPort},
           {"reason", reason}});
  }
  // Forgetting drops the entry and its carried counters. Otherwise the entry stays, closed, and
  // its counters remain in earlier_.
  if (forget) {
    earlier_.erase({found->second.udid, localPort, found->second.devicePort});
    forwards_.erase(found);
  } else {
    found->second.listening = false;
  }
}

bool Server::StopListening(uint16_t localPort, const Forward& forward) {
  // The relay's counters are read before the forward is removed, then added to earlier_ under the
  // udid, local port and device port. The result is false, with nothing carried, when the relay
  // has no such forward or cannot remove it.
  std::optional<ForwardStats> now;
  relay_->ForEachForward([&](const Relay::ForwardView& view) {
    if (view.route.localPort == localPort) now = view.stats;
  });
  if (!now || !relay_->RemoveForward(localPort)) return false;
  AddCounters(earlier_[{forward.udid, localPort, forward.devicePort}], *now);
  return true;
}

bool Server::Attached(const std::string& udid) const {
  // "any" counts as attached while any device is.
  return udid == kAny ? !attached_.empty() : attached_.count(udid) != 0;
}

std::string Server::StateOf(const Forward& forward) const {
  // Listening wins over a recorded failure; a forward that is not listening and has no failure is
  // closed.
  if (forward.listening) return Attached(forward.udid) ? "up" : "waiting";
  if (!forward.failure.empty()) return "failed";
  return "closed";
}

void Server::Reload(const ServeSettings& settings) {
  // The state file, control socket and connection limit are never taken from the new settings;
  // only the fields copied below change.
  if (settings.stateFile != settings_.stateFile || settings.controlPath != settings_.controlPath) {
    Say("the state file and the control socket stay as they were until serve starts again");
  }
  // A copy of the old settings, kept for the metrics comparison below, since settings_.metrics may
  // be replaced.
  const ServeSettings before = settings_;
  // Only the hosts are compared, so a change in which hosts are optional is not reported here.
  if (HostsOf(settings.sources) != HostsOf(settings_.sources)) {
    Say("new listen addresses apply to forwards that start listening from now on; the others "
        "keep theirs until serve starts again");
  }
  relay_->SetSelection(Preferring(settings.prefer));
  settings_.devicePorts = settings.devicePorts;
  settings_.udids = settings.udids;
  settings_.prefer = settings.prefer;
  settings_.sources = settings.sources;
  settings_.closeWhenDetached = settings.closeWhenDetached;
  settings_.range = settings.range;
  map_.SetRange(settings.range);
  // Forwards no longer asked for close; the others keep their tunnels.
  std::vector<uint16_t> gone;
  for (const auto& [port, forward] : forwards_) {
    // Manual forwards always stay; an automatic one stays while its device port is still listed
    // and its device is still wanted.
    bool kept = forward.manual;
    for (uint16_t devicePort : settings_.devicePorts)
      kept = kept || devicePort == forward.devicePort;
    if (!forward.manual && !Wanted(forward.udid)) kept = false;
    if (!kept) gone.push_back(port);
  }
  for (uint16_t port : gone) CloseForward(port, "no longer configured", true);
  unplaced_.clear();  // asked again for each device attached
  // Attached devices get forwards for newly listed ports, and OpenForward returns at once for
  // ports they already hold.
  for (const auto& [serial, entry] : attached_) {
    if (Wanted(serial)) OpenForwards(serial);
  }
  for (auto& [port, forward] : forwards_) {
    Error error;
    // Each forward is then brought in line with closeWhenDetached: opened if its device is here or
    // closing is off, and closed but kept if the device is away and closing is on.
    if (!forward.listening && (Attached(forward.udid) || !settings_.closeWhenDetached)) {
      Listen(port, forward, error);
    } else if (forward.listening && !Attached(forward.udid) && settings_.closeWhenDetached) {
      CloseForward(port, "device detached", false);
    }
  }
  // When only one side has metrics the first clause holds, so the dereferences run only when both
  // have them.
  const bool metricsMoved = settings.metrics.has_value() != before.metrics.has_value() ||
                            (settings.metrics && (settings.metrics->host != before.metrics->host ||
                                                  settings.metrics->port != before.metrics->port));
  if (metricsMoved) {
    metrics_.reset();
    settings_.metrics = settings.metrics;
    if (settings_.metrics) {
      metrics_ = std::make_unique<MetricsServer>(loop_, [this] { return MetricsText(Status()); });
      Error error;
      // A metrics address that cannot be listened on is reported, metrics stay off, and serve goes
      // on.
      if (!metrics_->Listen(*settings_.metrics, error)) {
        Say("metrics: " + error.ToText());
        metrics_.reset();
      }
    }
  }
  SaveSoon();
}

void Server::DaemonChanged(bool connected, const std::string& reason) {
  if (connected) {
    // The first reach is not a reconnect; only a reach after the loss of an earlier one counts.
    // Example: reach, lose, reach gives 1.
    daemonReconnects_ += daemonLost_ ? 1 : 0;
    daemonReachable_ = true;
    Event({{"event", "daemon-reached"}});
  } else {
    // A loss before the daemon was ever reached does not count.
    daemonLost_ = daemonLost_ || daemonReachable_;
    daemonReachable_ = false;
    Event({{"event", "daemon-lost"}, {"reason", reason}});
  }
}

ServeStatus Server::Status() const {
  ServeStatus status;
  std::map<uint16_t, ForwardStats> stats;
  std::map<uint16_t, std::vector<std::string>> hosts;
  // Live stats from the relay are merged with the counters carried in earlier_ from earlier
  // listening spells of the same udid, local port and device port.
  relay_->ForEachForward([&](const Relay::ForwardView& view) {
    stats[view.route.localPort] = view.stats;
    hosts[view.route.localPort] = view.hosts;
  });
  for (const auto& [port, forward] : forwards_) {
    ForwardRow row;
    row.udid = forward.udid;
    const auto device = attached_.find(forward.udid);
    if (device != attached_.end()) row.connection = ConnectionText(device->second);
    row.devicePort = forward.devicePort;
    row.localPort = port;
    // operator[] yields empty hosts and zero stats for a forward the relay does not hold.
    row.hosts = hosts[port];
    row.state = StateOf(forward);
    row.stats = stats[port];
    const auto earlier = earlier_.find({forward.udid, port, forward.devicePort});
    if (earlier != earlier_.end()) AddCounters(row.stats, earlier->second);
    status.forwards.push_back(std::move(row));
  }
  // The devices are every one with a port assignment, attached or not, plus every attached one.
  for (const PortMap::Assignment& each : map_.Assignments()) {
    status.devices[each.serial] = attached_.count(each.serial) != 0;
  }
  for (const auto& [serial, entry] : attached_) status.devices[serial] = true;
  status.daemonReachable = daemonReachable_;
  status.daemonReconnects = daemonReconnects_;
  return status;
}

ControlServer::Answer Server::Answer(const std::string& line) {
  std::string error;
  const std::optional<ControlRequest> request = ParseRequest(line, error);
  // A line that does not parse gets an error reply with its own flag pair. The events reply is the
  // ok line followed by PresentState's lines, with a different pair. Every other request gets one
  // JSON line.
  if (!request) return {ErrorReply(error), false, true};
  json reply;
  switch (request->kind) {
    case ControlRequest::Kind::List: {
      json forwards = json::array();
      for (const ForwardRow& row : Status().forwards) {
        forwards.push_back({{"udid", row.udid},
                            {"connection", row.connection},
                            {"device_port", row.devicePort},
                            {"local_port", row.localPort},
                            {"addresses", row.hosts},
                            {"state", row.state},
                            {"clients", row.stats.clientsNow},
                            {"connections", row.stats.connections},
                            {"bytes_to_device", row.stats.bytesToDevice},
                            {"bytes_to_client", row.stats.bytesToClient}});
      }
      reply = {{"ok", true}, {"forwards", forwards}};
      break;
    }
    case ControlRequest::Kind::Add:
      reply = Add(request->udid, request->localPort, request->devicePort);
      break;
    case ControlRequest::Kind::Remove:
      reply = Remove(request->localPort);
      break;
    case ControlRequest::Kind::Health:
      reply = Health();
      break;
    case ControlRequest::Kind::Events:
      return {JsonLine({{"ok", true}, {"events", true}}) + "\n" + PresentState(), true, false};
  }
  return {JsonLine(reply), false, false};
}

json Server::Add(const std::string& udid, uint16_t localPort, uint16_t devicePort) {
  // A port already forwarded, automatically or by hand, is refused.
  if (forwards_.count(localPort) != 0) {
    return {{"ok", false},
            {"error", "port " + std::to_string(localPort) + " is forwarded already"}};
  }
  Forward& forward = forwards_[localPort];
  // Manual forwards are not entered in the port map here; on a failed listen the entry is erased
  // so that nothing lingers.
  forward = Forward{udid, devicePort, true, false, ""};
  Error error;
  if (!Listen(localPort, forward, error)) {
    forwards_.erase(localPort);
    return {{"ok", false}, {"error", error.ToText()}};
  }
  return {{"ok", true}, {"local_port", localPort}, {"state", StateOf(forward)}};
}

json Server::Remove(uint16_t localPort) {
  const auto found = forwards_.find(localPort);
  if (found == forwards_.end()) {
    return {{"ok", false}, {"error", "no forward on port " + std::to_string(localPort)}};
  }
  // An automatic forward also goes into removed_, so that OpenForward and CheckReady pass it over.
  if (!found->second.manual) removed_.insert({found->second.udid, found->second.devicePort});
  CloseForward(localPort, "removed", true);
  return {{"ok", true}, {"local_port", localPort}};
}

json Server::Health() const {
  json reasons = json::array();
  // The server is unhealthy when the daemon cannot be reached, when an attached device's forward
  // does not listen, or when an attached device's port found no local port; absent devices are not
  // counted. The reply is ok either way.
  if (!daemonReachable_) reasons.push_back("the daemon cannot be reached");
  for (const auto& [port, forward] : forwards_) {
    if (!Attached(forward.udid) || forward.listening) continue;
    reasons.push_back("port " + std::to_string(forward.devicePort) + " of " + forward.udid +
                      " does not listen on " + std::to_string(port) +
                      (forward.failure.empty() ? "" : ": " + forward.failure));
  }
  for (const auto& [key, why] : unplaced_) {
    if (!Attached(key.first)) continue;
    reasons.push_back("port " + std::to_string(key.second) + " of " + key.first +
                      " is not forwarded: " + why);
  }
  return {{"ok", true}, {"healthy", reasons.empty()}, {"reasons", reasons}};
}

json Server::Stamped(json event) const {
  event["time"] = TimeText(std::chrono::system_clock::now());
  return event;
}

void Server::Event(json event) { control_.Broadcast(JsonLine(Stamped(std::move(event)))); }

std::string Server::PresentState() const {
  // A snapshot for a new event listener, each line marked present: the daemon state, every
  // attached device, then every listening forward.
  std::string lines = JsonLine(
      Stamped({{"event", daemonReachable_ ? "daemon-reached" : "daemon-lost"}, {"present", true}}));
  for (const auto& [serial, device] : attached_) {
    lines += '\n';
    lines += JsonLine(Stamped({{"event", "device-attached"},
                               {"udid", serial},
                               {"connection", ConnectionText(device)},
                               {"present", true}}));
  }
  std::map<uint16_t, std::vector<std::string>> hosts;
  relay_->ForEachForward(
      [&](const Relay::ForwardView& view) { hosts[view.route.localPort] = view.hosts; });
  for (const auto& [port, forward] : forwards_) {
    if (!forward.listening) continue;
    lines += '\n';
    lines += JsonLine(Stamped({{"event", "forward-up"},
                               {"udid", forward.udid},
                               {"device_port", forward.devicePort},
                               {"local_port", port},
                               {"addresses", hosts[port]},
                               {"present", true}}));
  }
  return lines;
}

std::string Server::ConnectionText(const DeviceEntry& device) const {
  // Shows the link chosen under the preferred type.
  const DeviceLink& link = SelectLink(device, Preferring(settings_.prefer));
  return link.type == ConnectionType::Network ? "Network" : "USB";
}

void Server::Say(const std::string& text) const {
  if (outputs_.message) outputs_.message(text);
}

void Server::SaveSoon() {
  // Changes of one round (every device at the start, say) make one write.
  if (saveTimer_ == 0 && !closed_) {
    saveTimer_ = loop_.After(std::chrono::milliseconds(0), [this] {
      saveTimer_ = 0;
      Save();
    });
  }
}

void Server::Save() {
  // On the loop thread, fsyncs included: writes are rare (a round of
  // changes makes one) and small, so clients wait milliseconds at most
  // when the disk is well; a stalled disk stalls serve.
  Error error;
  // A failed write is only reported; the map stays in memory, and any later save writes all of it.
  if (!state_.Write(JsonLine(map_.ToJson()) + "\n", error)) {
    Say("cannot write the port map: " + error.ToText());
  }
}

void Server::CheckReady() {
  // Readiness needs every awaited device attached, with each of its device ports removed,
  // unplaced, listening or failed. An absent device, or a forward not yet tried, keeps it waiting.
  if (!awaited_) return;
  for (const std::string& serial : *awaited_) {
    if (attached_.count(serial) == 0) return;
    for (uint16_t devicePort : settings_.devicePorts) {
      if (removed_.count({serial, devicePort}) != 0) continue;
      if (unplaced_.count({serial, devicePort}) != 0) continue;
      const auto port = map_.Find(serial, devicePort);
      const auto forward = port ? forwards_.find(*port) : forwards_.end();
      if (forward == forwards_.end()) return;
      if (!forward->second.listening && forward->second.failure.empty()) return;
    }
  }
  // Resetting awaited_ makes the ready output fire only once.
  awaited_.reset();
  if (outputs_.ready) outputs_.ready();
}

void Server::Close() {
  // Later calls, the destructor's included, do nothing.
  if (closed_) return;
  closed_ = true;
  // A pending write is cancelled and done at once, so the last changes reach the file before the
  // relay shuts down.
  if (saveTimer_ != 0) {
    loop_.Cancel(saveTimer_);
    saveTimer_ = 0;
    Save();
  }
  relay_->Shutdown();
  metrics_.reset();
}

}  // namespace muxbridge::cli::serve
