#ifndef MUXBRIDGE_RELAY_RELAY_H_
#define MUXBRIDGE_RELAY_RELAY_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/error.h"
#include "platform/event_loop.h"
#include "platform/socket.h"
#include "platform/unique_fd.h"
#include "relay/forward_stats.h"
#include "relay/relay_connection.h"
#include "relay/relay_observer.h"
#include "relay/tunnel_opener.h"
#include "usbmux/device_entry.h"
#include "usbmux/device_registry.h"
#include "usbmux/usbmuxd_address.h"

namespace muxbridge {

// How a relay reaches the daemon and serves its clients.
struct RelayOptions {
  UsbmuxdAddress daemon;
  DeviceSelection selection;
  ProductIdRule productIds = ProductIdRule::OptionalForNetwork;
  // A client that comes before the table heard from the daemon is looked
  // for in the daemon's own list (see TunnelRequest).
  bool askWhenUnlisted = true;
  // How long the daemon may take to open a tunnel.
  std::chrono::milliseconds answerTime{10000};
  // Threads opening tunnels at most.
  size_t openers = 4;
  // Clients held at once over every forward; more are refused.
  size_t maxConnections = SIZE_MAX;
  int backlog = 512;
};

// One local port forwarded to a device port.
struct ForwardRoute {
  std::string selector;  // a serial, or DeviceRegistry::kAnyDevice
  uint16_t localPort = 0;
  uint16_t devicePort = 0;
  std::vector<ListenAddress> addresses = {ListenAddress{}};
};

// Listens and forwards for many forwards at once, every client at once,
// on one event loop: accepting, asking its TunnelOpener for each client's
// tunnel, and moving bytes through one copy buffer (RelayConnection). It
// follows the device table: a device's detach ends its tunnels at once,
// and the observer hears of every device attached and detached.
//
// Constructed on any thread; every other call on the loop thread (or once
// the loop has stopped running). The relay owns its listening sockets,
// connections and openers; `loop`, `devices` and `observer` outlive it.
class Relay {
 public:
  Relay(EventLoop& loop, DeviceRegistry& devices, RelayOptions options, RelayObserver& observer);
  // Shutdown().
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Follows the device table, telling the observer of the devices present.
  void Start();

  // Listens on every address of `route` (an optional one the system lacks
  // is skipped); false, nothing left open, with `error` naming the address
  // that failed, or the port when one is forwarded already.
  bool AddForward(const ForwardRoute& route, Error& error);
  // Closes its listening sockets and its clients; false when none.
  bool RemoveForward(uint16_t localPort);
  // Which connection of a device clients get from now on; open tunnels
  // keep theirs.
  void SetSelection(const DeviceSelection& selection) { selection_ = selection; }

  struct ForwardView {
    const ForwardRoute& route;
    const std::vector<std::string>& hosts;  // the addresses listened on
    const ForwardStats& stats;
  };
  // Every forward, by local port.
  void ForEachForward(const std::function<void(const ForwardView&)>& visit) const;
  bool HasForward(uint16_t localPort) const { return forwards_.count(localPort) != 0; }
  size_t connectionCount() const { return connections_.size(); }

  // Ends every tunnel to the device `serial`.
  void CutTunnels(const std::string& serial);

  // Closes every forward and client and stops the openers. Idempotent.
  void Shutdown();

 private:
  struct Forward {
    ForwardRoute route;
    std::vector<UniqueFd> sockets;
    std::vector<EventLoop::Id> watches;
    std::vector<std::string> hosts;
    ForwardStats stats;
    EventLoop::Id pause = 0;  // a timer while accepting is paused
  };

  void OnDevicesChanged();
  void Accept(Forward& forward, int listenFd);
  // Stops accepting for a round after a lasting failure (out of
  // descriptors), so that the loop does not spin.
  void PauseAccepting(Forward& forward);
  void Refuse(Forward& forward, const std::string& reason);
  void Opened(uint64_t id, std::unique_ptr<Tunnel> tunnel, const Error& error);
  void Ended(uint64_t id, const RelayConnectionReport& report);
  // Destroys the connections that ended, outside their own calls.
  void Reap();
  void Discard(uint64_t id);

  EventLoop& loop_;
  DeviceRegistry& devices_;
  const RelayOptions options_;
  DeviceSelection selection_;  // options_.selection until SetSelection
  RelayObserver& observer_;
  TunnelOpener opener_;
  // Left unwritten until bytes flow: only the pages used take memory.
  std::unique_ptr<char[]> buffer_;
  std::map<uint16_t, Forward> forwards_;
  std::unordered_map<uint64_t, std::unique_ptr<RelayConnection>> connections_;
  uint64_t nextConnection_ = 1;
  std::vector<uint64_t> reapable_;
  EventLoop::Id reapTimer_ = 0;
  EventLoop::Id devicesWatch_ = 0;
  DeviceTable known_;
  bool shutDown_ = false;
};

}  // namespace muxbridge

#endif  // MUXBRIDGE_RELAY_RELAY_H_
