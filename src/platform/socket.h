// Small socket helpers. Every descriptor they open is close-on-exec, and every
// error path closes what it opened. Callable from any thread.
#ifndef MUXBRIDGE_PLATFORM_SOCKET_H_
#define MUXBRIDGE_PLATFORM_SOCKET_H_

#include <cstdint>

#include "platform/stop_flag.h"
#include "platform/unique_fd.h"

namespace muxbridge {

// The longest a socket wait sleeps before it looks at a stop flag that has
// no descriptor (see StopFlag), and the pause between tries at a full backlog.
inline constexpr int kSocketWaitRoundMilliseconds = 33;

// A blocking Unix-domain stream socket connected to `path`, or none. A
// server whose backlog is full is retried in wait rounds until it accepts or
// `stop` is set, so a hung server cannot block the caller for ever. On
// failure errno says why (EAGAIN: the backlog was still full when `stop` was
// seen).
UniqueFd SocketConnectUnix(const char* path, const StopFlag& stop);

// A new IPv4 stream socket, or none.
UniqueFd SocketCreateTcp();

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

// Accepts one connection as a close-on-exec descriptor, or none (EINTR
// retried; errno says why).
UniqueFd SocketAccept(int listenFd);

}  // namespace muxbridge

#endif  // MUXBRIDGE_PLATFORM_SOCKET_H_
