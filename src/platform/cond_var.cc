/*
 * Wraps a pthread condition variable bound to the monotonic clock, so steady_clock deadlines
 * convert straight into timedwait arguments; every other pthread failure aborts.
 */
#include "platform/cond_var.h"

#include <time.h>

#include <cerrno>

#include "platform/fatal_error.h"
#include "platform/platform_hooks.h"

namespace muxbridge {

CondVar::CondVar(Mutex& mutex) : mutex_(mutex) {
  pthread_condattr_t attributes;
  FatalIfFailed(pthread_condattr_init(&attributes));
  // Without this the timed wait would read its deadline on the realtime clock, not the one
  // steady_clock uses.
  FatalIfFailed(pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC));
  FatalIfFailed(pthread_cond_init(&condition_, &attributes));
  FatalIfFailed(pthread_condattr_destroy(&attributes));
}

CondVar::~CondVar() { FatalIfFailed(pthread_cond_destroy(&condition_)); }

void CondVar::Wait() {
  WaitScope waiting(WaitKind::Condition);
  FatalIfFailed(pthread_cond_wait(&condition_, &mutex_.mutex_));
}

bool CondVar::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  // steady_clock is CLOCK_MONOTONIC on Linux.
  const auto sinceEpoch = deadline.time_since_epoch();
  // Splits the deadline into whole seconds and the remaining nanoseconds: 12.345 s gives tv_sec 12
  // and tv_nsec 345000000.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch);
  timespec until{};
  until.tv_sec = static_cast<time_t>(seconds.count());
  until.tv_nsec = static_cast<long>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch - seconds).count());
  WaitScope waiting(WaitKind::Condition);
  const int result = pthread_cond_timedwait(&condition_, &mutex_.mutex_, &until);
  // A time-out is an ordinary outcome, not fatal; any other error is.
  if (result == ETIMEDOUT) return false;
  FatalIfFailed(result);
  return true;
}

void CondVar::Signal() { FatalIfFailed(pthread_cond_signal(&condition_)); }

void CondVar::SignalAll() { FatalIfFailed(pthread_cond_broadcast(&condition_)); }

}  // namespace muxbridge
