#ifndef MUXBRIDGE_PROXY_PROXY_REGISTRY_H_
#define MUXBRIDGE_PROXY_PROXY_REGISTRY_H_

#include <cstdint>
#include <vector>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace muxbridge {

class ProxyInstance;

// The running proxies, in the order they were started. Owns its records.
// Callable from any thread; the lock is held only while the list is searched
// or changed, except by StopAll, which holds it across its joins.
class ProxyRegistry {
 public:
  // `lock` guards the list; it must outlive every call (it may be
  // constructed after the registry, before first use).
  explicit ProxyRegistry(Mutex& lock) : proxyRegistryLock(lock) {}
  ProxyRegistry(const ProxyRegistry&) = delete;
  ProxyRegistry& operator=(const ProxyRegistry&) = delete;
  // Releases the list's storage only: records still listed are not stopped
  // or freed (StopAll empties the list before the library is unloaded).
  ~ProxyRegistry() = default;

  // Opens a listening socket on 127.0.0.1:`localPort` (low 16 bits),
  // starts the proxy's instance thread and registers it. False, with the
  // registry unchanged, for a null or empty selector, a port already
  // registered or a listening socket that cannot be set up.
  bool Start(int32_t localPort, int32_t devicePort, const char* deviceSelector)
      EXCLUDES(proxyRegistryLock);

  // Stops the proxy on `localPort` (low 16 bits) and returns once its
  // threads have ended and its sockets are closed; nothing when none runs
  // there. The record is unlisted when found, so an overlapping stop of the
  // same port, or a StopAll, finds nothing to stop and returns without
  // waiting for this one.
  void Stop(int32_t localPort) EXCLUDES(proxyRegistryLock);

  // Stops every proxy in start order, holding the lock throughout.
  void StopAll() EXCLUDES(proxyRegistryLock);

 private:
  Mutex& proxyRegistryLock;
  std::vector<ProxyInstance*> proxies GUARDED_BY(proxyRegistryLock);
};

// Stops every registered proxy, logging each as "Non-closed"; run by the
// interface object's Shutdown before the listener is stopped. Any thread.
void StopAllIosProxies();

}  // namespace muxbridge

#endif  // MUXBRIDGE_PROXY_PROXY_REGISTRY_H_
