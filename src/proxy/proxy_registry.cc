#include "proxy/proxy_registry.h"

#include <algorithm>
#include <string>

#include "platform/log.h"
#include "platform/socket.h"

namespace muxbridge {
namespace {

// Clients queued while the proxy serves another one wait here, each for its
// turn. A short queue would make the kernel drop connection attempts of
// clients that arrive together, and retry them only after growing delays.
constexpr int kListenBacklog = 128;

// Opens the proxy's non-blocking listening socket. -1 with `reason` set
// (and nothing left open) on failure.
UniqueFd OpenListenSocket(uint16_t port, std::string& reason) {
  // Port 0 would bind to a port the system picks, one the host never learns.
  if (port == 0) {
    reason = "Couldn't open listen port: 0";
    return UniqueFd();
  }
  UniqueFd fd = SocketCreateTcp();
  if (!fd.valid()) {
    reason = "Failed to setup listen port";
    return fd;
  }
  if (!SocketSetNonBlocking(fd.get())) {
    reason = "Failed to make socket non-blocking";
  } else {
    if (!SocketSetReuseAddress(fd.get())) {
      LogLine(kProxyLogPrefix, "setsockopt with SO_REUSEADDR failed\n");
    }
    if (!SocketBindLoopback(fd.get(), port)) {
      reason = "Couldn't open listen port: " + IntToString(port);
    } else if (!SocketListen(fd.get(), kListenBacklog)) {
      reason = "Couldn't start listening on port: " + IntToString(port);
    } else {
      return fd;
    }
  }
  return UniqueFd();
}

constexpr char kShuttingDown[] = "Library is shutting down";

std::string AlreadyLaunched(int32_t localPort) {
  return "Proxy on port " + IntToString(localPort) + " already launched";
}

void LogStartupFailed(const std::string& reason) {
  LogRaw("[proxy] Startup failed: %s\n", reason.c_str());
}

// Stops the record's instance thread and waits for it; the thread has
// closed every descriptor of the record when this returns.
void StopAndJoin(ProxyInstance& proxy) {
  proxy.RequestStop();
  proxy.thread.Join();
}

}  // namespace

std::vector<std::unique_ptr<ProxyInstance>>::iterator ProxyRegistry::Find(uint16_t port) {
  return std::find_if(proxies_.begin(), proxies_.end(),
                      [port](const auto& proxy) { return proxy->localPort == port; });
}

bool ProxyRegistry::Start(int32_t localPort, int32_t devicePort, const char* deviceSelector) {
  LogLine(kProxyLogPrefix, "Start proxy: %s %d->%d\n",
          EscapeControlCharacters(deviceSelector != nullptr ? deviceSelector : "").c_str(),
          localPort, devicePort);
  if (deviceSelector == nullptr || deviceSelector[0] == '\0') return false;

  const uint16_t port = static_cast<uint16_t>(localPort);
  std::string reason;
  {
    // Checked first so that a duplicate start never touches the port.
    MutexLock lock(lock_);
    if (closed_) {
      reason = kShuttingDown;
    } else if (Find(port) != proxies_.end()) {
      reason = AlreadyLaunched(localPort);
    }
  }
  if (!reason.empty()) {
    LogStartupFailed(reason);
    return false;
  }

  auto proxy = std::make_unique<ProxyInstance>(devices_, localPort, devicePort, deviceSelector);
  proxy->listenSocket = OpenListenSocket(proxy->localPort, reason);
  if (!proxy->listenSocket.valid()) {
    LogLine(kProxyLogPrefix, "Setup listen port failed\n");
    LogStartupFailed(reason);
    return false;
  }

  // The socket was opened outside the lock: check again, then start and
  // register under one hold, so a stop finds either no record or one whose
  // thread runs.
  {
    MutexLock lock(lock_);
    if (closed_) {
      reason = kShuttingDown;
    } else if (Find(port) != proxies_.end()) {
      reason = AlreadyLaunched(localPort);
    } else {
      // Room first: once the thread runs, appending must not fail.
      proxies_.reserve(proxies_.size() + 1);
      if (proxy->thread.Start(&ProxyInstanceThread, proxy.get(),
                              "Usbmuxd Proxy Instance " + IntToString(proxy->localPort)) != 0) {
        reason = "Couldn't start proxy thread";
      } else {
        proxies_.push_back(std::move(proxy));
        return true;
      }
    }
  }
  proxy->listenSocket.reset();
  LogStartupFailed(reason);
  return false;
}

void ProxyRegistry::Stop(int32_t localPort) {
  LogLine(kProxyLogPrefix, "Stop proxy: %d\n", localPort);
  std::unique_ptr<ProxyInstance> proxy;
  {
    // The record leaves the list as soon as it is found, so this stop owns
    // it alone: a concurrent StopAll or a second stop of the port cannot
    // join its thread a second time or free it under our feet.
    MutexLock lock(lock_);
    auto it = Find(static_cast<uint16_t>(localPort));
    if (it == proxies_.end()) return;
    proxy = std::move(*it);
    proxies_.erase(it);
  }
  StopAndJoin(*proxy);
}

ProxyRegistry::~ProxyRegistry() { Close(); }

void ProxyRegistry::Close() {
  {
    MutexLock lock(lock_);
    closed_ = true;
  }
  StopAll();
}

void ProxyRegistry::StopAll() {
  MutexLock lock(lock_);
  for (const auto& proxy : proxies_) {
    LogRaw("[proxy] Non-closed iOS proxy on local port %d\n", static_cast<int>(proxy->localPort));
    StopAndJoin(*proxy);
  }
  proxies_.clear();
}

}  // namespace muxbridge
