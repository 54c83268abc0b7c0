#include "platform/scheduling.h"

#include <sched.h>
#include <time.h>

namespace muxbridge {

void SleepMilliseconds(uint32_t milliseconds) {
  timespec duration{};
  duration.tv_sec = milliseconds / 1000;
  duration.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  nanosleep(&duration, nullptr);
}

void YieldThread() { sched_yield(); }

}  // namespace muxbridge
