/*
 * Builds every blocking socket operation of the library on one poll loop, PollUntil, which watches
 * a socket together with the stop flag's wake descriptor and reports each wait to the hooks
 * through WaitScope. WaitForSocketUntil turns its results into a WaitResult in which the stop flag
 * takes precedence. WaitForSocket and WaitForSocketWithin wrap it, by deadline or by time-out, and
 * SendAll, ReceiveAll and ReceiveSome call WaitForSocket before every send or receive, so a stop
 * ends them between chunks. SendWithoutWaiting never waits at all.
 */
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

// The poll time-out for `deadline`, rounded up so that a wait never ends
// just before it: -1 for none; 0 once it has passed.
int PollTimeout(Clock::time_point deadline, bool rounds) {
  // rounds is true when there is no wake descriptor: poll then wakes every
  // kSocketWaitRoundMilliseconds so that the flag is looked at again.
  if (deadline == kNoDeadline) return rounds ? kSocketWaitRoundMilliseconds : -1;
  // ceil turns 0.4 ms left into 1 ms rather than 0, so poll does not return before the deadline.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  const auto most = rounds ? kSocketWaitRoundMilliseconds : 1 << 30;
  // Example: 5000 ms left with rounds gives 33, a passed deadline gives 0, and without rounds the
  // cap of 1 << 30 keeps the value within an int.
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, most));
}

}  // namespace

PollResult PollUntil(int fd, SocketDirection direction, int wakeFd, Clock::time_point deadline,
                     WaitKind kind) {
  const short wanted = direction == SocketDirection::Readable ? POLLIN : POLLOUT;
  for (;;) {
    const int timeout = PollTimeout(deadline, wakeFd < 0);
    // Returns without polling once the deadline has passed.
    if (timeout == 0 && deadline != kNoDeadline && Clock::now() >= deadline) {
      return PollResult::TimedOut;
    }
    // poll ignores an entry whose descriptor is -1, so one call serves socket waits, stop waits
    // and plain sleeps.
    pollfd entries[2] = {{fd, wanted, 0}, {wakeFd, POLLIN, 0}};
    int result = 0;
    {
      // The scope ends as soon as poll returns, so the hooks see only the blocking part.
      WaitScope waiting(kind);
      result = poll(entries, 2, timeout);
    }
    if (result < 0 && errno == EINTR) continue;
    if (result < 0) return PollResult::Failed;
    // Error, hang-up and invalid-descriptor conditions count as ready, so the next send or receive
    // reports the cause rather than waiting for ever; the socket is checked before the wake
    // descriptor.
    if ((entries[0].revents & (wanted | POLLERR | POLLHUP | POLLNVAL)) != 0) {
      return PollResult::Ready;
    }
    if (entries[1].revents != 0) return PollResult::Woken;
    // A result of 0 comes only from the time-out; a positive result with no matching bits polls
    // again.
    if (result == 0) return PollResult::TimedOut;  // the deadline, or a round
  }
}

bool WaitForStop(const StopFlag& stop, Clock::time_point deadline) {
  while (!stop.IsSet()) {
    if (deadline != kNoDeadline && Clock::now() >= deadline) return false;
    // The result is not needed: the loop checks the flag and the deadline again after each poll,
    // whether it was woken, timed out or failed.
    PollUntil(-1, SocketDirection::Readable, stop.wakeFd(), deadline);
  }
  return true;
}

namespace {

WaitResult WaitForSocketUntil(int fd, SocketDirection direction, const StopFlag& stop,
                              Clock::time_point deadline, std::string& error) {
  for (;;) {
    // The stop flag wins over whatever poll saw, so a shutdown done by the
    // stopping thread reads as a stop and not as a broken connection.
    if (stop.IsSet()) return WaitResult::Stopped;
    const PollResult result = PollUntil(fd, direction, stop.wakeFd(), deadline);
    if (stop.IsSet()) return WaitResult::Stopped;
    if (result == PollResult::Ready) return WaitResult::Ready;
    if (result == PollResult::Failed) {
      // The text stays as log readers know it, although the wait is poll.
      error = "select failed";
      return WaitResult::Failed;
    }
    // A TimedOut before the deadline is only a round, and Woken without the flag set is also
    // possible; both poll again.
    if (result == PollResult::TimedOut && deadline != kNoDeadline && Clock::now() >= deadline) {
      return WaitResult::TimedOut;
    }
  }
}

}  // namespace

WaitResult WaitForSocketWithin(int fd, SocketDirection direction, const StopFlag& stop,
                               int timeoutMilliseconds, std::string& error) {
  // A negative time-out maps to kNoDeadline; 250 gives now plus 250 ms.
  const Clock::time_point deadline =
      timeoutMilliseconds < 0 ? kNoDeadline
                              : Clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
  return WaitForSocketUntil(fd, direction, stop, deadline, error);
}

bool WaitForSocket(int fd, SocketDirection direction, const StopFlag& stop, std::string& error,
                   Clock::time_point deadline) {
  const WaitResult result = WaitForSocketUntil(fd, direction, stop, deadline, error);
  // Only a time-out gets its text here; Stopped leaves error as it was.
  if (result == WaitResult::TimedOut) error = kTimedOutText;
  return result == WaitResult::Ready;
}

bool SendAll(int fd, const void* data, int32_t length, const StopFlag& stop, std::string& error,
             Clock::time_point deadline) {
  if (length <= 0) return true;
  const char* bytes = static_cast<const char*>(data);
  int32_t sent = 0;
  while (sent < length) {
    // A stopped or failed wait ends the send, and the bytes already sent stay sent.
    if (!WaitForSocket(fd, SocketDirection::Writable, stop, error, deadline)) return false;
    // MSG_NOSIGNAL: a peer that went away must give EPIPE, not kill the host.
    ssize_t result = send(fd, bytes + sent, static_cast<size_t>(length - sent), MSG_NOSIGNAL);
    // Kept before the stop check, so the errno reported is the send's own.
    int sendErrno = errno;
    // A stop set during the send ends the loop even if bytes went out.
    if (stop.IsSet()) return false;
    if (result < 0) {
      // An interrupted send or a full buffer after a writable poll goes back to the wait and tries
      // again.
      if (sendErrno == EINTR || sendErrno == EAGAIN || sendErrno == EWOULDBLOCK) continue;
      error = "Error while trying to send data. errno: " + IntToString(sendErrno);
      return false;
    }
    sent += static_cast<int32_t>(result);
  }
  return true;
}

bool ReceiveAll(int fd, void* buffer, int32_t length, const StopFlag& stop, std::string& error,
                Clock::time_point deadline) {
  if (length <= 0) return true;
  char* bytes = static_cast<char*>(buffer);
  int32_t received = 0;
  while (received < length) {
    if (!WaitForSocket(fd, SocketDirection::Readable, stop, error, deadline)) return false;
    ssize_t result = recv(fd, bytes + received, static_cast<size_t>(length - received), 0);
    if (result < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // EAGAIN after a readable poll yields the processor once, then waits again.
        YieldThread();
        continue;
      }
      error = "Error while receiving data";
      return false;
    }
    // A zero-byte recv before `length` is reached is the peer's orderly close.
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
    // MSG_DONTWAIT makes only this call non-blocking and leaves the descriptor's mode alone.
    const ssize_t result = send(fd, bytes + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (result > 0) {
      sent += static_cast<size_t>(result);
    } else if (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // When the buffer is full, the partial count is returned, for example 3000 of 8192 bytes.
      break;
    } else if (result == 0 || errno != EINTR) {
      return -1;
    }
  }
  return static_cast<ssize_t>(sent);
}

ssize_t ReceiveSome(int fd, void* buffer, size_t size, const StopFlag& stop, std::string& error) {
  for (;;) {
    // No deadline: the wait lasts until data, end of stream, stop or an error.
    if (!WaitForSocket(fd, SocketDirection::Readable, stop, error)) return -1;
    const ssize_t result = recv(fd, buffer, size, 0);
    // 0 passes through as end of stream.
    if (result >= 0) return result;
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    error = "Error while receiving data";
    return -1;
  }
}

}  // namespace muxbridge
