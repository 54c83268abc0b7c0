#include "proxy/proxy_registry.h"

#include <algorithm>
#include <memory>
#include <string>

#include "frame/process_objects.h"
#include "muxbridge/muxbridge.h"
#include "platform/log.h"
#include "platform/socket.h"
#include "proxy/proxy_instance.h"

namespace muxbridge {
namespace {

// Opens the proxy's non-blocking listening socket. -1 with `reason` set
// (and nothing left open) on failure.
int OpenListenSocket(uint16_t port, std::string& reason) {
  int fd = SocketCreateTcp();
  if (fd < 0) {
    reason = "Failed to setup listen port";
    return -1;
  }
  if (!SocketSetNonBlocking(fd)) {
    reason = "Failed to make socket non-blocking";
  } else {
    if (!SocketSetReuseAddress(fd)) {
      LogLine(kProxyLogPrefix, "setsockopt with SO_REUSEADDR failed\n");
    }
    if (!SocketBindLoopback(fd, port)) {
      reason = "Couldn't open listen port: " + IntToString(port);
    } else if (!SocketListen(fd, 1)) {
      reason = "Couldn't start listening on port: " + IntToString(port);
    } else {
      return fd;
    }
  }
  SocketClose(fd);
  return -1;
}

}  // namespace

bool ProxyRegistry::Start(int32_t localPort, int32_t devicePort, const char* deviceSelector) {
  LogLine(kProxyLogPrefix, "Start proxy: %s %d->%d\n",
          deviceSelector != nullptr ? deviceSelector : "", localPort, devicePort);
  if (deviceSelector == nullptr || deviceSelector[0] == '\0') return false;

  const uint16_t port = static_cast<uint16_t>(localPort);
  bool registered = false;
  {
    MutexLock lock(proxyRegistryLock);
    for (const ProxyInstance* proxy : proxies) {
      if (proxy->localPort == port) {
        registered = true;
        break;
      }
    }
  }
  if (registered) {
    std::string reason = "Proxy on port " + IntToString(localPort) + " already launched";
    LogRaw("[proxy] Startup failed: %s\n", reason.c_str());
    return false;
  }

  auto proxy = std::make_unique<ProxyInstance>(localPort, devicePort, deviceSelector);
  std::string reason;
  proxy->listenSocket = OpenListenSocket(proxy->localPort, reason);
  if (proxy->listenSocket < 0) {
    LogLine(kProxyLogPrefix, "Setup listen port failed\n");
    proxy.reset();
    LogRaw("[proxy] Startup failed: %s\n", reason.c_str());
    return false;
  }
  proxy->thread.Start(&ProxyInstanceThread, proxy.get(),
                      "Usbmuxd Proxy Instance " + IntToString(proxy->localPort));
  MutexLock lock(proxyRegistryLock);
  proxies.push_back(proxy.release());
  return true;
}

void ProxyRegistry::Stop(int32_t localPort) {
  LogLine(kProxyLogPrefix, "Stop proxy: %d\n", localPort);
  const uint16_t port = static_cast<uint16_t>(localPort);
  ProxyInstance* proxy = nullptr;
  {
    // The record leaves the list as soon as it is found, so this stop owns
    // it alone: a concurrent StopAll (Shutdown) or a second stop of the port
    // cannot join its thread a second time or free it under our feet.
    MutexLock lock(proxyRegistryLock);
    auto it = std::find_if(proxies.begin(), proxies.end(),
                           [port](const ProxyInstance* p) { return p->localPort == port; });
    if (it == proxies.end()) return;
    proxy = *it;
    proxies.erase(it);
  }
  proxy->RequestStop();
  proxy->thread.Join();
  delete proxy;
}

void ProxyRegistry::StopAll() {
  MutexLock lock(proxyRegistryLock);
  for (ProxyInstance* proxy : proxies) {
    LogRaw("[proxy] Non-closed iOS proxy on local port %d\n", static_cast<int>(proxy->localPort));
    proxy->RequestStop();
    proxy->thread.Join();
    delete proxy;
  }
  proxies.clear();
}

void StopAllIosProxies() { proxyRegistry.StopAll(); }

}  // namespace muxbridge

extern "C" bool StartIosProxy(int32_t localPort, int32_t devicePort, const char* deviceSelector) {
  return muxbridge::proxyRegistry.Start(localPort, devicePort, deviceSelector);
}

extern "C" void StopIosProxy(int32_t localPort) { muxbridge::proxyRegistry.Stop(localPort); }
