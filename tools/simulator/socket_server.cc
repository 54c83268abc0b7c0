/*
 * Serves clients on a Unix socket file and any number of TCP sockets. Each Listening owns one
 * socket and an accept thread. The thread's AcceptLoop polls the socket together with the stop
 * flag's wake descriptor, and AcceptPacer accepts the client. Admit either refuses the client at
 * the limit or hands it to the one shared ConnectionSet. lifecycleLock_ guards the listening_
 * list. Stop sets the flag, joins and drops each listener, resets the flag so a later Start can
 * serve again, and then closes all connections.
 */
#include "simulator/socket_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "platform/socket.h"
#include "simulator/accept_pacer.h"

namespace muxbridge::sim {

namespace {

// A socket address for the IPv4 or IPv6 text `host` and `port`; false when
// `host` is neither.
bool MakeTcpAddress(const std::string& host, uint16_t port, sockaddr_storage& address,
                    socklen_t& size) {
  address = sockaddr_storage{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  // IPv4 is tried first, and the family of whichever parse succeeds picks the socket type.
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    size = sizeof(*v4);
    return true;
  }
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    size = sizeof(*v6);
    return true;
  }
  return false;
}

// A non-blocking, close-on-exec TCP socket listening on `host`:`port`, or
// none with the reason in `error`; `boundPort` is the port it took.
UniqueFd ListenTcp(const std::string& host, uint16_t port, uint16_t& boundPort,
                   std::string& error) {
  sockaddr_storage address;
  socklen_t size = 0;
  if (!MakeTcpAddress(host, port, address, size)) {
    error = "not an IPv4 or IPv6 address: " + host;
    return UniqueFd();
  }
  // The socket is non-blocking so the pacer's accept never stalls the loop after poll reports
  // readiness.
  UniqueFd fd(socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  const int on = 1;
  if (!fd.valid() || !SocketSetReuseAddress(fd.get()) ||
      (address.ss_family == AF_INET6 &&
       setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on)) != 0) ||
      bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), size) != 0 ||
      !SocketListen(fd.get(), SOMAXCONN) ||
      getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    // errno is the one left by whichever call failed in the chain above.
    error = "cannot listen on " + HostPortText(host, port) + ": " + std::strerror(errno);
    return UniqueFd();
  }
  boundPort = ntohs(address.ss_family == AF_INET
                        ? reinterpret_cast<const sockaddr_in*>(&address)->sin_port
                        : reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  return fd;
}

}  // namespace

SocketServer::SocketServer(std::string path, ConnectionSet::ServeFunction serve, NoteFunction note)
    : path_(std::move(path)), serve_(std::move(serve)), note_(std::move(note)) {}

SocketServer::~SocketServer() { Stop(); }

bool SocketServer::Start(std::string& error) {
  MutexLock lock(lifecycleLock_);
  // With no path the server is TCP only, and Start succeeds with nothing to do.
  if (path_.empty()) return true;
  // An open socket file already in the list means the path is being served, so a second Start adds
  // nothing.
  for (const auto& listening : listening_) {
    if (listening->file.open()) return true;
  }
  auto listening = std::make_unique<Listening>();
  // Anyone may connect, as to the real daemon.
  if (!listening->file.Open(path_, 0666, error)) return false;
  // fd is the plain descriptor the accept loop polls, whichever of file or tcp owns it.
  listening->fd = listening->file.fd();
  return Launch(std::move(listening), error);
}

bool SocketServer::StartTcp(const std::string& host, uint16_t port, std::string& error) {
  MutexLock lock(lifecycleLock_);
  auto listening = std::make_unique<Listening>();
  listening->tcp = ListenTcp(host, port, listening->port, error);
  if (!listening->tcp.valid()) return false;
  listening->fd = listening->tcp.get();
  // The text uses the port as bound, so a request for port 0 shows the port the system chose.
  listening->address = HostPortText(host, listening->port);
  return Launch(std::move(listening), error);
}

bool SocketServer::Launch(std::unique_ptr<Listening> listening, std::string& error) {
  // The back pointer is set before the thread starts, because Run reads it at once.
  listening->server = this;
  if (listening->thread.Start(&Listening::Run, listening.get(), "sim accept",
                              kForwardingThreadStackSize) != 0) {
    // On failure the unique_ptr is dropped on return, which closes the socket it owns.
    error = "cannot start an accept thread";
    return false;
  }
  listening_.push_back(std::move(listening));
  return true;
}

void SocketServer::Stop() {
  {
    MutexLock lock(lifecycleLock_);
    // The flag wakes every accept loop so the joins below can finish.
    stopAccepting_.Set();
    for (const auto& listening : listening_) listening->thread.Join();
    listening_.clear();  // closes the sockets, removing the file
    // The flag is cleared only after every loop has been joined, so a later Start or StartTcp runs
    // fresh loops.
    stopAccepting_.Reset();
  }
  // This runs after all accept threads are joined, so no Admit can add a connection while CloseAll
  // works.
  connections_.CloseAll();
}

std::vector<std::string> SocketServer::TcpAddresses() const {
  MutexLock lock(lifecycleLock_);
  std::vector<std::string> addresses;
  for (const auto& listening : listening_) {
    if (listening->tcp.valid()) addresses.push_back(listening->address);
  }
  return addresses;
}

uint16_t SocketServer::tcpPort() const {
  MutexLock lock(lifecycleLock_);
  for (const auto& listening : listening_) {
    // Listeners are kept in start order, so this is the port of the first TCP socket that is still
    // serving.
    if (listening->tcp.valid()) return listening->port;
  }
  return 0;
}

void* SocketServer::Listening::Run(void* listening) {
  const auto* self = static_cast<const Listening*>(listening);
  self->server->AcceptLoop(*self);
  return nullptr;
}

void SocketServer::AcceptLoop(const Listening& listening) {
  AcceptPacer pacer(listening.fd);
  // Without a stop descriptor the flag is looked at in rounds.
  const bool rounds = stopAccepting_.wakeFd() < 0;
  while (!stopAccepting_.IsSet()) {
    pollfd fds[2] = {{listening.fd, pacer.events(), 0}, {stopAccepting_.wakeFd(), POLLIN, 0}};
    int wait = pacer.timeoutMilliseconds();
    // A negative pacer timeout (wait forever) or a long one is cut to one round so IsSet is looked
    // at again.
    if (rounds && (wait < 0 || wait > kSocketWaitRoundMilliseconds)) {
      wait = kSocketWaitRoundMilliseconds;
    }
    if (poll(fds, 2, wait) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // An error or invalid descriptor on the listening socket ends this listener's loop for good.
    if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0) return;
    // The flag is checked again so a client that arrives after Stop begins is not added.
    if ((fds[0].revents & POLLIN) != 0 && !stopAccepting_.IsSet()) {
      Admit(pacer.Accept(), listening.tcp.valid());
    }
  }
}

void SocketServer::Admit(UniqueFd fd, bool tcp) {
  if (!fd.valid()) return;
  const size_t open = connections_.OpenCount();
  // With the default limit of 1024 and 1024 open, the client is closed and the note reads
  // "connection refused: 1024 client connections open, the limit".
  if (open >= limit_) {
    fd.reset();
    if (note_) {
      note_("connection refused: " + std::to_string(open) + " client connections open, the limit");
    }
    return;
  }
  // Replies and events are small: each goes out at once, not after the
  // peer's acknowledgement of the one before.
  const int on = 1;
  // TCP_NODELAY applies only to TCP; its result is not checked.
  if (tcp) setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  connections_.Add(std::move(fd), serve_);
}

}  // namespace muxbridge::sim
