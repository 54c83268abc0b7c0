#include "cli/bridge.h"

#include <utility>

namespace muxbridge::cli {

Bridge::Bridge(ListenerOptions listener)
    : listener_(listenerLock_, devices_, std::move(listener)) {}

void Bridge::Shutdown() {
  proxies_.StopAll();
  listener_.Stop();
}

}  // namespace muxbridge::cli
