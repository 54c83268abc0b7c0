/*
 * Wraps an unnamed POSIX semaphore, turning every failed call into FatalError.
 */
#include "testing/semaphore.h"

#include <cerrno>

#include "platform/fatal_error.h"
#include "platform/platform_hooks.h"

namespace muxbridge::testing {

Semaphore::Semaphore(unsigned int initialCount) {
  if (sem_init(&semaphore_, 0, initialCount) != 0) FatalError();
}

Semaphore::~Semaphore() {
  if (sem_destroy(&semaphore_) != 0) FatalError();
}

void Semaphore::Wait() {
  for (;;) {
    // Scoped inside the loop, so a wait cut short by EINTR ends its scope and the retry opens a
    // new one.
    WaitScope waiting(WaitKind::Semaphore);
    if (sem_wait(&semaphore_) == 0) return;
    if (errno != EINTR) FatalError();
  }
}

void Semaphore::Post() {
  if (sem_post(&semaphore_) != 0) FatalError();
}

}  // namespace muxbridge::testing
