/*
 * Sleeps in poll on the stop flag's wake descriptor for up to `milliseconds` (negative: no limit),
 * looking at the flag again after each wake-up, interruption or round. Returns true once the flag
 * is set, and false when the time has run out.
 */
#include "platform/stop_flag.h"

#include <poll.h>

#include <algorithm>
#include <chrono>

#include "platform/platform_hooks.h"
#include "platform/socket.h"

namespace muxbridge {

bool WaitForStop(const StopFlag& stop, int milliseconds) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    if (stop.IsSet()) return true;
    int wait = -1;
    if (milliseconds >= 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      // ceil keeps a fraction of a millisecond as 1, so false comes only once the time has fully
      // passed.
      if (left.count() <= 0) return false;
      wait = static_cast<int>(left.count());
    }
    // A flag without a descriptor is looked at in rounds.
    if (stop.wakeFd() < 0) wait = wait < 0 ? kSocketWaitRoundMilliseconds : std::min(wait, kSocketWaitRoundMilliseconds);
    pollfd entry{stop.wakeFd(), POLLIN, 0};
    WaitScope waiting(WaitKind::Socket);
    poll(&entry, 1, wait);
  }
}

}  // namespace muxbridge
