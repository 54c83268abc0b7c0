#include "platform/semaphore.h"

#include <time.h>

#include <cerrno>

#include "platform/fatal_error.h"
#include "platform/platform_hooks.h"

namespace muxbridge {

Semaphore::Semaphore(unsigned int initialCount) {
  if (sem_init(&semaphore_, 0, initialCount) != 0) FatalError();
}

Semaphore::~Semaphore() {
  if (sem_destroy(&semaphore_) != 0) FatalError();
}

void Semaphore::Wait() {
  for (;;) {
    WaitScope waiting(WaitKind::Semaphore);
    if (sem_wait(&semaphore_) == 0) return;
    if (errno != EINTR) FatalError();
  }
}

bool Semaphore::TimedWait(uint32_t milliseconds) {
  // On the monotonic clock: a step of the wall clock must not stretch it.
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += milliseconds / 1000;
  deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  for (;;) {
    WaitScope waiting(WaitKind::Semaphore);
    if (sem_clockwait(&semaphore_, CLOCK_MONOTONIC, &deadline) == 0) return true;
    if (errno == ETIMEDOUT) return false;
    if (errno != EINTR) FatalError();
  }
}

void Semaphore::Post() {
  if (sem_post(&semaphore_) != 0) FatalError();
}

}  // namespace muxbridge
