#include "cli/share/share_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

#include "platform/socket.h"

namespace muxbridge::cli {
namespace {

// Many clients at once through one iproxy: a client that finds the queue
// full gives up rather than waits.
constexpr int kBacklog = SOMAXCONN;
constexpr int kStarvedPauseMilliseconds = 100;

// The client as lines name it ("127.0.0.1:50000", "[::1]:50000", "user
// 1000, process 4242"), and the key its cap counts under: its address, or
// its user on a Unix socket.
std::pair<std::string, std::string> PeerNames(int fd, const sockaddr_storage& peer) {
  char host[INET6_ADDRSTRLEN] = {};
  if (peer.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
    inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
    return {HostPortText(host, ntohs(v4.sin_port)), host};
  }
  if (peer.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
    inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
    return {HostPortText(host, ntohs(v6.sin6_port)), host};
  }
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
    return {"local", "local"};
  const std::string user = "user " + std::to_string(credentials.uid);
  return {user + ", process " + std::to_string(credentials.pid), user};
}

// "[::]:27015" for a TCP socket as bound.
std::string BoundText(int fd) {
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return "";
  return PeerNames(fd, bound).first;
}

}  // namespace

ShareServer::ShareServer(ShareSettings settings)
    : settings_(std::move(settings)),
      perAddress_(
          std::max<size_t>(1, std::min(settings_.maxPerAddress, settings_.maxClients * 3 / 4))),
      policy_(settings_.rules) {}

ShareServer::~ShareServer() { Stop(); }

bool ShareServer::Start(std::string& error) {
  for (const UsbmuxdAddress& address : settings_.listen) {
    if (!Open(address, error)) {
      listening_.clear();
      addresses_.clear();
      return false;
    }
  }
  if (thread_.Start(&ShareServer::Run, this, "Share Accept") != 0) {
    error = "cannot start a thread";
    listening_.clear();
    return false;
  }
  return true;
}

bool ShareServer::Open(const UsbmuxdAddress& address, std::string& error) {
  auto listening = std::make_unique<Listening>();
  if (address.kind == UsbmuxdAddress::Kind::Unix) {
    if (!listening->file.Open(address.path, settings_.socketMode, error)) return false;
    listening->fd = listening->file.fd();
    addresses_.push_back(address.path);
  } else {
    const std::string what = address.ToText();
    const int family = SocketAddressFamily(address.host);
    listening->tcp = SocketCreateTcp(family == AF_UNSPEC ? AF_INET : family);
    if (!listening->tcp.valid() || !SocketSetReuseAddress(listening->tcp.get()) ||
        !SocketBindAddress(listening->tcp.get(), address.host, address.port) ||
        !SocketListen(listening->tcp.get(), kBacklog) ||
        !SocketSetNonBlocking(listening->tcp.get())) {
      error = Error::FromErrno(what).ToText();
      return false;
    }
    listening->fd = listening->tcp.get();
    listening->isTcp = true;
    addresses_.push_back(BoundText(listening->fd));
  }
  listening_.push_back(std::move(listening));
  return true;
}

void ShareServer::Stop() {
  stop_.Set();
  thread_.Join();
  listening_.clear();
}

void* ShareServer::Run(void* server) {
  static_cast<ShareServer*>(server)->AcceptLoop();
  return nullptr;
}

void ShareServer::AcceptLoop() {
  std::vector<pollfd> entries;
  for (const auto& listening : listening_) entries.push_back({listening->fd, POLLIN, 0});
  entries.push_back({stop_.wakeFd(), POLLIN, 0});
  entries.push_back({sessionFinished_.fd(), POLLIN, 0});
  const bool rounds = stop_.wakeFd() < 0 || sessionFinished_.fd() < 0;
  bool starved = false;
  while (!stop_.IsSet()) {
    // Out of descriptors, the clients wait in the backlog: their sockets
    // are looked at again once a session ends, or after a pause, rather
    // than in a loop that poll would wake at once.
    for (size_t i = 0; i < listening_.size(); ++i) entries[i].events = starved ? 0 : POLLIN;
    const int timeout = rounds || starved ? kStarvedPauseMilliseconds : -1;
    const int ready = poll(entries.data(), entries.size(), timeout);
    if (stop_.IsSet()) break;
    if (ready < 0 && errno != EINTR) {
      const std::string why = Error::FromErrno("cannot wait for clients").ToText();
      if (settings_.note) settings_.note(why);
      failed_.store(true);
      failedEvent_.Signal();
      break;
    }
    sessionFinished_.Clear();
    Reap();
    starved = false;
    for (size_t i = 0; i < listening_.size() && !starved; ++i) {
      if (ready > 0 && entries[i].revents != 0) starved = !Accept(*listening_[i]);
    }
  }
  for (const auto& session : sessions_) session->Stop();
  sessions_.clear();  // each joins its threads
}

bool ShareServer::Accept(const Listening& listening) {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    // Non-blocking: a reply to a client that does not read waits in poll,
    // where the session's stop ends it, never in send.
    const int fd = accept4(listening.fd, reinterpret_cast<sockaddr*>(&peer), &length,
                           SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0 && errno == EINTR) continue;
    if (fd < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED;
    Admit(UniqueFd(fd), peer, listening.isTcp);
  }
}

void ShareServer::Admit(UniqueFd client, const sockaddr_storage& peer, bool tcp) {
  // Plain names, not a structured binding: the lambdas below take them.
  const std::pair<std::string, std::string> names = PeerNames(client.get(), peer);
  const std::string& name = names.first;
  const std::string& key = names.second;
  const auto refuse = [&](const std::string& why) {
    if (settings_.note) settings_.note("refused a client at " + name + ": " + why);
  };
  if (tcp && !settings_.networks.Admits(peer)) {
    refuse("not in a network allowed (--allow)");
    return;
  }
  const auto fromThere = std::count_if(sessions_.begin(), sessions_.end(),
                                       [&](const auto& session) { return session->key() == key; });
  if (sessions_.size() >= settings_.maxClients) {
    refuse("too many clients at once (at most " + std::to_string(settings_.maxClients) + ")");
    return;
  }
  if (static_cast<size_t>(fromThere) >= perAddress_) {
    refuse("too many clients at once from " + key + " (at most " + std::to_string(perAddress_) +
           ")");
    return;
  }
  if (tcp) {
    // Replies, events and a tunnel's small writes go out at once, as a
    // daemon's over TCP do.
    int on = 1;
    setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  const ShareSession::Setting setting{
      policy_,        settings_.daemon, settings_.requestTime, settings_.firstRequestTime,
      settings_.note, sessionFinished_};
  auto session = std::make_unique<ShareSession>(setting, std::move(client), name, key);
  if (session->Start()) sessions_.push_back(std::move(session));
}

void ShareServer::Reap() {
  sessions_.erase(std::remove_if(sessions_.begin(), sessions_.end(),
                                 [](const auto& session) { return session->finished(); }),
                  sessions_.end());
}

}  // namespace muxbridge::cli
