#include "frame/process_objects.h"

namespace muxbridge {

ProcessObjects::~ProcessObjects() {
  proxyRegistry.StopAll();
  listener.Stop();
}

ProcessObjects processObjects;

}  // namespace muxbridge
