#ifndef MUXBRIDGE_PLATFORM_STOP_FLAG_H_
#define MUXBRIDGE_PLATFORM_STOP_FLAG_H_

#include <atomic>

#include "platform/wake_event.h"

namespace muxbridge {

// A one-way stop request, shared by the thread that stops and the threads
// that wait: an atomic flag, and a descriptor that turns readable for good
// once the flag is set, so that a wait blocked in poll ends at once instead
// of looking at the flag now and then. Set, IsSet and wakeFd may be called
// from any thread, Set any number of times.
class StopFlag {
 public:
  StopFlag() = default;
  StopFlag(const StopFlag&) = delete;
  StopFlag& operator=(const StopFlag&) = delete;

  // The flag first, then the descriptor: a waiter woken by it sees the flag.
  void Set() {
    requested_.store(true);
    wake_.Signal();
  }
  bool IsSet() const { return requested_.load(); }
  // Clears the request, for an owner that starts anew once every thread
  // that waited on it has been joined.
  void Reset() {
    wake_.Clear();
    requested_.store(false);
  }
  // -1 when the process had no descriptor to spare: waits then look at the
  // flag in rounds of kSocketWaitRoundMilliseconds.
  int wakeFd() const { return wake_.fd(); }

 private:
  std::atomic<bool> requested_{false};
  WakeEvent wake_;
};

}  // namespace muxbridge

#endif  // MUXBRIDGE_PLATFORM_STOP_FLAG_H_
