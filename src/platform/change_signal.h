#ifndef MUXBRIDGE_PLATFORM_CHANGE_SIGNAL_H_
#define MUXBRIDGE_PLATFORM_CHANGE_SIGNAL_H_

#include <chrono>
#include <cstdint>

#include "platform/cond_var.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "platform/wake_event.h"

namespace muxbridge {

// Tells threads that wait for some state to change that it did. Every
// change gets a new generation number: a waiter notes the generation, tests
// its condition, then sleeps until a newer generation (so no change between
// the test and the sleep is missed). A waiter that polls other descriptors
// too watches fd(), which turns readable at every change until it calls
// ClearFd. Thread-safe; the owner must outlive every waiter.
class ChangeSignal {
 public:
  ChangeSignal() = default;
  ChangeSignal(const ChangeSignal&) = delete;
  ChangeSignal& operator=(const ChangeSignal&) = delete;

  uint64_t generation() EXCLUDES(lock_);
  void Notify() EXCLUDES(lock_);

  // Waits until the generation is not `seen` any more, or `deadline` has
  // passed; returns the generation then.
  uint64_t WaitForChange(uint64_t seen, std::chrono::steady_clock::time_point deadline)
      EXCLUDES(lock_);

  // Waits until `condition()` holds or `timeout` passes; returns its last
  // value. `condition` takes its own locks; it is called without ours.
  template <typename Condition>
  bool WaitUntil(Condition condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const uint64_t seen = generation();
      if (condition()) return true;
      if (WaitForChange(seen, deadline) == seen) return condition();
    }
  }

  // -1 when the process had no descriptor to spare (then only the waits
  // above tell of changes).
  int fd() const { return pollable_.fd(); }
  void ClearFd() { pollable_.Clear(); }

 private:
  Mutex lock_;
  CondVar changed_{lock_};
  uint64_t generation_ GUARDED_BY(lock_) = 0;
  WakeEvent pollable_;
};

}  // namespace muxbridge

#endif  // MUXBRIDGE_PLATFORM_CHANGE_SIGNAL_H_
