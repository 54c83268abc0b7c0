#ifndef MUXBRIDGE_PROXY_PROXY_REGISTRY_H_
#define MUXBRIDGE_PROXY_PROXY_REGISTRY_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/cond_var.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "proxy/proxy_instance.h"
#include "proxy/proxy_options.h"
#include "usbmux/device_registry.h"

namespace muxbridge {

// The running proxies, in the order they were started, each looking its
// device up in `devices`. Owns its records. Callable from any thread; the
// lock is held only while the list is searched or changed, except by StopAll,
// which holds it across its joins. A record stays listed until its threads
// have been joined, so a start for a port whose stop is still under way is
// refused as a duplicate, and StopAll waits for stops in flight.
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

  // Opens the listening sockets on `localPort` (low 16 bits; 127.0.0.1
  // unless `options` say otherwise), starts the proxy's instance thread and
  // registers it. False, with the registry unchanged and `error` saying
  // why, for a null or empty selector, a port already registered, a
  // listening socket that cannot be set up (port 0 included; what failed:
  // the address, with the system's error), an instance thread that cannot
  // be created, or a closed registry.
  bool Start(int32_t localPort, int32_t devicePort, const char* deviceSelector,
             const ProxyOptions& options, Error& error) EXCLUDES(lock_);
  // With the library's own options: one client at a time, on 127.0.0.1.
  // They are made for each call, not kept in a static: a host thread may
  // still start a proxy while the process exits and its statics go.
  bool Start(int32_t localPort, int32_t devicePort, const char* deviceSelector) EXCLUDES(lock_);

  // Stops the proxy on `localPort` (low 16 bits) and returns once its
  // threads have ended and its sockets are closed (also when another call
  // is stopping it already); nothing when none runs there.
  void Stop(int32_t localPort) EXCLUDES(lock_);

  // Stops every proxy, logging each as "Non-closed" in start order: asks
  // them all to stop, then joins them, so it takes as long as the slowest
  // one. Holds the lock throughout, but for waits on stops in flight; when
  // it returns no proxy thread runs.
  void StopAll() EXCLUDES(lock_);

  // StopAll, after which every Start fails ("Library is shutting down"):
  // for the end of the process, when host threads may still call in.
  void Close() EXCLUDES(lock_);

 private:
  struct Record {
    std::unique_ptr<ProxyInstance> proxy;
    bool stopping = false;  // a stop has it; it leaves the list once joined
    bool reported = false;  // StopAll logged it as "Non-closed"
  };
  using Records = std::vector<Record>;

  Records::iterator Find(uint16_t port) REQUIRES(lock_);
  // Why a start on `localPort` is refused now; empty when it is not.
  std::string Refusal(int32_t localPort) REQUIRES(lock_);
  // Starts `proxy` and lists it; why not, or no error.
  Error Register(std::unique_ptr<ProxyInstance> proxy, int32_t localPort) EXCLUDES(lock_);
  bool Listed(const ProxyInstance* proxy) REQUIRES(lock_);
  // Removes the record of `proxy` and tells those waiting.
  void Remove(const ProxyInstance* proxy) REQUIRES(lock_);

  DeviceRegistry& devices_;
  Mutex& lock_;
  CondVar removed_{lock_};
  Records proxies_ GUARDED_BY(lock_);
  bool closed_ GUARDED_BY(lock_) = false;
};

}  // namespace muxbridge

#endif  // MUXBRIDGE_PROXY_PROXY_REGISTRY_H_
