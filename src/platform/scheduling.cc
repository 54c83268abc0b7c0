/*
 * Wraps sched_yield and ignores its result.
 */
#include "platform/scheduling.h"

#include <sched.h>

namespace muxbridge {

void YieldThread() { sched_yield(); }

}  // namespace muxbridge
