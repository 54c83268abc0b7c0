#include "cli/bridge.h"

#include <utility>

namespace muxbridge::cli {

namespace {

// The program's listener: a daemon that keeps failing is tried again after
// a pause that doubles to about two seconds, not ten times a second.
ListenerOptions ProgramListener(const UsbmuxdAddress& daemon,
                                ListenerOptions::DaemonCallback onDaemon) {
  ListenerOptions options;
  options.daemon = daemon;
  options.productIds = ProductIdRule::OptionalForNetwork;
  options.onDaemon = std::move(onDaemon);
  options.reconnect = {std::chrono::milliseconds(125), std::chrono::milliseconds(2000)};
  return options;
}

}  // namespace

Bridge::Bridge(const UsbmuxdAddress& daemon, ListenerOptions::DaemonCallback onDaemon)
    : listener_(listenerLock_, devices_, ProgramListener(daemon, std::move(onDaemon))) {}

void Bridge::Shutdown() {
  proxies_.StopAll();
  listener_.Stop();
}

}  // namespace muxbridge::cli
