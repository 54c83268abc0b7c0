/*
 * Runs every forward on one event loop. Each forward's listening sockets are watched for input,
 * and Accept turns each client into a RelayConnection keyed by a rising id before submitting a
 * TunnelRequest to the opener. Opened then either starts that connection on the tunnel's socket or
 * counts and reports why it failed. Connections that end or fail are queued by Discard and
 * destroyed by a zero-delay timer in Reap, so none is destroyed inside its own call or while
 * connections_ is being walked. Device-table changes reach OnDevicesChanged, which compares them
 * with known_ and cuts tunnels before telling the observer.
 */
#include "relay/relay.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace muxbridge {
namespace {

// The shared copy buffer: large enough that a fast stream moves in few
// receives.
constexpr size_t kCopyBufferSize = 256 * 1024;
// Clients accepted per readiness event of a listening socket.
constexpr int kAcceptsPerEvent = 64;
// How long PauseAccepting keeps a forward's listening sockets unwatched before its timer watches
// them again.
constexpr std::chrono::milliseconds kAcceptPause{33};

// What OpenTunnel says when neither the table nor the daemon has the device.
constexpr char kNoSuchDevice[] = "Couldn't find device id";

// Both Accept (table lookup) and Opened (the daemon's list) use this, so either refusal lands
// under the same key in stats.failures.
std::string NotAttached(const std::string& selector) {
  return selector == DeviceRegistry::kAnyDevice ? "no device attached"
                                                : "device " + selector + " not attached";
}

// Failures that an immediate retry would hit again, since they concern descriptors or memory
// rather than one client; they pause the whole forward instead of ending only this round.
bool LastingAcceptFailure(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace

Relay::Relay(EventLoop& loop, DeviceRegistry& devices, RelayOptions options,
             RelayObserver& observer)
    : loop_(loop),
      devices_(devices),
      options_(std::move(options)),
      selection_(options_.selection),
      observer_(observer),
      opener_(loop, devices, options_.openers),
      buffer_(new char[kCopyBufferSize]) {}

Relay::~Relay() { Shutdown(); }

void Relay::Start() {
  ChangeSignal& changes = devices_.changes();
  // With no descriptor there is no watch, but the table is still read once below, so the observer
  // hears of the devices present now.
  if (changes.fd() >= 0) {
    devicesWatch_ = loop_.Watch(changes.fd(), EPOLLIN, [this](uint32_t) { OnDevicesChanged(); });
  }
  OnDevicesChanged();
}

void Relay::OnDevicesChanged() {
  // Cleared before the snapshot is taken, so a change made after it raises the signal again
  // instead of being lost.
  devices_.changes().ClearFd();
  DeviceTable now = devices_.Snapshot();
  std::vector<std::string> gone;
  for (const auto& [serial, entry] : known_) {
    if (now.count(serial) == 0) gone.push_back(serial);
  }
  std::vector<DeviceEntry> added;
  std::vector<DeviceEntry> changed;
  for (const auto& [serial, entry] : now) {
    const auto known = known_.find(serial);
    if (known == known_.end()) {
      added.push_back(entry);
    } else if (known->second.links != entry.links) {
      changed.push_back(entry);
    }
  }
  known_ = std::move(now);
  // Tunnels first: a detach ends them before anyone hears of it.
  for (const std::string& serial : gone) CutTunnels(serial);
  for (const std::string& serial : gone) observer_.DeviceDetached(serial);
  for (const DeviceEntry& entry : added) observer_.DeviceAttached(entry);
  for (const DeviceEntry& entry : changed) observer_.DeviceChanged(entry);
  // Called on every change once the table has been announced, not only the first time.
  if (devices_.Announced()) observer_.DevicesAnnounced();
}

bool Relay::AddForward(const ForwardRoute& route, Error& error) {
  if (shutDown_) {
    error = Error(ESHUTDOWN, "relay");
    return false;
  }
  if (forwards_.count(route.localPort) != 0) {
    error = Error(EADDRINUSE, "port " + std::to_string(route.localPort));
    return false;
  }
  Forward forward;
  forward.route = route;
  for (const ListenAddress& address : route.addresses) {
    // Bound already: a second bind would look like a taken port.
    if (std::find(forward.hosts.begin(), forward.hosts.end(), address.host) !=
        forward.hosts.end()) {
      continue;
    }
    Error failure;
    UniqueFd fd = SocketListenTcp(address.host, route.localPort, options_.backlog, failure);
    if (!fd.valid()) {
      // Only an optional address whose host or family the system lacks is skipped. Any other
      // failure returns, and sockets already opened close with the local `forward`.
      const bool absent = failure.code() == EADDRNOTAVAIL || failure.code() == EAFNOSUPPORT;
      if (address.optional && absent) continue;
      error = failure;
      return false;
    }
    forward.sockets.push_back(std::move(fd));
    forward.hosts.push_back(address.host);
  }
  // Every address was optional and absent, e.g. only IPv6 listed on a host without it.
  if (forward.sockets.empty()) {
    error = Error(EADDRNOTAVAIL, "port " + std::to_string(route.localPort));
    return false;
  }
  Forward& added = forwards_.emplace(route.localPort, std::move(forward)).first->second;
  for (const UniqueFd& fd : added.sockets) {
    const int listenFd = fd.get();
    const uint16_t port = route.localPort;
    // The callback captures the port and descriptor, not the Forward, and looks the forward up
    // again, so an event after removal does nothing.
    added.watches.push_back(loop_.Watch(listenFd, EPOLLIN, [this, port, listenFd](uint32_t) {
      const auto found = forwards_.find(port);
      if (found != forwards_.end()) Accept(found->second, listenFd);
    }));
  }
  return true;
}

bool Relay::RemoveForward(uint16_t localPort) {
  const auto found = forwards_.find(localPort);
  if (found == forwards_.end()) return false;
  for (const EventLoop::Id watch : found->second.watches) loop_.Unwatch(watch);
  loop_.Cancel(found->second.pause);
  // Discard only queues the id, so iterating connections_ stays valid; connections already closed
  // were discarded by their own path.
  for (auto& [id, connection] : connections_) {
    if (connection->localPort() == localPort && connection->open()) {
      connection->Close();
      Discard(id);
    }
  }
  forwards_.erase(found);
  return true;
}

void Relay::ForEachForward(const std::function<void(const ForwardView&)>& visit) const {
  for (const auto& [port, forward] : forwards_) {
    visit(ForwardView{forward.route, forward.hosts, forward.stats});
  }
}

void Relay::CutTunnels(const std::string& serial) {
  // Collected first so that whatever Cut sets off runs outside the iteration over connections_.
  std::vector<RelayConnection*> cut;
  for (auto& [id, connection] : connections_) {
    if (connection->open() && connection->serial() == serial) cut.push_back(connection.get());
  }
  for (RelayConnection* connection : cut) connection->Cut();
}

void Relay::Accept(Forward& forward, int listenFd) {
  // Capped so one busy port cannot hold the loop; clients beyond the cap wait in the backlog for a
  // later event.
  for (int round = 0; round < kAcceptsPerEvent; ++round) {
    UniqueFd client = SocketAccept(listenFd, SOCK_NONBLOCK);
    if (!client.valid()) {
      // These concern one aborted client only, so the next one is tried; any other failure ends
      // this round.
      if (errno == ECONNABORTED || errno == EPROTO) continue;
      if (LastingAcceptFailure(errno)) PauseAccepting(forward);
      return;
    }
    int on = 1;
    setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // The count includes connections discarded but not yet reaped. A refused client's socket
    // closes when `client` leaves scope at the continue.
    if (connections_.size() >= options_.maxConnections) {
      Refuse(forward, "too many connections (at most " + std::to_string(options_.maxConnections) +
                          " at once)");
      continue;
    }
    // Only NotFound refuses here; any other result goes to the opener, which may still ask the
    // daemon when askWhenUnlisted is set.
    const DeviceRegistry::LookUp found = devices_.LookUpDevice(forward.route.selector, selection_);
    if (found.kind == DeviceRegistry::LookUp::Kind::NotFound) {
      Refuse(forward, NotAttached(forward.route.selector));
      continue;
    }
    // Ids are never reused, so a late Opened for a reaped id finds nothing.
    const uint64_t id = nextConnection_++;
    connections_.emplace(id, std::make_unique<RelayConnection>(
                                 loop_, buffer_.get(), kCopyBufferSize, id, std::move(client),
                                 forward.route.localPort, forward.stats,
                                 [this](uint64_t ended, const RelayConnectionReport& report) {
                                   Ended(ended, report);
                                 }));
    TunnelRequest request;
    request.daemon = options_.daemon;
    request.selector = forward.route.selector;
    request.selection = selection_;
    request.productIds = options_.productIds;
    request.askWhenUnlisted = options_.askWhenUnlisted;
    request.devicePort = forward.route.devicePort;
    request.answerTime = options_.answerTime;
    const bool queued = opener_.Submit(
        std::move(request), [this, id](std::unique_ptr<Tunnel> tunnel, const Error& error) {
          Opened(id, std::move(tunnel), error);
        });
    // No callback can have run for this connection, so it is erased at once rather than discarded.
    if (!queued) {
      connections_.erase(id);
      Refuse(forward, "no thread to open a tunnel");
    }
  }
}

void Relay::PauseAccepting(Forward& forward) {
  // A mask of 0 keeps the registrations but stops events; the timer sets EPOLLIN again, and
  // RemoveForward cancels it.
  for (const EventLoop::Id watch : forward.watches) loop_.Change(watch, 0);
  const uint16_t port = forward.route.localPort;
  forward.pause = loop_.After(kAcceptPause, [this, port] {
    const auto found = forwards_.find(port);
    if (found == forwards_.end()) return;
    found->second.pause = 0;
    for (const EventLoop::Id watch : found->second.watches) loop_.Change(watch, EPOLLIN);
  });
}

void Relay::Refuse(Forward& forward, const std::string& reason) {
  ++forward.stats.failures[reason];
  observer_.ClientRefused(forward.route.localPort, reason);
}

void Relay::Opened(uint64_t id, std::unique_ptr<Tunnel> tunnel, const Error& error) {
  const auto found = connections_.find(id);
  // Gone meanwhile (its forward removed): the tunnel closes with it.
  if (found == connections_.end() || !found->second->open()) return;
  RelayConnection& connection = *found->second;
  const auto forward = forwards_.find(connection.localPort());
  if (!tunnel) {
    connection.Close();
    // The daemon's list lacked it too: the same refusal as the table's.
    if (forward != forwards_.end() && error.what() == kNoSuchDevice) {
      Refuse(forward->second, NotAttached(forward->second.route.selector));
    } else if (forward != forwards_.end()) {
      ++forward->second.stats.failures[error.ToText()];
      observer_.ClientFailed(connection.localPort(), error);
    }
    Discard(id);
    return;
  }
  // The serial is kept so CutTunnels can match this connection on detach.
  connection.Start(std::move(tunnel->socket), tunnel->serial);
}

void Relay::Ended(uint64_t id, const RelayConnectionReport& report) {
  Discard(id);
  observer_.ConnectionEnded(report);
}

void Relay::Discard(uint64_t id) {
  reapable_.push_back(id);
  // One zero-delay timer serves every id queued before it fires.
  if (reapTimer_ == 0) reapTimer_ = loop_.After(std::chrono::milliseconds(0), [this] { Reap(); });
}

void Relay::Reap() {
  reapTimer_ = 0;
  for (const uint64_t id : reapable_) connections_.erase(id);
  reapable_.clear();
}

void Relay::Shutdown() {
  if (shutDown_) return;
  shutDown_ = true;
  opener_.Stop();
  loop_.Unwatch(devicesWatch_);
  devicesWatch_ = 0;
  loop_.Cancel(reapTimer_);
  reapTimer_ = 0;
  reapable_.clear();
  connections_.clear();
  for (auto& [port, forward] : forwards_) {
    for (const EventLoop::Id watch : forward.watches) loop_.Unwatch(watch);
    loop_.Cancel(forward.pause);
  }
  forwards_.clear();
}

}  // namespace muxbridge
