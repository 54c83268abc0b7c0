#include "platform/scheduling.h"

#include <sched.h>

namespace muxbridge {

timespec MillisecondsToTimespec(uint32_t milliseconds) {
  timespec duration{};
  duration.tv_sec = milliseconds / 1000;
  duration.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  return duration;
}

void SleepMilliseconds(uint32_t milliseconds) {
  timespec duration = MillisecondsToTimespec(milliseconds);
  nanosleep(&duration, nullptr);
}

void YieldThread() { sched_yield(); }

}  // namespace muxbridge
