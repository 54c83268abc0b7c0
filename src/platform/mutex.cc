#include "platform/mutex.h"

#include "platform/fatal_error.h"

namespace muxbridge {

Mutex::Mutex() {
  if (pthread_mutex_init(&mutex_, nullptr) != 0) FatalError();
}

Mutex::~Mutex() {
  if (pthread_mutex_destroy(&mutex_) != 0) FatalError();
}

void Mutex::Lock() {
  if (pthread_mutex_lock(&mutex_) != 0) FatalError();
}

void Mutex::Unlock() {
  if (pthread_mutex_unlock(&mutex_) != 0) FatalError();
}

void StaticMutex::Lock() {
  if (pthread_mutex_lock(&mutex_) != 0) FatalError();
}

void StaticMutex::Unlock() {
  if (pthread_mutex_unlock(&mutex_) != 0) FatalError();
}

}  // namespace muxbridge
