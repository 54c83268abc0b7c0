#include "frame/process_objects.h"

#include "muxbridge/muxbridge.h"
#include "proxy/proxy_registry.h"

namespace muxbridge {
namespace {

struct ProcessObjects {
  Mutex listenerLock;
  NamedThread listenerThread;
  ProxyRegistry proxyRegistry{proxyRegistryLock};
  Mutex proxyRegistryLock;
  DeviceRegistry deviceRegistry{deviceRegistryLock};
  Mutex deviceRegistryLock;

  // A host that unloads the library, or exits, without Shutdown would leave
  // proxy and listener threads running on the objects destroyed below: stop
  // them first. Both calls do nothing when nothing runs.
  ~ProcessObjects() {
    StopAllIosProxies();
    StopUsbmuxdListenThread();
  }
};

ProcessObjects processObjects;

}  // namespace

Mutex& listenerLock = processObjects.listenerLock;
NamedThread& listenerThread = processObjects.listenerThread;
ProxyRegistry& proxyRegistry = processObjects.proxyRegistry;
Mutex& proxyRegistryLock = processObjects.proxyRegistryLock;
DeviceRegistry& deviceRegistry = processObjects.deviceRegistry;
Mutex& deviceRegistryLock = processObjects.deviceRegistryLock;

int listenerSocket = -1;
std::atomic<bool> listenerRunning{false};
std::atomic<bool> listenerStopRequested{false};

}  // namespace muxbridge
