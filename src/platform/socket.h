// Small socket helpers. Every descriptor they open is close-on-exec, and every
// error path closes what it opened. Callable from any thread.
#ifndef MUXBRIDGE_PLATFORM_SOCKET_H_
#define MUXBRIDGE_PLATFORM_SOCKET_H_

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/error.h"
#include "platform/stop_flag.h"
#include "platform/unique_fd.h"

namespace muxbridge {

// The longest a socket wait sleeps before it looks at a stop flag that has
// no descriptor (see StopFlag), and the pause between tries at a full backlog.
inline constexpr int kSocketWaitRoundMilliseconds = 33;

// One local address a server listens on.
struct ListenAddress {
  std::string host = "127.0.0.1";  // a numeric IPv4 or IPv6 address
  // Skipped quietly where the system has no such address (IPv6 off).
  bool optional = false;
};

// A blocking Unix-domain stream socket connected to `path`, or none. A
// server whose backlog is full is retried in wait rounds until it accepts,
// `stop` is set or `deadline` passes (never: kNoDeadline), so a hung server
// cannot block the caller for ever. On failure `error` says why, with
// `path` as what failed (EAGAIN: the backlog was still full at the end).
UniqueFd SocketConnectUnix(const char* path, const StopFlag& stop, Error& error,
                           std::chrono::steady_clock::time_point deadline);

// A blocking TCP stream socket connected to `host` (a name or a literal,
// IPv4 or IPv6) on `port`, trying each address the name has, with Nagle's
// delay off; or none. A connect that hangs holds the caller only until
// `stop` is set or `deadline` (ETIMEDOUT). On failure `error` says why, with "HOST:PORT"
// as what failed (a name that does not resolve: the resolver's text, no
// code).
UniqueFd SocketConnectTcp(const std::string& host, uint16_t port, const StopFlag& stop,
                          Error& error, std::chrono::steady_clock::time_point deadline);

// "127.0.0.1:8100", "[::1]:8100", "host:27015": an address as users write it.
std::string HostPortText(const std::string& host, uint16_t port);

// A new TCP stream socket of `family` (AF_INET or AF_INET6), or none.
UniqueFd SocketCreateTcp(int family = AF_INET);

// AF_INET or AF_INET6 for a numeric address, AF_UNSPEC for anything else.
int SocketAddressFamily(const std::string& host);

// Replaces the file status flags of `fd` with exactly O_NONBLOCK. False on error.
bool SocketSetNonBlocking(int fd);

// Enables SO_REUSEADDR. False on error.
bool SocketSetReuseAddress(int fd);

// Asks for a send buffer of `bytes` (the system may cap it). False on error.
bool SocketSetSendBufferSize(int fd, int bytes);

// Binds `fd` to the numeric address `host` (IPv4, or IPv6 then only for
// IPv6) and `port`. False on error (EAFNOSUPPORT for a non-numeric host).
bool SocketBindAddress(int fd, const std::string& host, uint16_t port);

// Starts listening with `backlog`. False on error.
bool SocketListen(int fd, int backlog);

// Accepts one connection as a close-on-exec descriptor, or none (EINTR
// retried; errno says why). `flags` may add SOCK_NONBLOCK.
UniqueFd SocketAccept(int listenFd, int flags = 0);

// A non-blocking TCP socket listening on the numeric address `host` and
// `port` (0: one the system picks) with SO_REUSEADDR; none on failure,
// with `error` naming "HOST:PORT" and the system's error (EAFNOSUPPORT or
// EADDRNOTAVAIL: the system has no such address).
UniqueFd SocketListenTcp(const std::string& host, uint16_t port, int backlog, Error& error);

// The local port `fd` is bound to; 0 on error.
uint16_t SocketLocalPort(int fd);

}  // namespace muxbridge

#endif  // MUXBRIDGE_PLATFORM_SOCKET_H_
