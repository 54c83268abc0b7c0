#ifndef MUXBRIDGE_PLATFORM_MUTEX_H_
#define MUXBRIDGE_PLATFORM_MUTEX_H_

#include <pthread.h>

#include "platform/thread_annotations.h"

namespace muxbridge {

// A plain process-private mutex (default attributes: not recursive). Any
// failure of the underlying primitive is fatal. Callable from any thread.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex();
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE();
  void Unlock() RELEASE();

 private:
  pthread_mutex_t mutex_;
};

// A mutex that is constant-initialised and never torn down, for state that
// must stay usable while static destructors run (the library's unload
// teardown is one of them). Otherwise the same contract as Mutex.
class CAPABILITY("mutex") StaticMutex {
 public:
  constexpr StaticMutex() = default;
  StaticMutex(const StaticMutex&) = delete;
  StaticMutex& operator=(const StaticMutex&) = delete;

  void Lock() ACQUIRE();
  void Unlock() RELEASE();

 private:
  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
};

// Holds a Mutex (or StaticMutex) for the lifetime of the scope.
template <typename LockType>
class SCOPED_CAPABILITY BasicMutexLock {
 public:
  explicit BasicMutexLock(LockType& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
  ~BasicMutexLock() RELEASE() { mutex_.Unlock(); }
  BasicMutexLock(const BasicMutexLock&) = delete;
  BasicMutexLock& operator=(const BasicMutexLock&) = delete;

 private:
  LockType& mutex_;
};

using MutexLock = BasicMutexLock<Mutex>;
using StaticMutexLock = BasicMutexLock<StaticMutex>;

}  // namespace muxbridge

#endif  // MUXBRIDGE_PLATFORM_MUTEX_H_
