#ifndef MUXBRIDGE_TESTING_WAIT_H_
#define MUXBRIDGE_TESTING_WAIT_H_

#include <chrono>
#include <thread>

namespace muxbridge::testing {

inline constexpr std::chrono::milliseconds kDefaultDeadline{10000};

// Polls `condition` until it holds or `deadline` passes; returns its last
// value. Tests synchronise with this, never with a fixed sleep.
template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds deadline = kDefaultDeadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace muxbridge::testing

#endif  // MUXBRIDGE_TESTING_WAIT_H_
