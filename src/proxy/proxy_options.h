#ifndef MUXBRIDGE_PROXY_PROXY_OPTIONS_H_
#define MUXBRIDGE_PROXY_PROXY_OPTIONS_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/socket.h"
#include "usbmux/device_entry.h"
#include "usbmux/usbmuxd_address.h"

namespace muxbridge {

// What a client does when it ends its side of the stream.
enum class ClientEnd {
  // Ends the tunnelled connection; what the device has already sent is
  // still handed to the client (the daemon cannot pass a half-close on).
  EndsConnection,
  // When the device has not answered the client's last bytes yet, or the
  // client sent none, the device's answer keeps flowing to the client
  // until the device ends the connection or about 10 s pass; a client
  // that had its answer ends the connection as with EndsConnection.
  AwaitsAnswer,
};

// Connections a set of proxies may hold open together, beyond which a
// client is refused. Thread-safe; it must outlive the proxies using it.
class ConnectionBudget {
 public:
  explicit ConnectionBudget(size_t limit) : limit_(limit) {}
  ConnectionBudget(const ConnectionBudget&) = delete;
  ConnectionBudget& operator=(const ConnectionBudget&) = delete;

  // Takes one connection from the budget; false when none is left.
  bool TryTake() {
    for (size_t open = open_.load(); open < limit_;) {
      if (open_.compare_exchange_weak(open, open + 1)) return true;
    }
    return false;
  }
  void Give() { open_.fetch_sub(1); }
  size_t limit() const { return limit_; }

 private:
  const size_t limit_;
  std::atomic<size_t> open_{0};
};

// What became of one client, for a front-end that reports connections.
struct ConnectionReport {
  std::string client;  // the client's address and port, "127.0.0.1:54321"
  uint16_t localPort = 0;
  std::string serial;  // the device chosen ("" when none was)
  int32_t deviceId = 0;
  bool connected = false;  // the daemon connected it to the device port
  std::string failure;     // why not, as in the failure line
  uint64_t bytesToDevice = 0;
  uint64_t bytesToClient = 0;
  std::chrono::milliseconds duration{0};
};

// Settings of a proxy beneath the library's fixed behaviour. The defaults
// are the library's: the fixed daemon path, one client at a time, 127.0.0.1
// only, serials matched exactly, USB preferred. A plain value, copied into
// each proxy.
struct ProxyOptions {
  UsbmuxdAddress daemon;
  size_t maxClients = 1;  // served at once; more wait in the listening queue
  std::vector<ListenAddress> listenAddresses = {ListenAddress{}};
  DeviceSelection selection;
  // Which of the daemon's announcements count when the daemon is asked for
  // its list (as the listener's option does for the table).
  ProductIdRule productIds = ProductIdRule::Required;
  // A device the table does not hold yet, while its listener has not heard
  // all the daemon has, is looked for in the daemon's own list (see
  // TunnelRequest); the library goes by the table.
  bool askWhenUnlisted = false;
  // How long the daemon may take to accept a client's tunnel and answer
  // "Connect"; zero: as long as it takes (the library's).
  std::chrono::milliseconds answerTime{0};
  ClientEnd clientEnd = ClientEnd::EndsConnection;
  // Refuses clients beyond it (closed at once, reported); null: none.
  ConnectionBudget* budget = nullptr;
  // Called when a client is done with, on its connection's thread (on the
  // proxy's instance thread for a client refused at once or one whose
  // thread could not start; `failure` says why). Must not call back into
  // the proxy, and must need little stack.
  std::function<void(const ConnectionReport&)> onConnectionEnded;
};

}  // namespace muxbridge

#endif  // MUXBRIDGE_PROXY_PROXY_OPTIONS_H_
