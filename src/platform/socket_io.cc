#include "platform/socket_io.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "platform/log.h"
#include "platform/platform_hooks.h"
#include "platform/scheduling.h"

namespace muxbridge {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds from now until `deadline`, rounded up so that a wait never
// ends just before it; 0 once it has passed.
int MillisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 1 << 30));
}

}  // namespace

PollResult PollSocket(int fd, SocketDirection direction, int wakeFd, int timeoutMilliseconds) {
  const short wanted = direction == SocketDirection::Readable ? POLLIN : POLLOUT;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
  for (;;) {
    int wait = -1;
    if (timeoutMilliseconds >= 0) {
      wait = MillisecondsUntil(deadline);
      if (wait == 0) return PollResult::TimedOut;
    }
    pollfd entries[2] = {{fd, wanted, 0}, {wakeFd, POLLIN, 0}};
    int result = 0;
    {
      WaitScope waiting(WaitKind::Socket);
      result = poll(entries, wakeFd >= 0 ? 2 : 1, wait);
    }
    if (result < 0 && errno == EINTR) continue;
    if (result < 0) return PollResult::Failed;
    // Error and hang-up conditions count as ready: the following send or
    // receive reports what went wrong.
    if ((entries[0].revents & (wanted | POLLERR | POLLHUP | POLLNVAL)) != 0) {
      return PollResult::Ready;
    }
    if (entries[1].revents != 0) return PollResult::Woken;
    if (result == 0) return PollResult::TimedOut;
  }
}

WaitResult WaitForSocketWithin(int fd, SocketDirection direction, const StopFlag& stop,
                               int timeoutMilliseconds, std::string& error) {
  const bool limited = timeoutMilliseconds >= 0;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
  // Without a stop descriptor the flag is looked at in rounds.
  const bool rounds = stop.wakeFd() < 0;
  for (;;) {
    // The stop flag wins over whatever poll saw, so a shutdown done by the
    // stopping thread reads as a stop and not as a broken connection.
    if (stop.IsSet()) return WaitResult::Stopped;
    int wait = -1;
    if (limited) {
      wait = MillisecondsUntil(deadline);
      if (wait == 0) return WaitResult::TimedOut;
    }
    if (rounds && (wait < 0 || wait > kSocketWaitRoundMilliseconds)) {
      wait = kSocketWaitRoundMilliseconds;
    }
    const PollResult result = PollSocket(fd, direction, stop.wakeFd(), wait);
    if (stop.IsSet()) return WaitResult::Stopped;
    if (result == PollResult::Ready) return WaitResult::Ready;
    if (result == PollResult::Failed) {
      // The text stays as log readers know it, although the wait is poll.
      error = "select failed";
      return WaitResult::Failed;
    }
  }
}

bool WaitForSocket(int fd, SocketDirection direction, const StopFlag& stop, std::string& error) {
  return WaitForSocketWithin(fd, direction, stop, -1, error) == WaitResult::Ready;
}

bool SendAll(int fd, const void* data, int32_t length, const StopFlag& stop, std::string& error) {
  if (length <= 0) return true;
  const char* bytes = static_cast<const char*>(data);
  int32_t sent = 0;
  while (sent < length) {
    if (!WaitForSocket(fd, SocketDirection::Writable, stop, error)) return false;
    // MSG_NOSIGNAL: a peer that went away must give EPIPE, not kill the host.
    ssize_t result =
        send(fd, bytes + sent, static_cast<size_t>(length - sent), MSG_NOSIGNAL);
    int sendErrno = errno;
    if (stop.IsSet()) return false;
    if (result < 0) {
      if (sendErrno == EINTR || sendErrno == EAGAIN || sendErrno == EWOULDBLOCK) continue;
      error = "Error while trying to send data. errno: " + IntToString(sendErrno);
      return false;
    }
    sent += static_cast<int32_t>(result);
  }
  return true;
}

bool ReceiveAll(int fd, void* buffer, int32_t length, const StopFlag& stop, std::string& error) {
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

ssize_t SendWithoutWaiting(int fd, const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  size_t sent = 0;
  while (sent < size) {
    const ssize_t result = send(fd, bytes + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (result > 0) {
      sent += static_cast<size_t>(result);
    } else if (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else if (result == 0 || errno != EINTR) {
      return -1;
    }
  }
  return static_cast<ssize_t>(sent);
}

ssize_t ReceiveSome(int fd, void* buffer, size_t size, const StopFlag& stop, std::string& error) {
  for (;;) {
    if (!WaitForSocket(fd, SocketDirection::Readable, stop, error)) return -1;
    const ssize_t result = recv(fd, buffer, size, 0);
    if (result >= 0) return result;
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    error = "Error while receiving data";
    return -1;
  }
}

}  // namespace muxbridge
