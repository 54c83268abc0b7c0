// The library's parts as the program drives them: the device table, the
// listener that feeds it and the proxies, set up with the program's options
// (any daemon, many clients, several listening addresses) rather than the
// fixed ones of the exports. Built in the order the library builds its own
// and torn down in reverse: the proxies stop before the listener, the
// listener before the table. Owned by one command on the main thread; the
// parts run threads of their own until Shutdown (or destruction).
#ifndef MUXBRIDGE_TOOLS_CLI_BRIDGE_H_
#define MUXBRIDGE_TOOLS_CLI_BRIDGE_H_

#include <cstdint>
#include <string>

#include "platform/mutex.h"
#include "proxy/proxy_options.h"
#include "proxy/proxy_registry.h"
#include "usbmux/device_listener.h"
#include "usbmux/device_registry.h"

namespace muxbridge::cli {

class Bridge {
 public:
  // A listener of the daemon at `daemon`, telling `onDaemon` (may be empty)
  // of its connections; it lists devices reached only over the network
  // too, and backs off from a daemon that keeps failing.
  Bridge(const UsbmuxdAddress& daemon, ListenerOptions::DaemonCallback onDaemon);
  // Shutdown().
  ~Bridge() { Shutdown(); }
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  void StartListener() { listener_.Start(); }
  // A proxy on `localPort` to `devicePort` of the device `selector` names;
  // false with `error` saying why not.
  bool StartProxy(uint16_t localPort, uint16_t devicePort, const std::string& selector,
                  const ProxyOptions& options, Error& error) {
    return proxies_.Start(localPort, devicePort, selector.c_str(), options, error);
  }
  // Stops every proxy at once, then the listener. Idempotent.
  void Shutdown();

  DeviceRegistry& devices() { return devices_; }

 private:
  Mutex listenerLock_;
  Mutex devicesLock_;
  Mutex proxiesLock_;
  DeviceRegistry devices_{devicesLock_};
  DeviceListener listener_;
  ProxyRegistry proxies_{devices_, proxiesLock_};
};

}  // namespace muxbridge::cli

#endif  // MUXBRIDGE_TOOLS_CLI_BRIDGE_H_
