#ifndef MUXBRIDGE_PROXY_PROXY_CONNECTION_H_
#define MUXBRIDGE_PROXY_PROXY_CONNECTION_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "platform/named_thread.h"
#include "platform/stop_flag.h"
#include "platform/unique_fd.h"
#include "platform/wake_event.h"
#include "proxy/forwarder.h"
#include "proxy/proxy_options.h"
#include "usbmux/device_registry.h"

namespace muxbridge {

// One client of a proxy, from its accept to its close. On a thread of its
// own ("Usbmuxd Proxy Forward PORT To Device") it chooses the device, opens
// a daemon connection and has the daemon "Connect" it to the device port;
// then it forwards: that thread moves the client's bytes to the device, a
// second one ("... To Client") the device's to the client. When one
// direction ends, the other is told how to finish and the proxy's slot is
// freed (unless the client still awaits its answer): what is left is a
// bounded hand-over, off the next client's path. Once both have ended the
// connection tears down in order: the daemon socket is closed, then the
// client socket lingers until the client has taken the last bytes
// (bounded), and is closed.
//
// It owns the client and daemon sockets and both directions. Made, started,
// stopped and joined by the proxy's instance thread; Stop may come from any
// thread. Everything it borrows in its Setting must outlive Join.
class ProxyConnection {
 public:
  struct Setting {
    DeviceRegistry& devices;
    const ProxyOptions& options;
    uint16_t localPort;
    uint16_t devicePort;
    const std::string& selector;
    // Signalled when the connection frees its slot and when it is finished.
    WakeEvent& changed;
  };

  // `tag` is the packet tag of its requests to the daemon.
  ProxyConnection(const Setting& setting, UniqueFd client, uint32_t tag);
  // Stops and joins it if its owner has not.
  ~ProxyConnection();
  ProxyConnection(const ProxyConnection&) = delete;
  ProxyConnection& operator=(const ProxyConnection&) = delete;

  // Starts serving. False when its first thread cannot start: the client
  // is closed then, with the failure line.
  bool Start();
  // Ends the connection at once; what is still being prepared fails with
  // an empty reason. Any thread, any number of times.
  void Stop();
  // Until its tunnel is served (its first direction ended, or it failed):
  // it counts against the proxy's clients at once.
  bool holdsSlot() const { return holdsSlot_.load(); }
  // Its threads are done; Join returns at once.
  bool finished() const { return finished_.load(); }
  // Waits for its threads; both sockets are closed when it returns.
  void Join();

 private:
  static void* ToDeviceThread(void* connection);
  static void* ToClientThread(void* connection);
  void Serve();
  bool Prepare(std::string& reason);
  bool StartForwarding(std::string& reason);
  // Called on each direction's thread once its loop has ended.
  void DirectionEnded(Forwarder& ended, Forwarder& other);
  // Lets the proxy take its next client; once.
  void FreeSlot();
  void Linger();
  void Fail(const std::string& reason);
  void Finish();

  const Setting setting_;
  const uint32_t tag_;
  const std::chrono::steady_clock::time_point accepted_;
  UniqueFd client_;
  UniqueFd daemon_;
  // Ends every wait while the connection is prepared, and the linger.
  StopFlag stop_;
  Forwarder toDevice_{SourceEnd::Report};
  // The device's end of stream reaches the client at once. Its bulk is
  // copied: splicing out of the daemon's Unix socket into TCP was a fifth
  // slower here.
  Forwarder toClient_{SourceEnd::PassOn, BulkMove::Copy};
  std::atomic<int> directionsEnded_{0};
  NamedThread toDeviceThread_;
  NamedThread toClientThread_;
  std::atomic<bool> holdsSlot_{true};
  std::atomic<bool> finished_{false};
  ConnectionReport report_;
};

}  // namespace muxbridge

#endif  // MUXBRIDGE_PROXY_PROXY_CONNECTION_H_
