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
  // stop them first. Both calls do nothing when nothing runs.
  ~ProcessObjects();
  ProcessObjects(const ProcessObjects&) = delete;
  ProcessObjects& operator=(const ProcessObjects&) = delete;

  Mutex listenerLock;
  DeviceListener listener{listenerLock, deviceRegistry};
  ProxyRegistry proxyRegistry{deviceRegistry, proxyRegistryLock};
  Mutex proxyRegistryLock;
  DeviceRegistry deviceRegistry{deviceRegistryLock};
  Mutex deviceRegistryLock;
};

// The one instance, alive from load to unload. Only frame/ reaches it.
extern ProcessObjects processObjects;

}  // namespace muxbridge

#endif  // MUXBRIDGE_FRAME_PROCESS_OBJECTS_H_
