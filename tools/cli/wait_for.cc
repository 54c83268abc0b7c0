#include "cli/wait_for.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "platform/socket.h"

namespace muxbridge::cli {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds for poll until `deadline` (-1: none), rounded up so that a
// wait never ends just before it.
int PollTimeout(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 1 << 30));
}

}  // namespace

Woken WaitFor(const StopFlag& stop, std::optional<int> changeFd, int outputFd,
              std::optional<Clock::time_point> deadline) {
  // An output descriptor is watched for no event: poll reports its error
  // or hang-up all the same.
  pollfd entries[3] = {
      {stop.wakeFd(), POLLIN, 0}, {changeFd.value_or(-1), POLLIN, 0}, {outputFd, 0, 0}};
  const bool rounds = stop.wakeFd() < 0 || changeFd == -1;
  for (;;) {
    int timeout = PollTimeout(deadline);
    if (rounds && (timeout < 0 || timeout > kSocketWaitRoundMilliseconds)) {
      timeout = kSocketWaitRoundMilliseconds;
    }
    const int ready = poll(entries, 3, timeout);
    if (stop.IsSet() || (ready < 0 && errno != EINTR)) return Woken::Stop;
    if (ready > 0 && entries[2].revents != 0) return Woken::OutputGone;
    if (ready > 0 && entries[1].revents != 0) return Woken::Change;
    if (deadline && Clock::now() >= *deadline) return Woken::Deadline;
    if (changeFd == -1) return Woken::Change;
  }
}

}  // namespace muxbridge::cli
