/*
 * Opens, connects, binds and listens on sockets with the system calls directly, holding each
 * descriptor in a UniqueFd so that it is closed when a failure returns early. Both connect helpers
 * create the socket non-blocking so that their waits go through the stop flag and the deadline
 * (WaitForStop, PollUntil), then clear O_NONBLOCK before handing the socket back. SocketListenTcp
 * chains SocketAddressFamily, SocketSetReuseAddress, SocketBindAddress and SocketListen, and
 * reports the errno of whichever step failed.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>

#include "platform/socket_io.h"

namespace muxbridge {

UniqueFd SocketConnectUnix(const char* path, const StopFlag& stop, Error& error,
                           std::chrono::steady_clock::time_point deadline) {
  // Non-blocking while connecting: a blocking connect to a server that does
  // not accept and has a full backlog would wait for ever.
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  // The error carries the errno from socket(), with the path as what failed.
  if (!fd.valid()) {
    error = Error::FromErrno(path);
    return fd;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path);
  // A Unix-domain connect completes at once or fails; EAGAIN means a full
  // backlog, which cannot be waited for, so it is tried again in rounds.
  bool connected = false;
  for (;;) {
    // EISCONN counts as connected: a connect retried after EINTR may find the earlier attempt
    // already done.
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 ||
        errno == EISCONN) {
      connected = true;
      break;
    }
    if (errno == EINTR) continue;
    // Any other error, such as ENOENT or ECONNREFUSED, leaves the loop with errno kept for the
    // report below.
    if (errno != EAGAIN) break;
    // The stop descriptor ends the pause at once.
    const auto round =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kSocketWaitRoundMilliseconds);
    // Example: with 10 ms left, the round ends 33 ms away, but min picks the deadline, so the last
    // pause ends on time.
    if (deadline != kNoDeadline && std::chrono::steady_clock::now() >= deadline) break;
    // WaitForStop returns true once the flag is set, and the loop then gives up as well.
    if (WaitForStop(stop, std::min(round, deadline))) break;
  }
  // O_NONBLOCK is cleared only after connecting, keeping the other status flags; a failing fcntl
  // also takes the error path.
  if (connected && fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) == 0) {
    return fd;
  }
  error = Error::FromErrno(path);
  // Closes the socket, so a half-made descriptor does not reach the caller.
  fd.reset();
  return fd;
}

namespace {

// Connects the non-blocking `fd` to `address`, waiting for the handshake
// until `stop` or `deadline`; leaves it blocking. False (errno set) on
// failure.
bool ConnectWaiting(int fd, const sockaddr* address, socklen_t length, const StopFlag& stop,
                    std::chrono::steady_clock::time_point deadline) {
  // EINPROGRESS is the usual answer of a non-blocking TCP connect, and after EINTR the handshake
  // also goes on, so both continue to the wait for writability.
  if (connect(fd, address, length) != 0 && errno != EINPROGRESS && errno != EINTR) return false;
  for (;;) {
    const PollResult result = PollUntil(fd, SocketDirection::Writable, stop.wakeFd(), deadline);
    // TimedOut alone may be only a round without a wake descriptor; the wait ends on it only once
    // the deadline has passed.
    const bool late = deadline != kNoDeadline && std::chrono::steady_clock::now() >= deadline;
    // A set stop flag is reported as ETIMEDOUT too, the same as a passed deadline.
    if (stop.IsSet() || (result == PollResult::TimedOut && late)) {
      errno = ETIMEDOUT;
      return false;
    }
    if (result == PollResult::Failed) return false;
    // Woken without the flag set, or a round that ended early, polls again.
    if (result == PollResult::Ready) break;
  }
  int failure = 0;
  socklen_t size = sizeof failure;
  // Writable means the handshake finished, not that it worked: SO_ERROR holds its result, for
  // example ECONNREFUSED.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size) != 0) return false;
  if (failure != 0) {
    errno = failure;
    return false;
  }
  return fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0;
}

}  // namespace

UniqueFd SocketConnectTcp(const std::string& host, uint16_t port, const StopFlag& stop,
                          Error& error, std::chrono::steady_clock::time_point deadline) {
  const std::string what = HostPortText(host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  // AI_NUMERICSERV with the decimal port skips a service lookup. Resolver failures are not errno
  // codes, so the code is 0 and the text says why.
  if (const int failure = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found)) {
    error = Error(0, what + ": " + gai_strerror(failure));
    return UniqueFd();
  }
  UniqueFd fd;
  // Starts as EHOSTUNREACH, so an address list that is never walked, because the stop flag was
  // already set, still reports an error.
  int failure = EHOSTUNREACH;
  // Each address is tried in the resolver's order until one connects; a set stop flag ends the
  // walk.
  for (addrinfo* each = found; each != nullptr && !stop.IsSet(); each = each->ai_next) {
    fd.reset(socket(each->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.valid() && ConnectWaiting(fd.get(), each->ai_addr, each->ai_addrlen, stop, deadline)) {
      break;
    }
    // Keeps the errno of the latest failed address for the report.
    failure = errno;
    fd.reset();
  }
  freeaddrinfo(found);
  if (!fd.valid()) {
    error = Error(failure, what);
    return fd;
  }
  int on = 1;
  // The result is ignored: the connected socket is returned even if this option could not be set.
  setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

std::string HostPortText(const std::string& host, uint16_t port) {
  // Any colon marks IPv6 and gets brackets: host "::1" with port 8100 gives "[::1]:8100".
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

UniqueFd SocketCreateTcp(int family) {
  return UniqueFd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
}

int SocketAddressFamily(const std::string& host) {
  // An in6_addr is large enough for the result of either parse.
  in6_addr address{};
  if (inet_pton(AF_INET, host.c_str(), &address) == 1) return AF_INET;
  if (inet_pton(AF_INET6, host.c_str(), &address) == 1) return AF_INET6;
  return AF_UNSPEC;
}

bool SocketSetNonBlocking(int fd) { return fcntl(fd, F_SETFL, O_NONBLOCK) == 0; }

bool SocketSetReuseAddress(int fd) {
  int on = 1;
  return setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0;
}

bool SocketSetSendBufferSize(int fd, int bytes) {
  return setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes)) == 0;
}

bool SocketBindAddress(int fd, const std::string& host, uint16_t port) {
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    return bind(fd, reinterpret_cast<const sockaddr*>(&v4), sizeof v4) == 0;
  }
  if (inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
    // Only IPv6: the IPv4 side of the port is another socket's to take.
    int on = 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    return bind(fd, reinterpret_cast<const sockaddr*>(&v6), sizeof v6) == 0;
  }
  // Neither parse matched, so EAFNOSUPPORT tells the caller the host was not numeric.
  errno = EAFNOSUPPORT;
  return false;
}

bool SocketListen(int fd, int backlog) { return listen(fd, backlog) == 0; }

UniqueFd SocketAccept(int listenFd, int flags) {
  for (;;) {
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | flags);
    // Any result except an interrupted call is returned; a failure gives an invalid UniqueFd with
    // errno kept.
    if (fd >= 0 || errno != EINTR) return UniqueFd(fd);
  }
}

UniqueFd SocketListenTcp(const std::string& host, uint16_t port, int backlog, Error& error) {
  const int family = SocketAddressFamily(host);
  UniqueFd fd(family == AF_UNSPEC ? -1
                                  : socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  // Sets errno for the report below, since no system call ran that would have set it.
  if (family == AF_UNSPEC) errno = EAFNOSUPPORT;
  // Short-circuits: the first failing step leaves its errno for Error::FromErrno.
  if (!fd.valid() || !SocketSetReuseAddress(fd.get()) || !SocketBindAddress(fd.get(), host, port) ||
      !SocketListen(fd.get(), backlog)) {
    error = Error::FromErrno(HostPortText(host, port));
    return UniqueFd();
  }
  return fd;
}

uint16_t SocketLocalPort(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  // Reads the port back in host order, for example the port the system picked after a bind to port
  // 0.
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  }
  return 0;
}

}  // namespace muxbridge
