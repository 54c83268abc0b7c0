#ifndef MUXBRIDGE_PLATFORM_WAKE_EVENT_H_
#define MUXBRIDGE_PLATFORM_WAKE_EVENT_H_

#include "platform/unique_fd.h"

namespace muxbridge {

// A descriptor that turns readable when Signal is called and stays so until
// Clear: added to a poll, it ends that wait at once. Signal may be called
// from any thread; fd() is waited on by any number of threads; Clear by one
// owner. Creating it takes a descriptor, which a process out of descriptors
// cannot give: fd() is -1 then, which the socket waits take as no wake-up
// descriptor (they look at their flag in rounds instead).
class WakeEvent {
 public:
  WakeEvent();
  ~WakeEvent() = default;
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;

  // False when no descriptor could be had; Signal and Clear do nothing then.
  bool valid() const { return fd_.valid(); }
  void Signal();
  // Makes the descriptor unreadable again (until the next Signal).
  void Clear();
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

}  // namespace muxbridge

#endif  // MUXBRIDGE_PLATFORM_WAKE_EVENT_H_
