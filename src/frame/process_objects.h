#ifndef MUXBRIDGE_FRAME_PROCESS_OBJECTS_H_
#define MUXBRIDGE_FRAME_PROCESS_OBJECTS_H_

#include <atomic>

#include "platform/mutex.h"
#include "platform/named_thread.h"
#include "proxy/proxy_registry.h"
#include "usbmux/device_registry.h"

namespace muxbridge {

// The library's process-wide objects. They are built when the library is
// loaded, in this order, and torn down in reverse order when it is unloaded:
// listenerLock, listenerThread, proxyRegistry, proxyRegistryLock,
// deviceRegistry, deviceRegistryLock. They are members of one object so that
// the order is guaranteed by the language, not by link order.
extern Mutex& listenerLock;
extern NamedThread& listenerThread;
extern ProxyRegistry& proxyRegistry;
extern Mutex& proxyRegistryLock;
extern DeviceRegistry& deviceRegistry;
extern Mutex& deviceRegistryLock;

// Listener state that needs no construction step. listenerSocket is written
// by the listener thread under listenerLock only.
extern int listenerSocket GUARDED_BY(listenerLock);
extern std::atomic<bool> listenerRunning;
extern std::atomic<bool> listenerStopRequested;

}  // namespace muxbridge

#endif  // MUXBRIDGE_FRAME_PROCESS_OBJECTS_H_
