#ifndef MUXBRIDGE_PROXY_PROXY_INSTANCE_H_
#define MUXBRIDGE_PROXY_PROXY_INSTANCE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/named_thread.h"
#include "platform/stop_flag.h"
#include "platform/unique_fd.h"
#include "platform/wake_event.h"
#include "proxy/proxy_connection.h"
#include "proxy/proxy_options.h"
#include "usbmux/device_registry.h"

namespace muxbridge {

// One running proxy: `localPort` on each of its listening addresses,
// forwarded to `devicePort` on the device that `deviceSelector` names in
// `devices`. Its instance thread ("Usbmuxd Proxy Instance PORT") accepts
// clients and hands each to a ProxyConnection, at most
// options.maxClients at once (further clients wait in the listening queue);
// it sleeps in poll until a client, a connection's end or a stop comes.
//
// Created by ProxyRegistry::Start, which opens the listening sockets and
// starts the thread; once registered, owned by the registry and destroyed
// by the stop operation that removes it, after Join. The instance thread
// owns the listening sockets and the connections, and closes and joins
// them all before it ends. `devices` must outlive it. RequestStop may come
// from any thread; the rest is for the owner.
class ProxyInstance {
 public:
  // Ports are taken as their low 16 bits.
  ProxyInstance(DeviceRegistry& devices, int32_t localPort, int32_t devicePort,
                std::string selector, ProxyOptions options);
  ~ProxyInstance();
  ProxyInstance(const ProxyInstance&) = delete;
  ProxyInstance& operator=(const ProxyInstance&) = delete;

  // Opens the listening sockets. False, with nothing left open, when one
  // cannot be set up: `reason` as the failure line gives it, `cause` the
  // address that failed and the system's error.
  bool Listen(std::string& reason, Error& cause);
  // Starts the instance thread: 0, or the error that kept it from starting.
  int Start();
  // Sets the one-way stop flag; the thread sees it at once.
  void RequestStop() { stopRequested_.Set(); }
  // Waits for the instance thread, which has closed every socket and
  // joined every connection by then.
  void Join() { thread_.Join(); }

  uint16_t localPort() const { return localPort_; }

 private:
  static void* ThreadMain(void* instance);
  void Run();
  // Waits for a client (while there is room for one), a connection's
  // change or the stop; returns the listening sockets that have a client.
  std::vector<int> WaitForClients();
  void Accept(int listenFd);
  void Reap();
  // Fewer connections than options.maxClients hold a slot, and not too
  // many are still finishing.
  bool RoomForAClient() const;

  DeviceRegistry& devices_;
  const uint16_t localPort_;
  const uint16_t devicePort_;
  const std::string deviceSelector_;
  const ProxyOptions options_;
  NamedThread thread_;
  StopFlag stopRequested_;
  std::vector<UniqueFd> listenSockets_;
  // Signalled by connections when they free their slot or finish.
  WakeEvent connectionsChanged_;
  std::vector<std::unique_ptr<ProxyConnection>> connections_;
  uint32_t connectionCounter_ = 1;
};

}  // namespace muxbridge

#endif  // MUXBRIDGE_PROXY_PROXY_INSTANCE_H_
