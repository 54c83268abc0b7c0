/*
 * Wraps a pthread mutex; failures abort.
 */
#include "platform/mutex.h"

#include "platform/fatal_error.h"

namespace muxbridge {

Mutex::Mutex(Teardown teardown) : teardown_(teardown) {
  FatalIfFailed(pthread_mutex_init(&mutex_, nullptr));
}

Mutex::~Mutex() {
  // Keep leaves the system mutex undestroyed so late callers during process exit can still lock
  // it.
  if (teardown_ == Teardown::Destroy) FatalIfFailed(pthread_mutex_destroy(&mutex_));
}

void Mutex::Lock() { FatalIfFailed(pthread_mutex_lock(&mutex_)); }

void Mutex::Unlock() { FatalIfFailed(pthread_mutex_unlock(&mutex_)); }

}  // namespace muxbridge
