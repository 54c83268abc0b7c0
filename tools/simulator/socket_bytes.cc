/*
 * Wraps send and recv for the simulator's sockets: every call retries EINTR, and sends pass
 * MSG_NOSIGNAL so a vanished peer yields an error, not SIGPIPE. SendAllBytes blocks until all is
 * written. SendWithoutWaiting stops when the buffer fills, for use with WaitUntilWritable.
 * ReceiveExact loops over ReceiveSome.
 */
#include "simulator/socket_bytes.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace muxbridge::sim {

bool SendAllBytes(int fd, const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = send(fd, bytes, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // A partial send moves the pointer past what went out, and the rest is sent on the next pass.
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

ssize_t SendWithoutWaiting(int fd, const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  size_t sent = 0;
  while (sent < size) {
    // MSG_DONTWAIT makes this one call non-blocking whatever mode the descriptor is in.
    ssize_t n = send(fd, bytes + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else if (n == 0 || errno != EINTR) {
      return -1;
    }
  }
  return static_cast<ssize_t>(sent);
}

bool WaitUntilWritable(int fd, int milliseconds) {
  pollfd entry{fd, POLLOUT, 0};
  int ready;
  do {
    ready = poll(&entry, 1, milliseconds);
  } while (ready < 0 && errno == EINTR);
  // A timeout makes poll return 0, which gives false; so does a poll error other than EINTR.
  return ready > 0;
}

ssize_t ReceiveSome(int fd, void* buffer, size_t size) {
  for (;;) {
    ssize_t n = recv(fd, buffer, size, 0);
    if (n >= 0 || errno != EINTR) return n;
  }
}

bool ReceiveExact(int fd, void* buffer, size_t size) {
  char* bytes = static_cast<char*>(buffer);
  while (size > 0) {
    ssize_t n = ReceiveSome(fd, bytes, size);
    // End of stream before `size` bytes counts as failure; bytes already read stay in the buffer.
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace muxbridge::sim
