#ifndef MUXBRIDGE_PLATFORM_SCHEDULING_H_
#define MUXBRIDGE_PLATFORM_SCHEDULING_H_

#include <time.h>

#include <cstdint>

namespace muxbridge {

// `milliseconds` as whole seconds plus the rest in nanoseconds, the form the
// system's sleep takes (its nanoseconds must stay below one second).
timespec MillisecondsToTimespec(uint32_t milliseconds);

// Sleeps once for `milliseconds`; a sleep cut short by a signal is not resumed.
void SleepMilliseconds(uint32_t milliseconds);

// Gives up the processor once.
void YieldThread();

}  // namespace muxbridge

#endif  // MUXBRIDGE_PLATFORM_SCHEDULING_H_
