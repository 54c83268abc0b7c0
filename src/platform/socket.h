// Small socket helpers. Every descriptor they open is close-on-exec, and every
// error path closes what it opened. Callable from any thread.
#ifndef MUXBRIDGE_PLATFORM_SOCKET_H_
#define MUXBRIDGE_PLATFORM_SOCKET_H_

#include <atomic>
#include <cstdint>

namespace muxbridge {

// The longest a socket wait sleeps before it looks at its stop flag again.
inline constexpr int kSocketWaitRoundMilliseconds = 33;

// A blocking Unix-domain stream socket connected to `path`, or -1. A server
// whose backlog is full is retried in wait rounds until it accepts or `stop`
// is set, so a hung server cannot block the caller for ever. On failure errno
// says why (EAGAIN: the backlog was still full when `stop` was seen).
int SocketConnectUnix(const char* path, const std::atomic<bool>& stop);

// A new IPv4 stream socket, or -1.
int SocketCreateTcp();

// Replaces the file status flags of `fd` with exactly O_NONBLOCK. False on error.
bool SocketSetNonBlocking(int fd);

// Enables SO_REUSEADDR. False on error.
bool SocketSetReuseAddress(int fd);

// Asks for a send buffer of `bytes` (the system may cap it). False on error.
bool SocketSetSendBufferSize(int fd, int bytes);

// Binds `fd` to 127.0.0.1:`port`. False on error.
bool SocketBindLoopback(int fd, uint16_t port);

// Starts listening with `backlog`. False on error.
bool SocketListen(int fd, int backlog);

// Accepts one connection as a close-on-exec descriptor, or -1 (EINTR retried).
int SocketAccept(int listenFd);

// Closes `fd` if it is not -1 and sets it to -1.
void SocketClose(int& fd);

}  // namespace muxbridge

#endif  // MUXBRIDGE_PLATFORM_SOCKET_H_
