// A list of what happened (packets received, service runs finished,
// connections accepted) that tests read and wait on. It keeps the last
// `limit` items only, so a simulator left running does not grow without
// bound. Thread-safe: the simulator's threads append, any thread reads or
// waits.
#ifndef MUXBRIDGE_TOOLS_SIMULATOR_RECORDING_H_
#define MUXBRIDGE_TOOLS_SIMULATOR_RECORDING_H_

#include <chrono>
#include <cstddef>
#include <deque>
#include <utility>
#include <vector>

#include "platform/change_signal.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace muxbridge::sim {

inline constexpr std::chrono::milliseconds kDefaultWait{10000};
// Far more than any test looks at.
inline constexpr size_t kDefaultRecordingLimit = 4096;

template <typename Item>
class Recording {
 public:
  explicit Recording(size_t limit = kDefaultRecordingLimit) : limit_(limit) {}

  void Append(Item item) EXCLUDES(lock_) {
    {
      MutexLock lock(lock_);
      items_.push_back(std::move(item));
      if (items_.size() > limit_) {
        items_.pop_front();
        ++dropped_;
      }
    }
    changed_.Notify();
  }

  // The items kept, oldest first.
  std::vector<Item> Items() const EXCLUDES(lock_) {
    MutexLock lock(lock_);
    return std::vector<Item>(items_.begin(), items_.end());
  }

  // Waits until `predicate(items, dropped)` holds (called under the lock)
  // or `deadline` passes; returns its last value. `items` are those kept
  // and `dropped` the number of older ones let go.
  template <typename Predicate>
  bool WaitFor(Predicate predicate, std::chrono::milliseconds deadline = kDefaultWait)
      EXCLUDES(lock_) {
    return changed_.WaitUntil(
        [&] {
          MutexLock lock(lock_);
          return predicate(static_cast<const std::deque<Item>&>(items_), dropped_);
        },
        deadline);
  }

 private:
  const size_t limit_;
  mutable Mutex lock_;
  std::deque<Item> items_ GUARDED_BY(lock_);
  size_t dropped_ GUARDED_BY(lock_) = 0;
  ChangeSignal changed_;
};

}  // namespace muxbridge::sim

#endif  // MUXBRIDGE_TOOLS_SIMULATOR_RECORDING_H_
