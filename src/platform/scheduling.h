#ifndef MUXBRIDGE_PLATFORM_SCHEDULING_H_
#define MUXBRIDGE_PLATFORM_SCHEDULING_H_

#include <cstdint>

namespace muxbridge {

// Sleeps once for `milliseconds`; a sleep cut short by a signal is not resumed.
void SleepMilliseconds(uint32_t milliseconds);

// Gives up the processor once.
void YieldThread();

}  // namespace muxbridge

#endif  // MUXBRIDGE_PLATFORM_SCHEDULING_H_
