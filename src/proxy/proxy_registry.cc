#include "proxy/proxy_registry.h"

#include <algorithm>
#include <string>

#include "platform/log.h"

namespace muxbridge {
namespace {

void LogStartupFailed(const std::string& reason) {
  LogRaw("[proxy] Startup failed: %s\n", reason.c_str());
}

}  // namespace

ProxyRegistry::Records::iterator ProxyRegistry::Find(uint16_t port) {
  return std::find_if(proxies_.begin(), proxies_.end(),
                      [port](const Record& record) { return record.proxy->localPort() == port; });
}

std::string ProxyRegistry::Refusal(int32_t localPort) {
  if (closed_) return "Library is shutting down";
  if (Find(static_cast<uint16_t>(localPort)) != proxies_.end()) {
    return "Proxy on port " + IntToString(localPort) + " already launched";
  }
  return "";
}

bool ProxyRegistry::Listed(const ProxyInstance* proxy) {
  return std::any_of(proxies_.begin(), proxies_.end(),
                     [proxy](const Record& record) { return record.proxy.get() == proxy; });
}

void ProxyRegistry::Remove(const ProxyInstance* proxy) {
  std::erase_if(proxies_, [proxy](const Record& record) { return record.proxy.get() == proxy; });
  removed_.SignalAll();
}

bool ProxyRegistry::Start(int32_t localPort, int32_t devicePort, const char* deviceSelector,
                          const ProxyOptions& options, Error& error) {
  LogLine(kProxyLogPrefix, "Start proxy: %s %d->%d\n",
          EscapeControlCharacters(deviceSelector != nullptr ? deviceSelector : "").c_str(),
          localPort, devicePort);
  if (deviceSelector == nullptr || deviceSelector[0] == '\0') {
    error = Error(EINVAL, "no device selector");
    return false;
  }
  std::string reason;
  {
    // Checked first so that a duplicate start never touches the port.
    MutexLock lock(lock_);
    reason = Refusal(localPort);
  }
  if (!reason.empty()) {
    LogStartupFailed(reason);
    error = Error(0, reason);
    return false;
  }
  auto proxy =
      std::make_unique<ProxyInstance>(devices_, localPort, devicePort, deviceSelector, options);
  if (!proxy->Listen(reason, error)) {
    LogLine(kProxyLogPrefix, "Setup listen port failed\n");
    LogStartupFailed(reason);
    return false;
  }
  error = Register(std::move(proxy), localPort);
  if (!error) return true;
  LogStartupFailed(error.what());  // the record's sockets close as it goes
  return false;
}

// The sockets were opened outside the lock: checks again, then starts and
// registers under one hold, so a stop finds either no record or one whose
// thread runs.
Error ProxyRegistry::Register(std::unique_ptr<ProxyInstance> proxy, int32_t localPort) {
  MutexLock lock(lock_);
  std::string reason = Refusal(localPort);
  if (!reason.empty()) return Error(0, reason);
  // Room first: once the thread runs, appending must not fail. (A closed
  // registry's list is not touched: it may be going with the process.)
  proxies_.reserve(proxies_.size() + 1);
  if (const int failure = proxy->Start()) return Error(failure, "Couldn't start proxy thread");
  proxies_.push_back(Record{std::move(proxy)});
  return Error();
}

bool ProxyRegistry::Start(int32_t localPort, int32_t devicePort, const char* deviceSelector) {
  const ProxyOptions libraryOptions;
  Error ignored;
  return Start(localPort, devicePort, deviceSelector, libraryOptions, ignored);
}

void ProxyRegistry::Stop(int32_t localPort) {
  LogLine(kProxyLogPrefix, "Stop proxy: %d\n", localPort);
  ProxyInstance* proxy = nullptr;
  {
    MutexLock lock(lock_);
    auto it = Find(static_cast<uint16_t>(localPort));
    if (it == proxies_.end()) return;
    proxy = it->proxy.get();
    if (it->stopping) {
      // Another call stops it: return once that one is done.
      while (Listed(proxy)) removed_.Wait();
      return;
    }
    it->stopping = true;
  }
  // This call owns the stop: the record stays listed, untouched by others,
  // until its threads are joined.
  proxy->RequestStop();
  proxy->Join();
  MutexLock lock(lock_);
  Remove(proxy);
}

void ProxyRegistry::StopAll() {
  MutexLock lock(lock_);
  // Proxies started while this waits for a stop in flight are stopped too.
  while (!proxies_.empty()) {
    // Every registered proxy, in start order, one being stopped by another
    // call included (it is registered until joined), before any of them is
    // asked to stop: no proxy's own lines come between these.
    for (Record& record : proxies_) {
      if (record.reported) continue;
      LogRaw("[proxy] Non-closed iOS proxy on local port %d\n",
             static_cast<int>(record.proxy->localPort()));
      record.reported = true;
    }
    std::vector<ProxyInstance*> stopping;
    for (Record& record : proxies_) {
      if (record.stopping) continue;
      record.stopping = true;
      record.proxy->RequestStop();
      stopping.push_back(record.proxy.get());
    }
    for (ProxyInstance* proxy : stopping) {
      proxy->Join();
      Remove(proxy);
    }
    // What is left is stopped by other calls, which remove it when done.
    if (!proxies_.empty() && stopping.empty()) removed_.Wait();
  }
}

ProxyRegistry::~ProxyRegistry() { Close(); }

void ProxyRegistry::Close() {
  {
    MutexLock lock(lock_);
    closed_ = true;
  }
  StopAll();
}

}  // namespace muxbridge
