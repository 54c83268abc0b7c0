#include "frame/process_objects.h"

namespace muxbridge {

ProcessObjects::~ProcessObjects() {
  // Closed rather than stopped: a host thread calling in from now on starts
  // nothing on the objects about to go.
  proxyRegistry.Close();
  listener.Close();
}

ProcessObjects processObjects;

}  // namespace muxbridge
