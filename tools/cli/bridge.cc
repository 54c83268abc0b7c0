#include "cli/bridge.h"

#include <utility>

namespace muxbridge::cli {

Bridge::Bridge(const UsbmuxdAddress& daemon, ListenerOptions::DaemonCallback onDaemon)
    : listener_(listenerLock_, devices_,
                ListenerOptions{daemon, ProductIdRule::OptionalForNetwork, std::move(onDaemon)}) {}

void Bridge::Shutdown() {
  proxies_.StopAll();
  listener_.Stop();
}

}  // namespace muxbridge::cli
