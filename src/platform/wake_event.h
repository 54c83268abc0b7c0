#ifndef MUXBRIDGE_PLATFORM_WAKE_EVENT_H_
#define MUXBRIDGE_PLATFORM_WAKE_EVENT_H_

namespace muxbridge {

// A descriptor that turns readable, for good, once Signal is called: added
// to a socket wait, it ends that wait at once. One-way, like the stop flags
// it accompanies. Signal may be called from any thread; fd() is waited on
// by any number of threads. Creating it takes a descriptor, which a process
// out of descriptors cannot give: fd() is -1 then, which the socket waits
// take as no wake-up descriptor (they see a stop within their round).
class WakeEvent {
 public:
  WakeEvent();
  ~WakeEvent();
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;

  // False when no descriptor could be had; Signal does nothing then.
  bool valid() const { return fd_ >= 0; }
  void Signal();
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace muxbridge

#endif  // MUXBRIDGE_PLATFORM_WAKE_EVENT_H_
