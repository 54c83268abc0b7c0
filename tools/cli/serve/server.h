// serve's policy on the relay: which forwards exist (every device port of
// every attached device named, each on its own local port kept in the port
// map and its state file), what a detach does to them, the control socket,
// the metrics and the events. Constructed and opened on the main thread
// before the loop runs; after that every call is made on the loop thread.
// It owns the relay, the state file with its lock, the control and metrics
// servers; `loop` and `devices` outlive it.
#ifndef MUXBRIDGE_TOOLS_CLI_SERVE_SERVER_H_
#define MUXBRIDGE_TOOLS_CLI_SERVE_SERVER_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "cli/serve/control_server.h"
#include "cli/serve/metrics_server.h"
#include "cli/serve/port_map.h"
#include "cli/serve/serve_settings.h"
#include "cli/serve/serve_status.h"
#include "cli/serve/state_file.h"
#include "platform/event_loop.h"
#include "relay/relay.h"
#include "usbmux/device_registry.h"

namespace muxbridge::cli::serve {

class Server : public RelayObserver {
 public:
  struct Outputs {
    std::function<void(const std::string&)> message;  // a line for the user
    std::function<void(const std::string&)> result;   // a forward that listens
    std::function<void()> ready;  // every forward of the devices present listens
    // A line per client done with (--verbose); may be empty.
    std::function<void(const std::string&)> connection;
  };

  Server(EventLoop& loop, DeviceRegistry& devices, const UsbmuxdAddress& daemon,
         ServeSettings settings, Outputs outputs);
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Takes the state file's lock, reads the port map, listens on the
  // control socket and the metrics address. `present`: the serials the
  // daemon listed at the start (none when it could not be asked), which
  // ready waits for. False with `error` when serve cannot start.
  bool Open(const std::vector<std::string>& present, std::string& error);
  // Follows the device table (loop thread, or before the loop runs).
  void Start();

  // The listener reached the daemon (true) or lost it.
  void DaemonChanged(bool connected, const std::string& reason);
  // New settings, from the config file read again: open tunnels stay.
  void Reload(const ServeSettings& settings);
  // Closes every forward, client and server. Idempotent.
  void Close();

  ServeStatus Status() const;

  // RelayObserver
  void DeviceAttached(const DeviceEntry& device) override;
  void DeviceDetached(const std::string& serial) override;
  void DeviceChanged(const DeviceEntry& device) override;
  void DevicesAnnounced() override;
  void ClientRefused(uint16_t localPort, const std::string& reason) override;
  void ClientFailed(uint16_t localPort, const Error& reason) override;
  void ConnectionEnded(const RelayConnectionReport& report) override;

 private:
  struct Forward {
    std::string udid;  // a serial, or "any"
    uint16_t devicePort = 0;
    bool manual = false;  // added by `ctl add`
    bool listening = false;
    std::string failure;  // why it does not listen
  };

  bool Wanted(const std::string& serial) const;
  // Opens the forwards of `serial`'s device ports that are missing.
  void OpenForwards(const std::string& serial);
  void OpenForward(const std::string& serial, uint16_t devicePort);
  // Listens for `forward` on `localPort`; false with `error`.
  bool Listen(uint16_t localPort, Forward& forward, Error& error);
  void CloseForward(uint16_t localPort, const std::string& reason, bool forget);
  // Stops the relay's forward on `localPort`, keeping its counters;
  // false when it had none.
  bool StopListening(uint16_t localPort, const Forward& forward);
  bool Attached(const std::string& udid) const;
  std::string StateOf(const Forward& forward) const;
  std::vector<ListenAddress> Addresses() const;

  ControlServer::Answer Answer(const std::string& line);
  nlohmann::json Add(const std::string& udid, uint16_t localPort, uint16_t devicePort);
  nlohmann::json Remove(uint16_t localPort);
  nlohmann::json Health() const;
  nlohmann::json Stamped(nlohmann::json event) const;
  void Event(nlohmann::json event);
  // Events that tell the state now, for a new subscriber: the daemon, each
  // device attached, each forward listening ("present": true).
  std::string PresentState() const;
  std::string ConnectionText(const DeviceEntry& device) const;
  void Say(const std::string& text) const;
  void SaveSoon();
  void Save();
  void CheckReady();

  EventLoop& loop_;
  ServeSettings settings_;
  Outputs outputs_;
  std::unique_ptr<Relay> relay_;
  StateFile state_;
  PortMap map_;
  ControlServer control_;
  std::unique_ptr<MetricsServer> metrics_;
  std::map<uint16_t, Forward> forwards_;
  std::map<std::string, DeviceEntry> attached_;
  // Ports in the range found taken by others, each said once.
  std::set<uint16_t> taken_;
  // Device ports with no local port to be had, and why: done as far as
  // ready goes, and unhealthy while their device is attached.
  std::map<std::pair<std::string, uint16_t>, std::string> unplaced_;
  // The counters of forwards the relay stopped (a detach with
  // --close-when-detached, say), by udid, local and device port: the
  // relay's own start again at zero when it listens again.
  std::map<std::tuple<std::string, uint16_t, uint16_t>, ForwardStats> earlier_;
  // Forwards `ctl remove` closed: not opened again while serve runs.
  std::set<std::pair<std::string, uint16_t>> removed_;
  bool daemonReachable_ = false;
  bool daemonLost_ = false;
  uint64_t daemonReconnects_ = 0;
  std::optional<std::set<std::string>> awaited_;  // until ready
  EventLoop::Id saveTimer_ = 0;
  bool closed_ = false;
};

}  // namespace muxbridge::cli::serve

#endif  // MUXBRIDGE_TOOLS_CLI_SERVE_SERVER_H_
