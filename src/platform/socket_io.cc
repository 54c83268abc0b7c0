#include "platform/socket_io.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/log.h"
#include "platform/scheduling.h"

namespace muxbridge {

bool WaitForSocket(int fd, SocketDirection direction, const std::atomic<bool>& stop,
                   std::string& error, int wakeFd) {
  const short wanted = direction == SocketDirection::Readable ? POLLIN : POLLOUT;
  pollfd entries[2] = {};
  const nfds_t count = wakeFd >= 0 ? 2 : 1;
  int result = 0;
  for (;;) {
    entries[0] = {fd, wanted, 0};
    entries[1] = {wakeFd, POLLIN, 0};
    result = poll(entries, count, kSocketWaitRoundMilliseconds);
    // The stop flag wins over whatever poll saw, so a shutdown done by the
    // stopping thread reads as a stop and not as a broken connection.
    if (stop.load()) return false;
    if (result > 0 && entries[0].revents != 0) break;
    if (result >= 0) continue;  // a round passed (or only the wake-up fired)
    if (errno == EINTR) continue;
    // The text stays as log readers know it, although the wait is poll.
    error = "select failed";
    return false;
  }
  // Error and hang-up conditions count as ready: the following send or
  // receive reports what went wrong.
  if ((entries[0].revents & (wanted | POLLERR | POLLHUP | POLLNVAL)) != 0) return true;
  error = "WaitForSocket failed";
  return false;
}

bool SendAll(int fd, const void* data, int32_t length, const std::atomic<bool>& stop,
             std::string& error) {
  if (length <= 0) return true;
  const char* bytes = static_cast<const char*>(data);
  int32_t sent = 0;
  while (sent < length) {
    if (!WaitForSocket(fd, SocketDirection::Writable, stop, error)) return false;
    // MSG_NOSIGNAL: a peer that went away must give EPIPE, not kill the host.
    ssize_t result =
        send(fd, bytes + sent, static_cast<size_t>(length - sent), MSG_NOSIGNAL);
    int sendErrno = errno;
    if (stop.load()) return false;
    if (result < 0) {
      if (sendErrno == EINTR || sendErrno == EAGAIN || sendErrno == EWOULDBLOCK) continue;
      error = "Error while trying to send data. errno: " + IntToString(sendErrno);
      return false;
    }
    sent += static_cast<int32_t>(result);
  }
  return true;
}

bool ReceiveAll(int fd, void* buffer, int32_t length, const std::atomic<bool>& stop,
                std::string& error) {
  if (length <= 0) return true;
  char* bytes = static_cast<char*>(buffer);
  int32_t received = 0;
  while (received < length) {
    if (!WaitForSocket(fd, SocketDirection::Readable, stop, error)) return false;
    ssize_t result = recv(fd, bytes + received, static_cast<size_t>(length - received), 0);
    if (result < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        YieldThread();
        continue;
      }
      error = "Error while receiving data";
      return false;
    }
    if (result == 0) {
      error = "Other end closed connection";
      return false;
    }
    received += static_cast<int32_t>(result);
  }
  return true;
}

}  // namespace muxbridge
