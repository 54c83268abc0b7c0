#include "proxy/proxy_instance.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <utility>

#include "platform/log.h"
#include "platform/platform_hooks.h"
#include "platform/socket.h"
#include "platform/socket_io.h"

namespace muxbridge {
namespace {

// Connections finishing beside the clients served, at most, for each
// client that may be served at once.
constexpr size_t kFinishingPerSlot = 8;

// Clients queued while the proxy serves others wait here, each for its
// turn. A short queue would make the kernel drop connection attempts of
// clients that arrive together, and retry them only after growing delays.
constexpr int kListenBacklog = 128;

// Opens one non-blocking listening socket on `address`:`port`. Nothing,
// with `reason` set as the failure line gives it and `cause` naming the
// address and the system's error (nothing left open), on failure; nothing
// with `reason` empty for an optional address the system does not have.
UniqueFd OpenListenSocket(const ListenAddress& address, uint16_t port, std::string& reason,
                          Error& cause) {
  const auto fail = [&](std::string why) {
    cause = Error::FromErrno(HostPortText(address.host, port));
    reason = std::move(why);
    return UniqueFd();
  };
  UniqueFd fd = SocketCreateTcp(SocketAddressFamily(address.host));
  if (!fd.valid()) {
    if (address.optional && errno == EAFNOSUPPORT) return fd;
    return fail("Failed to setup listen port");
  }
  if (!SocketSetNonBlocking(fd.get())) return fail("Failed to make socket non-blocking");
  if (!SocketSetReuseAddress(fd.get())) {
    LogLine(kProxyLogPrefix, "setsockopt with SO_REUSEADDR failed\n");
  }
  if (!SocketBindAddress(fd.get(), address.host, port)) {
    const bool absent = errno == EADDRNOTAVAIL || errno == EAFNOSUPPORT;
    if (address.optional && absent) return UniqueFd();
    return fail("Couldn't open listen port: " + IntToString(port));
  }
  if (!SocketListen(fd.get(), kListenBacklog)) {
    return fail("Couldn't start listening on port: " + IntToString(port));
  }
  return fd;
}

// A failed accept leaves the listening socket readable when the failure is
// lasting (out of descriptors, say): pause one round instead of spinning.
bool LastingAcceptFailure(int acceptErrno) {
  return acceptErrno != EAGAIN && acceptErrno != EWOULDBLOCK && acceptErrno != ECONNABORTED &&
         acceptErrno != EINTR;
}

}  // namespace

ProxyInstance::ProxyInstance(DeviceRegistry& devices, int32_t localPort, int32_t devicePort,
                             std::string selector, ProxyOptions options)
    : devices_(devices),
      localPort_(static_cast<uint16_t>(localPort)),
      devicePort_(static_cast<uint16_t>(devicePort)),
      deviceSelector_(std::move(selector)),
      options_(std::move(options)) {}

ProxyInstance::~ProxyInstance() {
  RequestStop();
  Join();
}

bool ProxyInstance::Listen(std::string& reason, Error& cause) {
  // Port 0 would bind to a port the system picks, one the host never learns.
  if (localPort_ == 0) {
    reason = "Couldn't open listen port: 0";
    cause = Error(EINVAL, reason);
    return false;
  }
  for (const ListenAddress& address : options_.listenAddresses) {
    UniqueFd fd = OpenListenSocket(address, localPort_, reason, cause);
    if (!reason.empty()) {
      listenSockets_.clear();
      return false;
    }
    if (fd.valid()) listenSockets_.push_back(std::move(fd));
  }
  if (listenSockets_.empty()) {
    reason = "Couldn't open listen port: " + IntToString(localPort_);
    cause = Error(EADDRNOTAVAIL, reason);
  }
  return !listenSockets_.empty();
}

int ProxyInstance::Start() {
  return thread_.Start(&ProxyInstance::ThreadMain, this,
                       "Usbmuxd Proxy Instance " + IntToString(localPort_),
                       kForwardingThreadStackSize);
}

void* ProxyInstance::ThreadMain(void* instance) {
  static_cast<ProxyInstance*>(instance)->Run();
  return nullptr;
}

bool ProxyInstance::RoomForAClient() const {
  const auto holding =
      static_cast<size_t>(std::count_if(connections_.begin(), connections_.end(),
                                        [](const auto& each) { return each->holdsSlot(); }));
  // Connections that are done with their slot still finish (a bounded
  // hand-over and linger each), beside the next client; clients that
  // connect and stop reading must not make them pile up.
  const size_t finishing = connections_.size() - holding;
  const bool finishingBounded = options_.maxClients <= SIZE_MAX / kFinishingPerSlot;
  return holding < options_.maxClients &&
         (!finishingBounded || finishing < options_.maxClients * kFinishingPerSlot);
}

std::vector<int> ProxyInstance::WaitForClients() {
  std::vector<pollfd> entries;
  entries.push_back({stopRequested_.wakeFd(), POLLIN, 0});
  entries.push_back({connectionsChanged_.fd(), POLLIN, 0});
  if (RoomForAClient()) {
    for (const UniqueFd& fd : listenSockets_) entries.push_back({fd.get(), POLLIN, 0});
  }
  // Without the descriptors to wake it, the thread looks in rounds.
  const bool rounds = !connectionsChanged_.valid() || stopRequested_.wakeFd() < 0;
  int ready = 0;
  {
    WaitScope waiting(WaitKind::Socket);
    ready = poll(entries.data(), entries.size(), rounds ? kSocketWaitRoundMilliseconds : -1);
  }
  std::vector<int> clients;
  if (ready < 0 && errno != EINTR) {
    // A lasting failure (out of memory, say) must not make the thread spin.
    WaitForStop(stopRequested_, std::chrono::steady_clock::now() +
                                    std::chrono::milliseconds(kSocketWaitRoundMilliseconds));
  }
  if (ready <= 0 || stopRequested_.IsSet()) return clients;
  if (entries[1].revents != 0) connectionsChanged_.Clear();
  for (size_t i = 2; i < entries.size(); ++i) {
    if (entries[i].revents != 0) clients.push_back(entries[i].fd);
  }
  return clients;
}

void ProxyInstance::Accept(int listenFd) {
  // Several listening sockets may have a client at once: the room is
  // checked for each.
  if (!RoomForAClient()) return;
  UniqueFd client = SocketAccept(listenFd);
  const uint32_t tag = connectionCounter_++;
  if (!client.valid()) {
    if (LastingAcceptFailure(errno)) {
      WaitForStop(stopRequested_, std::chrono::steady_clock::now() +
                                      std::chrono::milliseconds(kSocketWaitRoundMilliseconds));
    }
    return;
  }
  if (options_.budget != nullptr && !options_.budget->TryTake()) {
    if (options_.onConnectionEnded) {
      ConnectionReport refused;
      refused.localPort = localPort_;
      refused.failure =
          "too many connections (at most " + std::to_string(options_.budget->limit()) + " at once)";
      options_.onConnectionEnded(refused);
    }
    return;  // closed at once
  }
  const ProxyConnection::Setting setting{devices_,    options_,        localPort_,
                                         devicePort_, deviceSelector_, connectionsChanged_};
  connections_.push_back(std::make_unique<ProxyConnection>(setting, std::move(client), tag));
  connections_.back()->Start();
}

void ProxyInstance::Reap() {
  std::erase_if(connections_, [&](const std::unique_ptr<ProxyConnection>& connection) {
    if (!connection->finished()) return false;
    connection->Join();
    if (options_.budget != nullptr) options_.budget->Give();
    return true;
  });
}

void ProxyInstance::Run() {
  while (!stopRequested_.IsSet()) {
    for (int listenFd : WaitForClients()) Accept(listenFd);
    Reap();
  }
  for (const auto& connection : connections_) connection->Stop();
  while (!connections_.empty()) {
    connections_.back()->Join();
    if (options_.budget != nullptr) options_.budget->Give();
    connections_.pop_back();
  }
  listenSockets_.clear();
}

}  // namespace muxbridge
