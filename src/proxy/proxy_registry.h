#ifndef MUXBRIDGE_PROXY_PROXY_REGISTRY_H_
#define MUXBRIDGE_PROXY_PROXY_REGISTRY_H_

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

 private:
  Mutex& proxyRegistryLock;
  std::vector<ProxyInstance*> proxies GUARDED_BY(proxyRegistryLock);
};

}  // namespace muxbridge

#endif  // MUXBRIDGE_PROXY_PROXY_REGISTRY_H_
