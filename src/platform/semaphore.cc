/*
 * Wraps an unnamed POSIX semaphore shared only between this process's threads (second argument 0);
 * any failure other than an interrupted wait ends the process through FatalError.
 */
#include "platform/semaphore.h"

#include <cerrno>

#include "platform/fatal_error.h"

namespace muxbridge {

Semaphore::Semaphore(unsigned int initialCount) {
  if (sem_init(&semaphore_, 0, initialCount) != 0) FatalError();
}

Semaphore::~Semaphore() {
  if (sem_destroy(&semaphore_) != 0) FatalError();
}

void Semaphore::Wait() {
  while (sem_wait(&semaphore_) != 0) {
    if (errno != EINTR) FatalError();
  }
}

void Semaphore::Post() {
  if (sem_post(&semaphore_) != 0) FatalError();
}

}  // namespace muxbridge
