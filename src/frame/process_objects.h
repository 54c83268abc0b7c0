#ifndef MUXBRIDGE_FRAME_PROCESS_OBJECTS_H_
#define MUXBRIDGE_FRAME_PROCESS_OBJECTS_H_

#include "platform/mutex.h"
#include "proxy/proxy_registry.h"
#include "usbmux/device_listener.h"
#include "usbmux/device_registry.h"

namespace muxbridge {

// The library's process-wide objects. They are built when the library is
// loaded, in this order, and torn down in reverse order when it is unloaded:
// listenerLock, the listener (which holds listenerThread, listenerSocket,
// listenerRunning and listenerStopRequested), proxyRegistry,
// proxyRegistryLock, deviceRegistry, deviceRegistryLock. They are members of
// one object so that the order is guaranteed by the language, not by link
// order; each subsystem is handed what it uses by reference.
struct ProcessObjects {
  ProcessObjects() = default;
  // A host that unloads the library, or exits, without Shutdown would leave
  // proxy and listener threads running on the members destroyed after this:
  // stop them first, and refuse later starts from host threads that still
  // call in while the process exits.
  ~ProcessObjects();
  ProcessObjects(const ProcessObjects&) = delete;
  ProcessObjects& operator=(const ProcessObjects&) = delete;

  // The locks stay usable after teardown: a host thread may poll the table
  // while another one ends the process, and the registries take their
  // (already torn down) locks once more as they go.
  Mutex listenerLock{Mutex::Teardown::Keep};
  DeviceListener listener{listenerLock, deviceRegistry};
  ProxyRegistry proxyRegistry{deviceRegistry, proxyRegistryLock};
  Mutex proxyRegistryLock{Mutex::Teardown::Keep};
  DeviceRegistry deviceRegistry{deviceRegistryLock};
  Mutex deviceRegistryLock{Mutex::Teardown::Keep};
};

// The one instance, alive from load to unload. Only frame/ reaches it.
extern ProcessObjects processObjects;

}  // namespace muxbridge

#endif  // MUXBRIDGE_FRAME_PROCESS_OBJECTS_H_
