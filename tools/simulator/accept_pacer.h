// Accepting for a poll loop that must not spin: when an accept fails in a
// way that leaves the listening socket readable (the process is out of
// descriptors or memory), the next try waits kAcceptPauseMilliseconds
// instead of following at once. The daemon's accept loop and the control
// loop both accept through one. Used by the one thread that polls the
// socket; the socket is the owner's.
#ifndef MUXBRIDGE_TOOLS_SIMULATOR_ACCEPT_PACER_H_
#define MUXBRIDGE_TOOLS_SIMULATOR_ACCEPT_PACER_H_

#include <chrono>
#include <optional>

#include "platform/unique_fd.h"

namespace muxbridge::sim {

inline constexpr int kAcceptPauseMilliseconds = 10;

class AcceptPacer {
 public:
  explicit AcceptPacer(int listenFd) : listenFd_(listenFd) {}

  // What to poll the listening socket for: POLLIN, or nothing while paused.
  short events() const;
  // The poll time-out that ends a pause, or -1 when not paused.
  int timeoutMilliseconds() const;
  bool paused() const { return timeoutMilliseconds() >= 0; }

  // One accept, once poll said the socket is readable: a blocking,
  // close-on-exec client, or none (errno says why; a pause begins when
  // trying again at once would fail again).
  UniqueFd Accept();

 private:
  const int listenFd_;
  std::optional<std::chrono::steady_clock::time_point> pausedUntil_;
};

}  // namespace muxbridge::sim

#endif  // MUXBRIDGE_TOOLS_SIMULATOR_ACCEPT_PACER_H_
