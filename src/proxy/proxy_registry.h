#ifndef MUXBRIDGE_PROXY_PROXY_REGISTRY_H_
#define MUXBRIDGE_PROXY_PROXY_REGISTRY_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "proxy/proxy_instance.h"
#include "usbmux/device_registry.h"

namespace muxbridge {

// The running proxies, in the order they were started, each looking its
// device up in `devices`. Owns its records. Callable from any thread; the
// lock is held only while the list is searched or changed, except by StopAll,
// which holds it across its joins.
class ProxyRegistry {
 public:
  // `devices` and `lock` (which guards the list) must be usable whenever a
  // call runs, the destructor's included; they may be constructed after the
  // registry, before first use.
  ProxyRegistry(DeviceRegistry& devices, Mutex& lock) : devices_(devices), lock_(lock) {}
  ProxyRegistry(const ProxyRegistry&) = delete;
  ProxyRegistry& operator=(const ProxyRegistry&) = delete;
  // Closes the registry (Close), so no thread outlives its record; the
  // owner normally has done so already and nothing is left.
  ~ProxyRegistry();

  // Opens a listening socket on 127.0.0.1:`localPort` (low 16 bits),
  // starts the proxy's instance thread and registers it. False, with the
  // registry unchanged, for a null or empty selector, a port already
  // registered, a listening socket that cannot be set up (port 0 included),
  // an instance thread that cannot be created, or a closed registry.
  bool Start(int32_t localPort, int32_t devicePort, const char* deviceSelector) EXCLUDES(lock_);

  // Stops the proxy on `localPort` (low 16 bits) and returns once its
  // threads have ended and its sockets are closed; nothing when none runs
  // there. The record is unlisted when found, so an overlapping stop of the
  // same port, or a StopAll, finds nothing to stop and returns without
  // waiting for this one.
  void Stop(int32_t localPort) EXCLUDES(lock_);

  // Stops every proxy in start order, logging each as "Non-closed", holding
  // the lock throughout.
  void StopAll() EXCLUDES(lock_);

  // StopAll, after which every Start fails ("Library is shutting down"):
  // for the end of the process, when host threads may still call in.
  void Close() EXCLUDES(lock_);

 private:
  // The listed record on `port`, or the end of the list.
  std::vector<std::unique_ptr<ProxyInstance>>::iterator Find(uint16_t port) REQUIRES(lock_);

  DeviceRegistry& devices_;
  Mutex& lock_;
  std::vector<std::unique_ptr<ProxyInstance>> proxies_ GUARDED_BY(lock_);
  bool closed_ GUARDED_BY(lock_) = false;
};

}  // namespace muxbridge

#endif  // MUXBRIDGE_PROXY_PROXY_REGISTRY_H_
