#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdio>

namespace muxbridge {

UniqueFd SocketConnectUnix(const char* path, const StopFlag& stop) {
  // Non-blocking while connecting: a blocking connect to a server that does
  // not accept and has a full backlog would wait for ever.
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return fd;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path);
  // A Unix-domain connect completes at once or fails; EAGAIN means a full
  // backlog, which cannot be waited for, so it is tried again in rounds.
  bool connected = false;
  for (;;) {
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 ||
        errno == EISCONN) {
      connected = true;
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN || stop.IsSet()) break;
    // The stop descriptor ends the pause at once.
    pollfd wake{stop.wakeFd(), POLLIN, 0};
    poll(&wake, 1, kSocketWaitRoundMilliseconds);
  }
  if (connected && fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) == 0) {
    return fd;
  }
  const int failure = errno;
  fd.reset();
  errno = failure;
  return fd;
}

UniqueFd SocketCreateTcp() { return UniqueFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)); }

bool SocketSetNonBlocking(int fd) { return fcntl(fd, F_SETFL, O_NONBLOCK) == 0; }

bool SocketSetReuseAddress(int fd) {
  int on = 1;
  return setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0;
}

bool SocketSetSendBufferSize(int fd, int bytes) {
  return setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes)) == 0;
}

bool SocketBindLoopback(int fd, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = inet_addr("127.0.0.1");
  address.sin_port = htons(port);
  return bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
}

bool SocketListen(int fd, int backlog) { return listen(fd, backlog) == 0; }

UniqueFd SocketAccept(int listenFd) {
  for (;;) {
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0 || errno != EINTR) return UniqueFd(fd);
  }
}

}  // namespace muxbridge
