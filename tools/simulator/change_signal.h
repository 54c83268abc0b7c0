// Wakes threads that wait for some state to change. Waiters read the
// generation, test their condition, then sleep until a newer generation or
// their deadline. Thread-safe: Notify and WaitUntil may be called from any
// thread; the owner must outlive every waiter.
#ifndef MUXBRIDGE_TOOLS_SIMULATOR_CHANGE_SIGNAL_H_
#define MUXBRIDGE_TOOLS_SIMULATOR_CHANGE_SIGNAL_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace muxbridge::sim {

class ChangeSignal {
 public:
  void Notify() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++generation_;
    }
    changed_.notify_all();
  }

  // Waits until `condition()` holds or `deadline` passes; returns its last
  // value. `condition` takes its own locks; it is called without ours.
  template <typename Condition>
  bool WaitUntil(Condition condition, std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      uint64_t seen;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        seen = generation_;
      }
      if (condition()) return true;
      std::unique_lock<std::mutex> lock(mutex_);
      if (!changed_.wait_until(lock, until, [&] { return generation_ != seen; })) {
        lock.unlock();
        return condition();
      }
    }
  }

 private:
  // A std::mutex rather than the project's annotated Mutex, because
  // std::condition_variable waits only with a std::mutex.
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t generation_ = 0;
};

}  // namespace muxbridge::sim

#endif  // MUXBRIDGE_TOOLS_SIMULATOR_CHANGE_SIGNAL_H_
