#ifndef MUXBRIDGE_PLATFORM_COND_VAR_H_
#define MUXBRIDGE_PLATFORM_COND_VAR_H_

#include <pthread.h>

#include <chrono>

#include "platform/mutex.h"

namespace muxbridge {

// A condition variable used with one Mutex, on the monotonic clock (a step
// of the wall clock stretches no wait). Any failure of the underlying
// primitive is fatal. Signal and SignalAll may be called from any thread.
class CondVar {
 public:
  explicit CondVar(Mutex& mutex);
  ~CondVar();
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Releases the mutex, sleeps until signalled (or spuriously), and takes
  // the mutex again; the caller holds the mutex given at construction
  // (the analysis cannot tie it to the caller's name for it, so it is not
  // annotated). Callers test their condition in a loop.
  void Wait();
  // The same, giving up at `deadline`; false when it passed.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline);
  void Signal();
  void SignalAll();

 private:
  Mutex& mutex_;
  pthread_cond_t condition_;
};

}  // namespace muxbridge

#endif  // MUXBRIDGE_PLATFORM_COND_VAR_H_
