#ifndef MUXBRIDGE_PLATFORM_SEMAPHORE_H_
#define MUXBRIDGE_PLATFORM_SEMAPHORE_H_

#include <semaphore.h>

#include <cstdint>

namespace muxbridge {

// A process-private counting semaphore. Post may be called from any thread;
// Wait returns only after a matching Post (a wait interrupted by a signal
// waits again). Any failure of the underlying primitive is fatal.
class Semaphore {
 public:
  explicit Semaphore(unsigned int initialCount);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  void Wait();
  // Waits at most `milliseconds` for a Post; true when one was taken.
  bool TimedWait(uint32_t milliseconds);
  void Post();

 private:
  sem_t semaphore_;
};

}  // namespace muxbridge

#endif  // MUXBRIDGE_PLATFORM_SEMAPHORE_H_
