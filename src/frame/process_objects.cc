#include "frame/process_objects.h"

namespace muxbridge {
namespace {

struct ProcessObjects {
  Mutex listenerLock;
  NamedThread listenerThread;
  ProxyRegistry proxyRegistry{proxyRegistryLock};
  Mutex proxyRegistryLock;
  DeviceRegistry deviceRegistry{deviceRegistryLock};
  Mutex deviceRegistryLock;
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
