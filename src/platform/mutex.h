#ifndef MUXBRIDGE_PLATFORM_MUTEX_H_
#define MUXBRIDGE_PLATFORM_MUTEX_H_

#include <pthread.h>

#include "platform/thread_annotations.h"

namespace muxbridge {

// A plain process-private mutex (default attributes: not recursive). Any
// failure of the underlying primitive is fatal. Callable from any thread.
class CAPABILITY("mutex") Mutex {
 public:
  // What destruction does to the system mutex. Keep is for process-wide
  // locks: a host thread may still call in while the process exits and its
  // static objects go, and must find the lock usable (a system mutex holds
  // nothing to release), not destroyed or fatally "busy".
  enum class Teardown { Destroy, Keep };

  explicit Mutex(Teardown teardown = Teardown::Destroy);
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE();
  void Unlock() RELEASE();

 private:
  friend class CondVar;  // waits on mutex_

  pthread_mutex_t mutex_;
  const Teardown teardown_;
};

// Holds a Mutex for the lifetime of the scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
  ~MutexLock() RELEASE() { mutex_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

}  // namespace muxbridge

#endif  // MUXBRIDGE_PLATFORM_MUTEX_H_
