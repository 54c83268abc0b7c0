#include "simulator/accept_pacer.h"

#include <poll.h>

#include <cerrno>

#include "platform/socket.h"

namespace muxbridge::sim {

short AcceptPacer::events() const { return paused() ? 0 : POLLIN; }

int AcceptPacer::timeoutMilliseconds() const {
  if (!pausedUntil_) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*pausedUntil_ -
                                                                 std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : -1;
}

UniqueFd AcceptPacer::Accept() {
  pausedUntil_.reset();
  UniqueFd fd = SocketAccept(listenFd_);
  const int failure = errno;
  // A client that gave up while queued, or one another thread took: the
  // socket is not readable any more, so no spin follows.
  if (!fd.valid() && failure != EAGAIN && failure != EWOULDBLOCK && failure != ECONNABORTED) {
    pausedUntil_ =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kAcceptPauseMilliseconds);
  }
  errno = failure;
  return fd;
}

}  // namespace muxbridge::sim
