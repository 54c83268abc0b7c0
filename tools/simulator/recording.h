// An append-only list of what happened (packets received, service runs
// finished, connections accepted) that tests read and wait on. Thread-safe:
// the simulator's threads append, any thread reads or waits.
#ifndef MUXBRIDGE_TOOLS_SIMULATOR_RECORDING_H_
#define MUXBRIDGE_TOOLS_SIMULATOR_RECORDING_H_

#include <chrono>
#include <utility>
#include <vector>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "simulator/change_signal.h"

namespace muxbridge::sim {

inline constexpr std::chrono::milliseconds kDefaultWait{10000};

template <typename Item>
class Recording {
 public:
  void Append(Item item) EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      items_.push_back(std::move(item));
    }
    changed_.Notify();
  }

  std::vector<Item> Items() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return items_;
  }

  // Waits until `predicate(items)` holds (called under the lock) or
  // `deadline` passes; returns its last value.
  template <typename Predicate>
  bool WaitFor(Predicate predicate, std::chrono::milliseconds deadline = kDefaultWait)
      EXCLUDES(mu_) {
    return changed_.WaitUntil(
        [&] {
          MutexLock lock(mu_);
          return predicate(items_);
        },
        deadline);
  }

 private:
  mutable Mutex mu_;
  std::vector<Item> items_ GUARDED_BY(mu_);
  ChangeSignal changed_;
};

}  // namespace muxbridge::sim

#endif  // MUXBRIDGE_TOOLS_SIMULATOR_RECORDING_H_
