#ifndef MUXBRIDGE_PROXY_PROXY_INSTANCE_H_
#define MUXBRIDGE_PROXY_PROXY_INSTANCE_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

#include "platform/named_thread.h"
#include "platform/semaphore.h"
#include "platform/stop_flag.h"
#include "platform/unique_fd.h"
#include "usbmux/device_registry.h"

namespace muxbridge {

// One running proxy: 127.0.0.1:`localPort` forwarded to `devicePort` on the
// device that `deviceSelector` names in `devices`. Created by
// ProxyRegistry::Start; once registered, owned by the registry and destroyed
// by the stop operation that removes it, after `thread` has been joined. The
// instance thread and its forwarding threads only borrow it; `devices` must
// outlive it.
//
// Threads: the fields up to `thread` are fixed after construction.
// `stopRequested` and `wakeup` are shared with the stopping thread (through
// RequestStop). Once the registry has stored `listenSocket` and started
// `thread`, the four descriptor/number fields belong to the instance thread
// alone, which closes every descriptor before it returns.
struct ProxyInstance {
  // Ports are taken as their low 16 bits.
  ProxyInstance(DeviceRegistry& deviceRegistry, int32_t localPortArgument,
                int32_t devicePortArgument, std::string selector)
      : devices(deviceRegistry),
        localPort(static_cast<uint16_t>(localPortArgument)),
        devicePort(static_cast<uint16_t>(devicePortArgument)),
        deviceSelector(std::move(selector)) {}
  ProxyInstance(const ProxyInstance&) = delete;
  ProxyInstance& operator=(const ProxyInstance&) = delete;

  // Sets the one-way stop flag, then posts `wakeup` once, so a thread woken
  // by the post always sees the flag. Callable from any thread, once.
  void RequestStop() {
    stopRequested.Set();
    wakeup.Post();
  }

  DeviceRegistry& devices;           // where the device is looked up
  const uint16_t localPort;
  const uint16_t devicePort;
  const std::string deviceSelector;  // a serial number, or "iOS.Any"
  NamedThread thread;                // runs ProxyInstanceThread on this record
  StopFlag stopRequested;
  UniqueFd usbmuxdSocket;
  UniqueFd listenSocket;
  UniqueFd clientSocket;
  int32_t deviceId = 0;  // usbmuxd number of the device being served
  // Posted once by every stop request and by every forwarding thread that
  // ends; waited on by the instance thread. Destroyed first.
  Semaphore wakeup{0};
};

// Thread body of a proxy; `userData` is its ProxyInstance. Serves one client
// at a time until `stopRequested` is seen, then closes the listening socket
// and returns null (which nobody reads). Never takes proxyRegistryLock.
void* ProxyInstanceThread(void* userData);

}  // namespace muxbridge

#endif  // MUXBRIDGE_PROXY_PROXY_INSTANCE_H_
