/*
 * Counts changes under a lock and wakes both condition waiters and descriptor pollers at each one.
 */
#include "platform/change_signal.h"

namespace muxbridge {

uint64_t ChangeSignal::generation() {
  MutexLock lock(lock_);
  return generation_;
}

void ChangeSignal::Notify() {
  {
    MutexLock lock(lock_);
    ++generation_;
  }
  changed_.SignalAll();
  pollable_.Signal();
}

uint64_t ChangeSignal::WaitForChange(uint64_t seen,
                                     std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(lock_);
  // Spurious wake-ups loop again; a passed deadline ends the loop.
  while (generation_ == seen && changed_.WaitUntil(deadline)) {
  }
  return generation_;
}

}  // namespace muxbridge
