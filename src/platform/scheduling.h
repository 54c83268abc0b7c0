#ifndef MUXBRIDGE_PLATFORM_SCHEDULING_H_
#define MUXBRIDGE_PLATFORM_SCHEDULING_H_

namespace muxbridge {

// Gives up the processor once.
void YieldThread();

}  // namespace muxbridge

#endif  // MUXBRIDGE_PLATFORM_SCHEDULING_H_
